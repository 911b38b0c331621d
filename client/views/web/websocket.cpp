/*
 * Answers a WebSocket upgrade, then carries frames both ways over one stream. Accept goes first:
 * it writes the 101 answer and starts the idle watchdog. Read then loops, asking the frame reader
 * for an event and fetching more bytes from the stream when the reader needs them; pings, closes
 * and protocol errors are answered from inside that loop. Those answers, the watchdog's pings and
 * WriteText share writeFrame, where writing_, closeSent_ and closed_ decide who may write. Close
 * sets closed_ and ends the socket, which wakes whatever is still waiting.
 */
#include "client/views/web/websocket.h"

#include <openssl/sha.h>

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/version.hpp>

#include "lib/chan/spawn.h"
#include "lib/text/base64.h"
#include "lib/text/utf8.h"

namespace orvex::client::views::web {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Errors come back as values in a tuple instead of being thrown, so each caller can test the code
// itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Appended to the key before hashing (RFC 6455 section 1.3).
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Control frames carry at most this much (RFC 6455 section 5.5).
constexpr std::size_t kControlMax = 125;

// Codes a close frame may carry: the defined ones that an endpoint may
// send, and the ranges for libraries and applications (RFC 6455 section
// 7.4 and the IANA registry); 1004-1006 and 1015 never go on the wire.
bool validCloseCode(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

// A close frame's payload: the code alone, or nothing for no code.
std::string closeBody(std::uint16_t code) {
  std::string body;
  if (code == 0) return body;
  // High byte first: 1002 is 0x03EA and goes out as 0x03, 0xEA.
  body.push_back(static_cast<char>(code >> 8));
  body.push_back(static_cast<char>(code & 0xFF));
  return body;
}

}  // namespace

// The digest is taken over the key's text as received, not its decoded bytes. Its 20 bytes become
// 28 characters of Base64.
std::string WsAcceptKey(std::string_view key) {
  std::string text(key);
  text.append(kAcceptGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return text::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string WsUpgradeAnswer(const Request& req) {
  // The fields and their order are what pages have always been sent.
  std::string out = "HTTP/1.1 101 Switching Protocols\r\n";
  out += "Upgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: ";
  out += WsAcceptKey(req[boost::beast::http::field::sec_websocket_key]);
  out += "\r\nServer: " BOOST_BEAST_VERSION_STRING "\r\n\r\n";
  return out;
}

// The second byte holds a size up to 125 itself; 126 and 127 there announce a longer field, high
// byte first. A size of 300 (0x012C) gives 126, 0x01, 0x2C. The mask bit stays 0, as server frames
// are not masked.
std::size_t WsFrameHead(WsOpcode op, std::uint64_t size, std::array<unsigned char, 10>& out) {
  out[0] = 0x80 | static_cast<unsigned char>(op);  // final, no reserved bits
  if (size < 126) {
    out[1] = static_cast<unsigned char>(size);
    return 2;
  }
  if (size <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(size >> 8);
    out[3] = static_cast<unsigned char>(size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
  return 10;
}

// failed_ doubles as the failure flag that Next tests, so error must not be empty, or parsing
// would go on after a failure.
WsEvent WsFrameReader::fail(std::uint16_t code, std::string error) {
  failCode_ = code;
  failed_ = std::move(error);
  WsEvent e;
  e.kind = WsEvent::kFail;
  e.closeCode = code;
  e.error = failed_;
  return e;
}

// Each pass parses the frame at the front of buf_ from its first byte. Nothing is removed until
// the whole frame is there, so a return with kNeedMore loses nothing and the next call starts over
// with more bytes.
WsEvent WsFrameReader::Next() {
  if (!failed_.empty()) return fail(failCode_, failed_);
  for (;;) {
    if (buf_.size() < 2) return {};
    const auto b0 = static_cast<unsigned char>(buf_[0]);
    const auto b1 = static_cast<unsigned char>(buf_[1]);
    const bool fin = (b0 & 0x80) != 0;
    const unsigned op = b0 & 0x0F;
    // No extension was agreed, so no reserved bit has a meaning.
    if ((b0 & 0x70) != 0) return fail(kWsCloseProtocolError, "reserved bits set");
    if (op > 0xA || (op > 0x2 && op < 0x8)) return fail(kWsCloseProtocolError, "unknown opcode");
    // A client masks every frame (RFC 6455 section 5.1).
    if ((b1 & 0x80) == 0) return fail(kWsCloseProtocolError, "unmasked frame");
    const bool control = (op & 0x8) != 0;
    const unsigned len7 = b1 & 0x7F;
    if (control && !fin) return fail(kWsCloseProtocolError, "fragmented control frame");
    if (control && len7 > kControlMax) return fail(kWsCloseProtocolError, "control frame too long");
    const std::size_t lenBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    // Two fixed bytes, the extended length and the four mask bytes: 6, 8 or 14 in all.
    const std::size_t head = 2 + lenBytes + 4;
    if (buf_.size() < head) return {};
    std::uint64_t len = len7;
    if (lenBytes > 0) {
      len = 0;
      for (std::size_t i = 0; i < lenBytes; ++i) len = len << 8 | static_cast<unsigned char>(buf_[2 + i]);
      // The shortest form is required, and the top bit of eight bytes is 0.
      if (len7 == 126 && len < 126) return fail(kWsCloseProtocolError, "length not in its shortest form");
      // Eight bytes are for sizes above 65535, so a length of 65535 sent this way is refused.
      if (len7 == 127 && (len <= 0xFFFF || (len >> 63) != 0)) {
        return fail(kWsCloseProtocolError, "length not in its shortest form");
      }
    }
    // Control frames skip these checks because they may arrive between the fragments of a message
    // and leave its state alone.
    if (!control) {
      if (op == 0 && !inMessage_) return fail(kWsCloseProtocolError, "continuation outside a message");
      if (op != 0 && inMessage_) return fail(kWsCloseProtocolError, "new message inside a fragmented one");
      const std::size_t held = inMessage_ ? message_.size() : 0;
      // Each fragment passed this test before it was joined, so held is at most messageMax_ and
      // the subtraction cannot wrap. With a limit of 100 and 60 held, a fragment of 41 is refused.
      if (len > messageMax_ - held) return fail(kWsCloseTooBig, "message too big");
    }
    // The head is known to be buffered, so this cannot wrap; adding head to len is avoided for the
    // same reason.
    if (buf_.size() - head < len) return {};
    const auto n = static_cast<std::size_t>(len);
    // Points into buf_, so the unmasking must be finished before the erase below.
    const char* mask = buf_.data() + head - 4;
    std::string payload = buf_.substr(head, n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    buf_.erase(0, head + n);

    WsEvent e;
    switch (static_cast<WsOpcode>(op)) {
      case WsOpcode::kPing:
        e.kind = WsEvent::kPing;
        e.payload = std::move(payload);
        return e;
      case WsOpcode::kPong:
        e.kind = WsEvent::kPong;
        e.payload = std::move(payload);
        return e;
      case WsOpcode::kClose:
        // The code takes two bytes, so a payload is either empty or at least two long.
        if (n == 1) return fail(kWsCloseProtocolError, "close frame of one byte");
        e.kind = WsEvent::kClose;
        if (n >= 2) {
          e.closeCode = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                                   static_cast<unsigned char>(payload[1]));
          if (!validCloseCode(e.closeCode)) return fail(kWsCloseProtocolError, "invalid close code");
          e.payload = payload.substr(2);
          if (!text::ValidUtf8(e.payload)) return fail(kWsCloseBadPayload, "close reason not UTF-8");
        }
        return e;
      default:
        break;
    }
    // Continuations carry opcode 0 and keep the type set by the first fragment.
    if (op != 0) {
      inMessage_ = true;
      messageText_ = op == static_cast<unsigned>(WsOpcode::kText);
      message_.clear();
    }
    message_ += payload;
    if (!fin) continue;
    inMessage_ = false;
    // Checked on the joined message, since a character may be split between two fragments.
    if (messageText_ && !text::ValidUtf8(message_)) return fail(kWsCloseBadPayload, "text message not UTF-8");
    e.kind = WsEvent::kMessage;
    e.text = messageText_;
    e.payload = std::move(message_);
    message_.clear();
    return e;
  }
}

WebSocket::WebSocket(ErasedStream stream, std::size_t messageMax, std::chrono::milliseconds idleTimeout)
    : stream_(std::move(stream)),
      reader_(messageMax),
      idleTimeout_(idleTimeout),
      idle_(stream_.get_executor(), [this] { onIdle(); }),
      acceptLimit_(stream_.get_executor(), [this] { Close(); }),
      writeDone_(stream_.get_executor(), asio::steady_timer::time_point::max()) {}

// closed_ is set before the waiting writes are woken, so that they find it and give up with
// not_connected.
void WebSocket::Close() {
  closed_ = true;
  boost::system::error_code ignored;
  stream_.next_layer().socket().close(ignored);
  idle_.Never();
  acceptLimit_.Never();
  writeDone_.cancel();
}

// Head and payload go out as one gathered write without being copied together; both must stay
// valid until it ends.
awaitable<boost::system::error_code> WebSocket::write(asio::const_buffer head, asio::const_buffer body) {
  const std::array<asio::const_buffer, 2> buffers{head, body};
  auto [ec, unused] = co_await asio::async_write(stream_, buffers, kTuple);
  co_return ec;
}

awaitable<boost::system::error_code> WebSocket::Accept(const Request& req, std::chrono::milliseconds limit) {
  const std::string answer = WsUpgradeAnswer(req);
  acceptLimit_.After(limit);
  writing_ = true;
  boost::system::error_code ec = co_await write(asio::buffer(answer), {});
  writing_ = false;
  acceptLimit_.Never();
  // The limit acts by closing the socket, which the write reports as an ordinary failure; this
  // turns it into a timeout.
  if (ec && acceptLimit_.Passed()) co_return asio::error::timed_out;
  if (ec) co_return ec;
  armIdle();
  co_return ec;
}

// payload is a view, so the caller must keep its bytes alive until the result is awaited,
// including the wait for an earlier write.
awaitable<boost::system::error_code> WebSocket::writeFrame(WsOpcode op, std::string_view payload) {
  while (writing_ && !closed_) co_await writeDone_.async_wait(kTuple);
  // Nothing follows a close frame (RFC 6455 section 5.5.1).
  if (closed_ || closeSent_) co_return asio::error::not_connected;
  writing_ = true;
  // Set before the write starts, so frames queued behind the close frame are refused when they
  // wake.
  if (op == WsOpcode::kClose) closeSent_ = true;
  std::array<unsigned char, 10> head;
  const std::size_t n = WsFrameHead(op, payload.size(), head);
  boost::system::error_code ec = co_await write(asio::buffer(head.data(), n), asio::buffer(payload));
  writing_ = false;
  // Wakes all waiting writes; the first to resume takes writing_ and the others wait again.
  writeDone_.cancel();
  co_return ec;
}

awaitable<boost::system::error_code> WebSocket::WriteText(std::string_view message) {
  return writeFrame(WsOpcode::kText, message);
}

// self is a parameter by value, so the coroutine's frame owns a reference for as long as the ping
// is under way. A failed ping closes the socket, which also ends a pending Read.
awaitable<void> WebSocket::ping(std::shared_ptr<WebSocket> self) {
  // Awaited apart from the test: with this co_await inside the if
  // condition, GCC 12's code corrupted memory once the idle ping was sent.
  boost::system::error_code ec = co_await self->writeFrame(WsOpcode::kPing, std::string_view());
  if (ec) self->Close();
}

void WebSocket::armIdle() {
  if (!closed_) idle_.After(idleTimeout_ / 2);
}

// Runs at each half of the idle limit. With 60 seconds, silence brings a ping at 30 and the close
// at 60, unless Read saw bytes in between and cleared pinging_.
void WebSocket::onIdle() {
  if (closed_) return;
  if (pinging_) {
    // Set before Close, so that the Read it interrupts reports a timeout and not an aborted
    // operation.
    timedOut_ = true;
    Close();
    return;
  }
  pinging_ = true;
  armIdle();
  chan::Spawn(get_executor(), ping(shared_from_this()));
}

// event is filled for a message, a close and a protocol failure, and left untouched on stream
// errors. Calls must not overlap, as they share reader_ and readBuf_.
awaitable<boost::system::error_code> WebSocket::Read(WsEvent& event) {
  for (;;) {
    WsEvent e = reader_.Next();
    switch (e.kind) {
      case WsEvent::kMessage:
        event = std::move(e);
        co_return boost::system::error_code();
      case WsEvent::kPing: {
        boost::system::error_code ec = co_await writeFrame(WsOpcode::kPong, e.payload);
        if (ec) co_return ec;
        continue;
      }
      case WsEvent::kPong:
        continue;
      case WsEvent::kClose: {
        // The answer repeats the page's code (not its reason), and then the
        // server, which closes first, ends the TCP stream.
        co_await writeFrame(WsOpcode::kClose, closeBody(e.closeCode));
        boost::system::error_code ignored;
        stream_.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        event = std::move(e);
        co_return asio::error::eof;
      }
      case WsEvent::kFail:
        // The write's result is dropped: the connection is over either way, and the caller gets
        // the reason in event.
        co_await writeFrame(WsOpcode::kClose, closeBody(e.closeCode));
        event = std::move(e);
        co_return asio::error::invalid_argument;
      case WsEvent::kNeedMore:
        break;
    }
    // Reached once the reader has no whole frame left, so messages already buffered are still
    // delivered after a Close.
    if (closed_) co_return timedOut_ ? asio::error::timed_out : asio::error::operation_aborted;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(readBuf_), kTuple);
    if (timedOut_) co_return asio::error::timed_out;
    if (ec) co_return ec;
    // Any bytes count as a sign of life, not just a pong, and restart the idle period.
    pinging_ = false;
    armIdle();
    reader_.Append(std::string_view(readBuf_.data(), n));
  }
}

}  // namespace orvex::client::views::web
