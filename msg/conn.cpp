#include "msg/conn.h"

#include <boost/system/system_error.hpp>

#include "lib/fmt/fmt.h"
#include "msg/frame.h"

namespace orvex::msg {

namespace {

// A stream whose reads keep returning nothing and no error would spin the
// loop forever; after this many in a row the read fails instead.
constexpr int kMaxEmptyReads = 100;

}  // namespace

namespace detail {

boost::asio::awaitable<err::Result<std::string>> readMsgShared(Stream& c, bool logged) {
  const bool debug = logged && c.DebugEnabled();
  if (debug) c.Debug("Waiting to read message");
  FrameReader frame;
  int emptyReads = 0;
  while (!frame.Done()) {
    const bool lengthKnown = frame.LengthKnown();
    IoResult r = co_await c.Read(frame.Want());
    if (r.n > 0) {
      emptyReads = 0;
      if (err::Error e = frame.Advance(r.n)) co_return e;
    } else if (!r.err && ++emptyReads >= kMaxEmptyReads) {
      co_return err::New("multiple Read calls return no data or error");
    }
    if (!lengthKnown && frame.LengthKnown() && debug)
      c.Debug(fmt::Sprintf("Reading message with length: %d", frame.Length()));
    if (!r.err || frame.Done()) continue;
    if (!frame.LengthKnown())
      co_return (IsEof(r.err) && frame.Got() > 0) ? UnexpectedEof() : r.err;
    if (!IsEof(r.err)) co_return r.err;
    co_return fmt::Errorf("Expected to read %d bytes, but only read %d", frame.Length(),
                          frame.Got());
  }
  std::string body = frame.TakeBody();
  if (debug) c.Debug(fmt::Sprintf("Read message %s", LogText(body)));
  co_return body;
}

boost::asio::awaitable<err::Error> writeFrame(Stream& c, std::string_view frame) {
  try {
    auto lock = co_await c.WriteLock().Scoped();
    IoResult r = co_await c.Write(frame);
    co_return r.err;
  } catch (const boost::system::system_error& e) {
    // Cancelled while waiting for the lock: nothing was written.
    co_return err::New(e.code().message());
  }
}

}  // namespace detail

boost::asio::awaitable<err::Error> WriteMsg(Stream& c, const Message& m) {
  auto frame = PackFrame(m);
  if (frame.err) co_return frame.err;
  if (c.DebugEnabled()) {
    std::string_view body(frame.value);
    c.Debug(fmt::Sprintf("Writing message: %s", LogText(body.substr(kLengthSize))));
  }
  co_return co_await detail::writeFrame(c, frame.value);
}

boost::asio::awaitable<err::Result<Message>> ReadMsg(Stream& c) {
  auto body = co_await detail::readMsgShared(c, true);
  if (body.err) co_return body.err;
  co_return Unpack(body.value);
}

boost::asio::awaitable<err::Error> ReadMsgInto(Stream& c, Message& m) {
  auto body = co_await detail::readMsgShared(c, true);
  if (body.err) co_return body.err;
  co_return UnpackInto(body.value, m);
}

}  // namespace orvex::msg
