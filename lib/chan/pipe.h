#pragma once

// A synchronous in-memory pipe with no buffer of its own: a write waits
// until readers have taken every byte of it, a read takes at most what the
// pending write offers. Several writers are served one whole write at a
// time, in order; several readers in order.
//
// Closing the writer end gives readers end of stream (kEOF, or the error
// given to CloseWithError) once pending writes are taken; later writes fail
// with kErrClosedPipe. Closing the reader end fails the pending and every
// later write with the error given (kErrClosedPipe by default), and later
// reads with kErrClosedPipe. The first close error of each end sticks.
//
// Errors are returned as values: Read and Write return the count and an
// error. A zero-length Write or Read does not wait. A Read or Write
// cancelled through its cancellation slot returns kErrCanceled with the
// bytes moved so far; the rest of a cancelled write is never delivered.
//
// Loop-confined; the ends are cheap handles sharing one pipe.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>

#include "lib/err/error.h"

namespace orvex::chan {

// End of stream.
inline const err::Error kEOF = err::New(err::Kind::kEof, "EOF");
// A read or write on an end that is closed.
inline const err::Error kErrClosedPipe = err::New(err::Kind::kPipeClosed, "io: read/write on closed pipe");
// The operation was cancelled while it waited.
inline const err::Error kErrCanceled = err::New(err::Kind::kCanceled, "operation canceled");

namespace detail {
struct PipeState;
}

struct Pipe;
Pipe NewPipe();

class PipeReader {
 public:
  // Waits for a write and copies as much of it as fits into buf.
  boost::asio::awaitable<err::Result<std::size_t>> Read(boost::asio::mutable_buffer buf) const;
  void Close() const;
  void CloseWithError(err::Error e) const;

 private:
  friend Pipe NewPipe();
  explicit PipeReader(std::shared_ptr<detail::PipeState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::PipeState> st_;
};

class PipeWriter {
 public:
  // Waits until readers have taken all of data.
  boost::asio::awaitable<err::Result<std::size_t>> Write(boost::asio::const_buffer data) const;
  void Close() const;
  void CloseWithError(err::Error e) const;

 private:
  friend Pipe NewPipe();
  explicit PipeWriter(std::shared_ptr<detail::PipeState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::PipeState> st_;
};

struct Pipe {
  PipeReader reader;
  PipeWriter writer;
};

}  // namespace orvex::chan
