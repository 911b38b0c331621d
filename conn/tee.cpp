#include "conn/tee.h"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orvex::conn {

namespace asio = boost::asio;

// The timer cuts the capture's pipes; that is no connection deadline, so
// the connection's timeout tests do not take it for one.
err::Error ErrTeeTimeout() {
  static const err::Error kTimeout = err::New(err::Kind::kPipeClosed, "time out");
  return kTimeout;
}

err::Error ErrShortWrite() {
  static const err::Error kShort = err::New("short write");
  return kShort;
}

// ---- TeeReader ----------------------------------------------------------------

asio::awaitable<err::Error> TeeReader::Fill(std::size_t max) {
  auto space = buf_.prepare(max);
  err::Result<std::size_t> r = co_await pipe_.Read(space);
  buf_.commit(r.value);
  co_return r.err;
}

asio::awaitable<err::Error> TeeReader::Drain() {
  buf_.consume(buf_.size());
  for (;;) {
    err::Error e = co_await Fill();
    buf_.consume(buf_.size());
    if (e) co_return e.Is(err::Kind::kEof) ? err::Error() : e;
  }
}

// ---- the timer ------------------------------------------------------------------

// Pushing the deadline only stores a time; the wait re-arms itself when it
// wakes early, so the copy loop's reset per pass costs no system call.
struct Tee::Timer : std::enable_shared_from_this<Timer> {
  Timer(asio::any_io_executor ex, Clock::duration timeout, chan::PipeReader readEnd, chan::PipeReader writeEnd)
      : timer(std::move(ex)),
        timeout(timeout),
        due(Clock::now() + timeout),
        readEnd(std::move(readEnd)),
        writeEnd(std::move(writeEnd)) {}

  void Arm() {
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this()](boost::system::error_code) { self->wake(); });
  }

  void Reset() { due = Clock::now() + timeout; }

  void Stop() {
    done = true;
    timer.cancel();
  }

  asio::steady_timer timer;
  Clock::duration timeout;
  Deadline due;
  bool done = false;  // fired or stopped
  chan::PipeReader readEnd;
  chan::PipeReader writeEnd;

 private:
  void wake() {
    if (done) return;
    if (Clock::now() < due) {
      Arm();
      return;
    }
    done = true;
    readEnd.CloseWithError(ErrTeeTimeout());
    writeEnd.CloseWithError(ErrTeeTimeout());
  }
};

// ---- Tee --------------------------------------------------------------------------

Tee::Tee(asio::any_io_executor ex, std::unique_ptr<Conn> c, Clock::duration timeout)
    : conn_(std::move(c)),
      timer_(std::make_shared<Timer>(std::move(ex), timeout, readPipe_.reader, writePipe_.reader)) {
  timer_->Arm();
}

Tee::~Tee() {
  // Nothing can reach the pipes any more: their readers get the end of the
  // stream now instead of waiting for the timer.
  readPipe_.writer.Close();
  writePipe_.writer.Close();
  timer_->Stop();
}

void Tee::ResetTimer() { timer_->Reset(); }

asio::awaitable<IoResult> Tee::Read(std::span<char> buf) {
  co_return co_await handOver(co_await conn_->Read(buf), buf);
}

asio::awaitable<IoResult> Tee::ReadNow(std::span<char> buf) {
  co_return co_await handOver(co_await conn_->ReadNow(buf), buf);
}

asio::awaitable<IoResult> Tee::handOver(IoResult r, std::span<char> buf) {
  if (r.n > 0) {
    err::Result<std::size_t> w = co_await readPipe_.writer.Write(asio::buffer(buf.data(), r.n));
    if (w.err) r = IoResult{w.value, w.err};
  }
  if (r.err) readPipe_.writer.Close();
  co_return r;
}

asio::awaitable<IoResult> Tee::Write(std::span<const char> buf) {
  IoResult r = co_await conn_->Write(buf);
  if (!r.err && r.n < buf.size()) r.err = ErrShortWrite();
  if (!r.err) {
    err::Result<std::size_t> w = co_await writePipe_.writer.Write(asio::buffer(buf.data(), buf.size()));
    r = IoResult{w.value, w.err};
    if (!r.err && r.n < buf.size()) r.err = ErrShortWrite();
  }
  if (r.err) writePipe_.writer.Close();
  co_return r;
}

std::unique_ptr<Tee> NewTee(asio::any_io_executor ex, std::unique_ptr<Conn> c, Clock::duration timeout) {
  return std::make_unique<Tee>(std::move(ex), std::move(c), timeout);
}

}  // namespace orvex::conn
