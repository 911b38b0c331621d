#pragma once

// What the message reader and writer need of a connection: byte reads and
// writes, a write lock, and a debug log line. A stand-in for the logged
// connection until that exists.

#include <cstddef>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/chan/mutex.h"
#include "lib/err/error.h"

namespace orvex::msg {

struct IoResult {
  std::size_t n = 0;
  err::Error err;
};

// The end of the stream. Errors compare by their text.
err::Error Eof();
bool IsEof(const err::Error& e);
// A stream that ended inside a fixed-size field.
err::Error UnexpectedEof();

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at most buf.size() bytes. At the end of the stream, fails with
  // Eof(), possibly together with a last few bytes.
  virtual boost::asio::awaitable<IoResult> Read(std::span<char> buf) = 0;
  // Writes all of buf, or fails.
  virtual boost::asio::awaitable<IoResult> Write(std::span<const char> buf) = 0;

  virtual bool DebugEnabled() const = 0;
  virtual void Debug(std::string_view line) = 0;

  // Held over each frame written, so frames of two writers never mix.
  chan::Mutex& WriteLock() { return writeLock_; }

 private:
  chan::Mutex writeLock_;
};

}  // namespace orvex::msg
