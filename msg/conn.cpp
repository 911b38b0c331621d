/*
 * Turns messages into frames on a connection and back. Writing packs a message and sends its frame
 * with one Write while holding the connection's write lock. Reading lets a FrameReader say how
 * much it wants, reads until the frame is complete and unpacks the body. Reading takes no such
 * lock, so two tasks reading one connection at once would split a frame between them.
 */
#include "msg/conn.h"

#include <boost/system/system_error.hpp>

#include "lib/fmt/fmt.h"
#include "msg/frame.h"

namespace orvex::msg {

namespace {

// A stream whose reads keep returning nothing and no error would spin the
// loop forever; after this many in a row the read fails instead.
constexpr int kMaxEmptyReads = 100;

err::Error unexpectedEof() {
  static const err::Error kUnexpectedEof = err::New(err::Kind::kUnexpectedEof, "unexpected EOF");
  return kUnexpectedEof;
}

// A body for a debug line, masked only when the line is written.
struct LoggedBody {
  std::string_view body;
  std::string ToString() const { return LogText(body); }
};

}  // namespace

namespace detail {

boost::asio::awaitable<err::Result<std::string>> readMsgShared(conn::Conn& c, bool logged) {
  if (logged) c.Debug("Waiting to read message");
  FrameReader frame;
  int emptyReads = 0;
  while (!frame.Done()) {
    // Noted before Advance, so the length is logged once, by the read that completes it.
    const bool lengthKnown = frame.LengthKnown();
    conn::IoResult r = co_await c.Read(frame.Want());
    if (r.n > 0) {
      emptyReads = 0;
      if (err::Error e = frame.Advance(r.n)) co_return e;
    } else if (!r.err && ++emptyReads >= kMaxEmptyReads) {
      co_return err::New("multiple Read calls return no data or error");
    }
    if (!lengthKnown && frame.LengthKnown() && logged)
      c.Debug("Reading message with length: %d", frame.Length());
    // Bytes can arrive together with an error: if they finish the frame, the message is kept and
    // the error dropped.
    if (!r.err || frame.Done()) continue;
    // An end before any byte passes through as a plain EOF; after 3 of the 8 length bytes it is
    // unexpected.
    if (!frame.LengthKnown())
      co_return (conn::IsEof(r.err) && frame.Got() > 0) ? unexpectedEof() : r.err;
    if (!conn::IsEof(r.err)) co_return r.err;
    // When a 28-byte body ends after 10 bytes, Got() is 10: the length prefix is not counted.
    co_return fmt::Errorf(err::Kind::kUnexpectedEof, "Expected to read %d bytes, but only read %d",
                          frame.Length(), frame.Got());
  }
  std::string body = frame.TakeBody();
  if (logged) c.Debug("Read message %s", LoggedBody{body});
  co_return body;
}

boost::asio::awaitable<err::Error> writeFrame(conn::Conn& c, std::string_view frame) {
  try {
    auto lock = co_await c.WriteLock().Scoped();
    conn::IoResult r = co_await c.Write(frame);
    co_return r.err;
  } catch (const boost::system::system_error& e) {
    // Cancelled while waiting for the lock: nothing was written.
    co_return conn::FromCode(e.code());
  }
}

}  // namespace detail

boost::asio::awaitable<err::Error> WriteMsg(conn::Conn& c, const Message& m) {
  auto frame = PackFrame(m);
  if (frame.err) co_return frame.err;
  // Skips the length prefix, so the log shows the JSON alone.
  c.Debug("Writing message: %s", LoggedBody{std::string_view(frame.value).substr(kLengthSize)});
  co_return co_await detail::writeFrame(c, frame.value);
}

boost::asio::awaitable<err::Result<Message>> ReadMsg(conn::Conn& c) {
  auto body = co_await detail::readMsgShared(c, true);
  if (body.err) co_return body.err;
  co_return Unpack(body.value);
}

boost::asio::awaitable<err::Error> ReadMsgInto(conn::Conn& c, Message& m) {
  auto body = co_await detail::readMsgShared(c, true);
  if (body.err) co_return body.err;
  co_return UnpackInto(body.value, m);
}

}  // namespace orvex::msg
