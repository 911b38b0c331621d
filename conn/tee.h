#pragma once

// A connection whose traffic can be watched: everything read from it and
// everything written to it is also handed, in order, to a reader of one of
// two synchronous pipes. The HTTP capture parses those copies.
//
// The pipes have no buffer of their own, so the connection moves only as
// fast as the watchers take the copies. A timer cuts the watching when no
// copy pass has begun for kHttpTimeout: it closes both pipes' reader ends
// with "time out", so the watchers end and the connection's next read or
// write fails with that error.
//
// Loop-confined, like the connection it wraps.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "conn/conn.h"
#include "lib/chan/pipe.h"
#include "lib/err/error.h"

namespace orvex::conn {

// How long an inspected connection may go without a copy pass.
inline constexpr std::chrono::seconds kHttpTimeout{120};

// What the timer closes the pipes with: "time out".
err::Error ErrTeeTimeout();
// A writer that took fewer bytes than offered without an error.
err::Error ErrShortWrite();

// A buffered reader over one of a tee's pipes. Bytes taken from the pipe
// beyond the end of one message stay in the buffer for the next, so one
// reader serves a connection's whole life.
class TeeReader {
 public:
  // The most taken from the pipe by one Fill.
  static constexpr std::size_t kReadSize = 4096;

  explicit TeeReader(chan::PipeReader pipe) : pipe_(std::move(pipe)) {}

  // What was taken from the pipe and not yet consumed. It grows only while
  // a caller fills without consuming, so the caller bounds it (the HTTP
  // parser's header limit does).
  boost::beast::flat_buffer& Buffer() { return buf_; }

  // Takes what one write offers from the pipe (at most max bytes) and
  // appends it to Buffer(). Fails with the pipe's error: chan::kEOF at its
  // end, chan::kErrClosedPipe once the timer has cut it.
  boost::asio::awaitable<err::Error> Fill(std::size_t max = kReadSize);

  // Discards what is buffered and everything the pipe still brings, until
  // the pipe ends; no error at end of stream. Keeps the pipe's writer going
  // when nobody parses the copies any more.
  boost::asio::awaitable<err::Error> Drain();

 private:
  chan::PipeReader pipe_;
  boost::beast::flat_buffer buf_;
};

class Tee final : public Conn {
 public:
  // Takes over c; the timer starts now and runs on ex.
  Tee(boost::asio::any_io_executor ex, std::unique_ptr<Conn> c, Clock::duration timeout = kHttpTimeout);
  Tee(const Tee&) = delete;
  Tee& operator=(const Tee&) = delete;
  // Ends both pipes (their readers see the end of the stream) and stops the
  // timer: once the tee is gone nothing can reach the pipes, so watchers
  // need not wait for the timer to learn it.
  ~Tee() override;

  // Reads from the connection, then hands the bytes read to readPipe and
  // returns only once they were taken. When the hand-over fails, returns
  // the count it took and its error. Any error (end of stream included)
  // closes readPipe's writer end.
  boost::asio::awaitable<IoResult> Read(std::span<char> buf) override;
  // The same over the connection's ReadNow; nothing read hands nothing over.
  boost::asio::awaitable<IoResult> ReadNow(std::span<char> buf) override;
  // Writes to the connection, then hands the same bytes to writePipe. Stops
  // at the first failure with that writer's count and error ("short write"
  // when one took less without an error). Any error closes writePipe's
  // writer end; a failed connection write hands nothing over.
  boost::asio::awaitable<IoResult> Write(std::span<const char> buf) override;

  // A new buffered reader over readPipe (what was read from the connection)
  // and over writePipe (what was written to it).
  TeeReader ReadBuffer() const { return TeeReader(readPipe_.reader); }
  TeeReader WriteBuffer() const { return TeeReader(writePipe_.reader); }

  // Restarts the timer at the full timeout from now. Costs no system call:
  // the copy loop calls it before every read. After the timer has fired it
  // changes nothing; the pipes stay closed.
  void ResetTimer();

  // The wrapped connection, shared with whoever logs on its behalf after
  // the tee is gone (the capture's parsers).
  std::shared_ptr<Conn> Wrapped() const { return conn_; }

  // Everything else is the wrapped connection's. Close closes only it: not
  // the pipes, and the timer goes on.
  // Waiting reads nothing, so nothing reaches the pipe.
  boost::asio::awaitable<err::Error> WaitReadable() override { return conn_->WaitReadable(); }
  err::Error Close() override { return conn_->Close(); }
  err::Error CloseRead() override { return conn_->CloseRead(); }
  err::Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  err::Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  err::Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  std::string Id() const override { return conn_->Id(); }
  void SetType(std::string_view type) override { conn_->SetType(type); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  err::Error StartTLS(const TlsConfig& config) override { return conn_->StartTLS(config); }
  err::Error ServTls(const TlsConfig& config) override { return conn_->ServTls(config); }
  chan::Mutex& WriteLock() override { return conn_->WriteLock(); }

  void AddLogPrefix(std::string_view prefix) override { conn_->AddLogPrefix(prefix); }
  void ClearLogPrefixes() override { conn_->ClearLogPrefixes(); }
  std::string_view LogPrefix() const override { return conn_->LogPrefix(); }
  bool Enabled(log::Level level) const override { return conn_->Enabled(level); }
  void Emit(log::Level level, std::uint32_t line, std::string message) override {
    conn_->Emit(level, line, std::move(message));
  }

 private:
  struct Timer;

  boost::asio::awaitable<IoResult> handOver(IoResult r, std::span<char> buf);

  std::shared_ptr<Conn> conn_;
  chan::Pipe readPipe_ = chan::NewPipe();
  chan::Pipe writePipe_ = chan::NewPipe();
  // Shared with its pending wait, which outlives the tee: the timer is
  // never stopped, so a capture still waiting on a pipe ends by it.
  std::shared_ptr<Timer> timer_;
};

std::unique_ptr<Tee> NewTee(boost::asio::any_io_executor ex, std::unique_ptr<Conn> c,
                            Clock::duration timeout = kHttpTimeout);

}  // namespace orvex::conn
