#pragma once

// The server side of the WebSocket protocol (RFC 6455) as the inspector's
// feed uses it: the 101 answer to a checked upgrade request, unfragmented
// text messages out, and the page's frames in, with pings answered, the
// closing handshake and an idle watchdog. No extensions, no subprotocols.
// The frame codec does no I/O; WebSocket runs it over an ErasedStream.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "client/views/web/deadline.h"
#include "client/views/web/server.h"
#include "client/views/web/stream.h"

namespace orvex::client::views::web {

enum class WsOpcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes the feed sends.
inline constexpr std::uint16_t kWsCloseProtocolError = 1002;
inline constexpr std::uint16_t kWsCloseBadPayload = 1007;
inline constexpr std::uint16_t kWsCloseTooBig = 1009;

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string WsAcceptKey(std::string_view key);

// The whole 101 answer to an upgrade request whose handshake was checked.
std::string WsUpgradeAnswer(const Request& req);

// The head of an unmasked, final server frame carrying size bytes: 2, 4 or
// 10 bytes of out.
std::size_t WsFrameHead(WsOpcode op, std::uint64_t size, std::array<unsigned char, 10>& out);

// What one step of the frame reader found.
struct WsEvent {
  enum Kind : std::uint8_t {
    kNeedMore,  // the buffered bytes end inside a frame
    kMessage,   // a whole data message, its fragments joined
    kPing,
    kPong,
    kClose,
    kFail,  // the page broke the protocol; closeCode says how
  };
  Kind kind = kNeedMore;
  bool text = false;     // kMessage: a text message
  std::string payload;   // kMessage, kPing, kPong: the data; kClose: the reason
  std::uint16_t closeCode = 0;  // kClose: 0 when the frame carried none; kFail: the code to close with
  std::string error;     // kFail: what was wrong
};

// Parses a client's frames from appended bytes, one event per Next.
// Client frames must be masked; a message (all its fragments) may hold
// up to messageMax bytes, the length in a frame head being checked before
// its payload is waited for.
class WsFrameReader {
 public:
  explicit WsFrameReader(std::size_t messageMax) : messageMax_(messageMax) {}

  void Append(std::string_view bytes) { buf_.append(bytes); }
  // After kFail every call fails again.
  WsEvent Next();

 private:
  WsEvent fail(std::uint16_t code, std::string error);

  std::size_t messageMax_;
  std::string buf_;
  std::string message_;  // the fragments of the message being read
  bool inMessage_ = false;
  bool messageText_ = false;
  std::uint16_t failCode_ = 0;
  std::string failed_;
};

// One page's connection after the upgrade request was read and checked.
// Writes never interleave: each waits for the one before. Held by
// shared_ptr, which the idle watchdog's ping takes while it is sent.
class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  // idleTimeout: a page that sends nothing for half of it is pinged, and
  // failed when the whole of it passes in silence.
  WebSocket(ErasedStream stream, std::size_t messageMax, std::chrono::milliseconds idleTimeout);

  boost::asio::any_io_executor get_executor() { return stream_.get_executor(); }

  // Writes the 101 answer, within limit.
  boost::asio::awaitable<boost::system::error_code> Accept(const Request& req, std::chrono::milliseconds limit);
  // Sends one text message in one frame.
  boost::asio::awaitable<boost::system::error_code> WriteText(std::string_view message);
  // Reads until a data message arrives (returned), or the connection ends:
  // a close from the page (answered, then websocket closed), an idle page,
  // a broken frame (answered with a close carrying its code) or an error
  // of the stream. Pings are answered on the way.
  boost::asio::awaitable<boost::system::error_code> Read(WsEvent& message);
  // Closes the socket; pending operations end. Safe to call more than once.
  void Close();

 private:
  boost::asio::awaitable<boost::system::error_code> writeFrame(WsOpcode op, std::string_view payload);
  boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer head,
                                                          boost::asio::const_buffer body);
  void armIdle();
  void onIdle();
  // Sent by a task of its own, which keeps the socket alive until it is.
  static boost::asio::awaitable<void> ping(std::shared_ptr<WebSocket> self);

  ErasedStream stream_;
  WsFrameReader reader_;
  std::chrono::milliseconds idleTimeout_;
  // Half the idle limit after the page's last bytes: a ping, then the end.
  Deadline idle_;
  // The handshake's answer must be written within its limit.
  Deadline acceptLimit_;
  // Expires never; cancelled when a write ends, to wake the writes that wait.
  boost::asio::steady_timer writeDone_;
  bool writing_ = false;
  bool pinging_ = false;  // a ping went out and nothing came since
  bool timedOut_ = false;
  bool closeSent_ = false;
  bool closed_ = false;
  std::array<char, 4096> readBuf_{};
};

}  // namespace orvex::client::views::web
