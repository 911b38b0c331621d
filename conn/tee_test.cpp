/*
 * Runs Tee over a connection held in memory and checks when its copies are handed over, how it
 * fails and when its timer cuts it. A test puts bytes into the inner connection or calls the tee,
 * lets the loop turn with Yield, and looks at whether the operation is still waiting for its copy
 * to be taken through a TeeReader. Operations that are expected to stall run as tasks of their
 * own, since awaiting them directly would stall the test too. Everything shares one loop run by
 * RunTask, so the tasks report through plain variables without locks. Those variables, and
 * whatever a task takes by reference, must outlive the task.
 */
#include "conn/tee.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "conn/testing/fixture.h"
#include "lib/chan/spawn.h"

namespace orvex::conn {
namespace {

using boost::asio::awaitable;
using testing::RunTask;
using testing::Yield;
using namespace std::chrono_literals;

// A connection in memory: what the test writes into `peer` is what Read
// returns; what is written to it lands in `written` at once, unless a
// failure is injected.
class memConn final : public Conn {
 public:
  // Synchronous like the tee's own pipes: a write into it waits until Read has taken the bytes.
  chan::Pipe peer = chan::NewPipe();
  std::string written;
  err::Error writeErr;                 // the next writes fail with it
  // The default sets no limit, because Write takes the smaller of this and the offered size.
  std::size_t writeLimit = SIZE_MAX;   // writes take at most this many bytes
  bool closed = false;
  std::vector<std::string> lines;

  awaitable<IoResult> Read(std::span<char> buf) override {
    err::Result<std::size_t> r = co_await peer.reader.Read(boost::asio::buffer(buf.data(), buf.size()));
    // The pipe and the connection have different end-of-stream errors. Callers test with IsEof, so
    // the pipe's is translated here; other errors pass unchanged.
    if (r.err == chan::kEOF) r.err = Eof();
    co_return IoResult{r.value, r.err};
  }
  awaitable<IoResult> Write(std::span<const char> buf) override {
    if (writeErr) co_return IoResult{0, writeErr};
    std::size_t n = std::min(buf.size(), writeLimit);
    // With writeLimit 3, an 18-byte write stores 3 bytes and reports 3 with no error, which is the
    // short write the tee has to detect itself.
    written.append(buf.data(), n);
    co_return IoResult{n, err::Error()};
  }
  err::Error Close() override {
    closed = true;
    // Ends a Read that waits on the pipe and makes a task still feeding it fail with ErrClosed.
    peer.reader.CloseWithError(ErrClosed());
    return {};
  }
  err::Error CloseRead() override { return {}; }
  err::Error SetDeadline(Deadline) override { return {}; }
  err::Error SetReadDeadline(Deadline) override { return {}; }
  err::Error SetWriteDeadline(Deadline) override { return {}; }
  std::string Id() const override { return "prv:1a2b"; }
  void SetType(std::string_view) override {}
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  err::Error StartTLS(const TlsConfig&) override { return {}; }
  err::Error ServTls(const TlsConfig&) override { return {}; }
  chan::Mutex& WriteLock() override { return lock_; }
  void AddLogPrefix(std::string_view) override {}
  void ClearLogPrefixes() override {}
  std::string_view LogPrefix() const override { return "[prv:1a2b]"; }
  // Lets messages of every level through to Emit, so that a test can look for them in lines.
  bool Enabled(log::Level) const override { return true; }
  void Emit(log::Level, std::uint32_t, std::string message) override { lines.push_back(std::move(message)); }

 private:
  chan::Mutex lock_;
};

// Owns the tee, which owns the connection. inner is only a view of it and must not be used once
// the tee is reset. The default timeout of one hour is far beyond RunTask's bound, so the timer
// plays no part unless a test passes a shorter one.
struct teeFixture {
  memConn* inner;
  std::unique_ptr<Tee> tee;

  explicit teeFixture(boost::asio::any_io_executor ex, Clock::duration timeout = 1h) {
    auto c = std::make_unique<memConn>();
    // Taken before the move below, after which c is null.
    inner = c.get();
    tee = std::make_unique<Tee>(std::move(ex), std::move(c), timeout);
  }
};

// r means something only once done is true; a false done shows that the operation is still
// waiting.
struct ioOutcome {
  bool done = false;
  IoResult r;
};

// Starts op(tee) as a task of its own and reports its outcome.
template <typename Op>
void start(Tee& tee, ioOutcome& out, Op op, boost::asio::any_io_executor ex) {
  // The lambda captures nothing and gets everything as parameters. Parameters live in the
  // coroutine's frame, while captures would die with the temporary lambda at the end of this
  // statement, with the task still running.
  chan::Spawn(ex, [](Tee& tee, ioOutcome& out, Op op) -> awaitable<void> {
    out.r = co_await op(tee);
    out.done = true;
  }(tee, out, std::move(op)));
}

// data is taken by value so that the bytes stay alive in the frame while the write waits for a
// reader.
awaitable<void> feed(memConn& c, std::string data) { co_await c.peer.writer.Write(boost::asio::buffer(data)); }

// Fills r until n bytes are buffered or the pipe fails.
awaitable<err::Error> fillTo(TeeReader& r, std::size_t n) {
  // A failed Fill leaves earlier bytes in the buffer, and the caller can still take them. Nothing
  // is read when n bytes are already there.
  while (r.Buffer().size() < n) {
    if (err::Error e = co_await r.Fill()) co_return e;
  }
  co_return err::Error();
}

std::string take(TeeReader& r) {
  auto d = r.Buffer().data();
  // Copied before consume, which gives up the region d points to.
  std::string s(static_cast<const char*>(d.data()), d.size());
  r.Buffer().consume(d.size());
  return s;
}

// The only check of the default timeout, as teeFixture always passes one of its own.
TEST(Tee, DefaultTimeoutIsTwoMinutes) {
  EXPECT_EQ(kHttpTimeout, 120s);
  EXPECT_EQ(ErrTeeTimeout().Message(), "time out");
  EXPECT_EQ(ErrShortWrite().Message(), "short write");
}

TEST(Tee, ReadReturnsOnlyAfterTheReadPipeTookTheBytes) {
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    teeFixture f(ex);
    TeeReader copies = f.tee->ReadBuffer();
    std::string got;
    for (std::string chunk : {"GET / HTTP/1.1\r\n", "Host: a\r\n", "\r\n"}) {
      chan::Spawn(ex, feed(*f.inner, chunk));
      std::vector<char> buf(256);
      ioOutcome out;
      start(*f.tee, out, [&buf](Tee& t) { return t.Read(buf); }, ex);
      // Gives the feeder and the tee's Read time to get as far as the hand-over, where Read must
      // wait although buf already holds the chunk.
      co_await Yield();
      EXPECT_FALSE(out.done) << "returned before the copy was taken";
      // An Error converts to true when it is set, so EXPECT_FALSE means success. One Fill is
      // enough: the longest chunk has 16 bytes, well below kReadSize.
      EXPECT_FALSE(co_await copies.Fill());
      // Also lets the Read task finish before buf and out, which it refers to, go out of scope
      // with this pass.
      co_await Yield();
      EXPECT_TRUE(out.done);
      EXPECT_FALSE(out.r.err);
      EXPECT_EQ(std::string(buf.data(), out.r.n), chunk);
      got += take(copies);
    }
    EXPECT_EQ(got, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  });
}

TEST(Tee, WriteReachesTheConnectionBeforeTheWritePipe) {
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    teeFixture f(ex);
    TeeReader copies = f.tee->WriteBuffer();
    std::string data = "HTTP/1.1 200 OK\r\n\r\n";
    ioOutcome out;
    start(*f.tee, out, [&data](Tee& t) { return t.Write(data); }, ex);
    co_await Yield();
    // The connection has all the bytes while the write is still pending, which proves the order:
    // connection first, copy second.
    EXPECT_EQ(f.inner->written, data);
    EXPECT_FALSE(out.done) << "returned before the copy was taken";
    EXPECT_FALSE(co_await fillTo(copies, data.size()));
    co_await Yield();
    EXPECT_TRUE(out.done);
    EXPECT_EQ(out.r.n, data.size());
    EXPECT_FALSE(out.r.err);
    EXPECT_EQ(take(copies), data);
  });
}

// Data that shows a lost, doubled or reordered byte.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (char& c : s) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is well defined and the same on every
    // run.
    x = x * 1103515245u + 12345u;
    // Takes the top byte, because the low bits of such a generator repeat after short periods and
    // could hide a shifted byte.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(Tee, SlowWatcherSlowsTheTrafficButLosesNothing) {
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    teeFixture f(ex);
    // Both calls start from the same seed, so without the substr the first 20000 bytes of the two
    // streams would be equal and a copy sent to the wrong pipe could pass. down is left with 29993
    // bytes.
    const std::string up = pattern(20000), down = pattern(30000).substr(7);

    // The copy loop's two directions, in pieces of 1 to 256 bytes.
    bool wrote = false, read = false;
    std::string readBack;
    chan::Spawn(ex, [](Tee& t, const std::string& data, bool& done) -> awaitable<void> {
      // The sizes run 1, 39, 77, 115, 153, 191, 229, then (229 + 37) % 256 + 1 = 11, and so on. at
      // advances by the old n before the next size is computed.
      for (std::size_t at = 0, n = 1; at < data.size(); at += n, n = (n + 37) % 256 + 1) {
        n = std::min(n, data.size() - at);
        IoResult r = co_await t.Write(std::span<const char>(data).subspan(at, n));
        EXPECT_FALSE(r.err);
        EXPECT_EQ(r.n, n);
      }
      done = true;
    }(*f.tee, up, wrote));
    chan::Spawn(ex, [](memConn& c, const std::string& data) -> awaitable<void> {
      // 149 pieces of 200 bytes and a last one of 193. Each fits the 256-byte buffer of the
      // reading task.
      for (std::size_t at = 0; at < data.size(); at += 200) {
        co_await c.peer.writer.Write(boost::asio::buffer(data.data() + at, std::min<std::size_t>(200, data.size() - at)));
      }
      // Makes the tee's Read report the end of the stream, which ends the loop of the task below
      // and closes the read pipe.
      c.peer.writer.Close();
    }(*f.inner, down));
    chan::Spawn(ex, [](Tee& t, std::string& out, bool& done) -> awaitable<void> {
      std::vector<char> buf(256);
      for (;;) {
        IoResult r = co_await t.Read(buf);
        // Appended before the error is looked at, since a result can carry both a count and an
        // error.
        out.append(buf.data(), r.n);
        if (r.err) {
          EXPECT_TRUE(IsEof(r.err)) << r.err.Message();
          break;
        }
      }
      done = true;
    }(*f.tee, readBack, read));

    // Watchers that take 1 to 7 bytes at a time and let everything else run
    // in between.
    TeeReader requests = f.tee->WriteBuffer(), responses = f.tee->ReadBuffer();
    std::string seenUp, seenDown;
    for (std::size_t k = 0; seenUp.size() < up.size() || seenDown.size() < down.size(); ++k) {
      // A direction that is complete must not be filled again: the write pipe stays open while the
      // tee lives, so another Fill on it would wait for bytes that never come.
      if (seenUp.size() < up.size()) {
        EXPECT_FALSE(co_await requests.Fill(k % 7 + 1));
        seenUp += take(requests);
      }
      if (seenDown.size() < down.size()) {
        EXPECT_FALSE(co_await responses.Fill(k % 5 + 1));
        seenDown += take(responses);
      }
      // The traffic never runs ahead of the watchers.
      EXPECT_LE(f.inner->written.size(), seenUp.size() + 256);
      // Read returns only after its copy was taken, so this side can't lead at all. Write reaches
      // the connection first and may lead by the one piece in flight, hence the 256 above.
      EXPECT_LE(readBack.size(), seenDown.size());
      co_await Yield(1);
    }
    EXPECT_EQ(co_await responses.Fill(), chan::kEOF);
    // The writer and reader tasks may still need a turn to set their flags after the last copy was
    // taken.
    co_await Yield();
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(read);
    EXPECT_EQ(seenUp, up);
    EXPECT_EQ(f.inner->written, up);
    EXPECT_EQ(seenDown, down);
    EXPECT_EQ(readBack, down);
  });
}

TEST(Tee, EndOfTheConnectionEndsTheReadPipe) {
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    teeFixture f(ex);
    TeeReader copies = f.tee->ReadBuffer();
    chan::Spawn(ex, [](memConn& c) -> awaitable<void> {
      co_await feed(c, "last bytes");
      c.peer.writer.Close();
    }(*f.inner));
    std::vector<char> buf(256);
    ioOutcome first, second;
    start(*f.tee, first, [&buf](Tee& t) { return t.Read(buf); }, ex);
    EXPECT_FALSE(co_await copies.Fill());
    co_await Yield();
    EXPECT_TRUE(first.done);
    EXPECT_FALSE(first.r.err);
    // This Read finds only the end of the stream. With no bytes to hand over it finishes without
    // any Fill from the watcher.
    start(*f.tee, second, [&buf](Tee& t) { return t.Read(buf); }, ex);
    co_await Yield();
    EXPECT_TRUE(second.done);
    EXPECT_TRUE(IsEof(second.r.err));
    EXPECT_EQ(co_await copies.Fill(), chan::kEOF);
    // The failed Fill above did not disturb what the first one had buffered.
    EXPECT_EQ(take(copies), "last bytes");
  });
}

// Runs each fault on a fresh loop and tee, because one failed write shuts the write pipe for good.
TEST(Tee, FailedWritesHandNothingOverAndEndTheWritePipe) {
  struct fault {
    const char* name;
    err::Error writeErr;
    std::size_t writeLimit;
    std::size_t wantN;
    std::string wantErr;
  };
  const fault faults[] = {
      {"connection write fails", err::New("connection reset by peer"), SIZE_MAX, 0, "connection reset by peer"},
      {"connection takes less without an error", err::Error(), 3, 3, "short write"},
  };
  for (const fault& tc : faults) {
    SCOPED_TRACE(tc.name);
    RunTask([&tc]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      teeFixture f(ex);
      f.inner->writeErr = tc.writeErr;
      f.inner->writeLimit = tc.writeLimit;
      TeeReader copies = f.tee->WriteBuffer();
      // Awaited directly, with no watcher running. That works only because a failed write skips
      // the hand-over; otherwise it would wait here for a Fill.
      IoResult r = co_await f.tee->Write(std::string_view("GET / HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(r.n, tc.wantN);
      EXPECT_EQ(r.err.Message(), tc.wantErr);
      EXPECT_EQ(co_await copies.Fill(), chan::kEOF);
      // Even the 3 bytes the connection accepted in the short-write case are not handed over.
      EXPECT_EQ(copies.Buffer().size(), 0u);
      // Later writes still reach the connection, but the pipe stays shut.
      f.inner->writeErr = {};
      f.inner->writeLimit = SIZE_MAX;
      r = co_await f.tee->Write(std::string_view("x"));
      EXPECT_EQ(r.err, chan::kErrClosedPipe);
    });
  }
}

TEST(Tee, StoppedWatcherStallsTheTrafficUntilTheTimerCutsIt) {
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    constexpr auto kTimeout = 150ms;
    // Read before the tee starts its timer, so the time measured from here can't be shorter than
    // the timeout.
    Clock::time_point began = Clock::now();
    teeFixture f(ex, kTimeout);
    chan::Spawn(ex, feed(*f.inner, "response nobody parses"));
    std::vector<char> buf(256);
    // Nobody reads the read pipe: the hand-over waits for the timer.
    IoResult r = co_await f.tee->Read(buf);
    EXPECT_GE(Clock::now() - began, kTimeout);
    // The connection delivered 22 bytes, but the count is what the watcher took, which is none.
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err, ErrTeeTimeout());
    // After the cut, a write still reaches the connection but fails at once.
    r = co_await f.tee->Write(std::string_view("GET"));
    // The connection got the bytes although the result below says 0, as the count again comes from
    // the pipe.
    EXPECT_EQ(f.inner->written, "GET");
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err, ErrTeeTimeout());
  });
}

TEST(Tee, IdleTimeoutEndsBothWatchersAndResetPostponesIt) {
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Long enough that a pass held up by a loaded machine still comes
    // before the first cut.
    constexpr auto kTimeout = 400ms;
    Clock::time_point created = Clock::now();
    teeFixture f(ex, kTimeout);
    TeeReader requests = f.tee->WriteBuffer(), responses = f.tee->ReadBuffer();
    err::Error upErr, downErr;
    Clock::time_point upAt, downAt;
    auto watch = [](TeeReader& r, err::Error& e, Clock::time_point& at) -> awaitable<void> {
      // Nothing is ever copied in this test before the cut, so this waits until the pipe is
      // closed.
      e = co_await r.Fill();
      at = Clock::now();
    };
    chan::Spawn(ex, watch(requests, upErr, upAt));
    chan::Spawn(ex, watch(responses, downErr, downAt));

    // The copy loop's passes, each well within the timeout, for longer than
    // the timeout. (A machine that stalls for longer cuts the watchers
    // early, which is right; the bound below holds all the same.)
    boost::asio::steady_timer pass(ex);
    Clock::time_point lastReset = created;
    // Eight waits of 100 ms last at least 800 ms, twice the timeout, so the watchers survive only
    // if the resets work.
    for (int i = 0; i < 8 && !upErr; ++i) {
      pass.expires_after(kTimeout / 4);
      co_await pass.async_wait(boost::asio::use_awaitable);
      // The cut may have come during the wait. lastReset must then stay at the last reset that
      // came before it.
      if (upErr) break;
      // Noted before the reset, so the new deadline is never earlier than lastReset + kTimeout and
      // the bounds below hold.
      lastReset = Clock::now();
      f.tee->ResetTimer();
    }
    // Then nothing: the watchers end one timeout after the last pass.
    while (!upErr || !downErr) {
      pass.expires_after(kTimeout / 4);
      co_await pass.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_GT(lastReset, created);
    EXPECT_GE(upAt - lastReset, kTimeout);
    EXPECT_GE(downAt - lastReset, kTimeout);
    // The two ends of a cut pipe see different errors: its reader gets kErrClosedPipe, its writer
    // "time out".
    EXPECT_EQ(upErr, chan::kErrClosedPipe);
    EXPECT_EQ(downErr, chan::kErrClosedPipe);
    // The connection is still open; its next use fails.
    EXPECT_FALSE(f.inner->closed);
    IoResult r = co_await f.tee->Write(std::string_view("GET / HTTP/1.1\r\n"));
    EXPECT_EQ(r.err, ErrTeeTimeout());
    // A reset after the cut opens nothing again.
    f.tee->ResetTimer();
    r = co_await f.tee->Write(std::string_view("x"));
    // No longer "time out": the failed write before it closed the pipe's writer end, and that is
    // what this one meets.
    EXPECT_EQ(r.err, chan::kErrClosedPipe);
  });
}

TEST(Tee, CloseClosesOnlyTheWrappedConnection) {
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    constexpr auto kTimeout = 100ms;
    teeFixture f(ex, kTimeout);
    TeeReader requests = f.tee->WriteBuffer();
    err::Error e;
    bool ended = false;
    chan::Spawn(ex, [](TeeReader& r, err::Error& e, bool& ended) -> awaitable<void> {
      e = co_await r.Fill();
      ended = true;
    }(requests, e, ended));
    EXPECT_FALSE(f.tee->Close());
    EXPECT_TRUE(f.inner->closed);
    co_await Yield();
    // The watcher must still be waiting here, since the wrapped connection's Close does not touch
    // the tee's pipes.
    EXPECT_FALSE(ended) << "Close ended the pipe";
    // The timer still runs and ends the watcher.
    boost::asio::steady_timer t(ex);
    while (!ended) {
      t.expires_after(kTimeout / 4);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_EQ(e, chan::kErrClosedPipe);
  });
}

TEST(Tee, DestroyingTheTeeEndsBothPipes) {
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    teeFixture f(ex);
    TeeReader requests = f.tee->WriteBuffer(), responses = f.tee->ReadBuffer();
    // The timer is an hour away, so the ends seen below can come only from the destructor. The
    // readers hold their own pipe ends and stay usable without the tee.
    f.tee.reset();
    EXPECT_EQ(co_await requests.Fill(), chan::kEOF);
    // Drain treats the end of the stream as success, where Fill reports kEOF.
    EXPECT_EQ(co_await responses.Drain(), err::Error());
  });
}

TEST(Tee, IsTheWrappedConnectionToItsLogger) {
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    teeFixture f(ex);
    EXPECT_EQ(f.tee->Id(), "prv:1a2b");
    EXPECT_EQ(f.tee->LogPrefix(), "[prv:1a2b]");
    err::Error e = f.tee->Warn("Failed to extract request body: %v", err::New("unexpected EOF"));
    EXPECT_EQ(e.Message(), "[prv:1a2b] Failed to extract request body: unexpected EOF");
    // Comparing the whole vector also shows that the message was emitted exactly once.
    EXPECT_EQ(f.inner->lines, std::vector<std::string>{e.Message()});
    EXPECT_EQ(f.tee->Wrapped().get(), f.inner);
    co_return;
  });
}

}  // namespace
}  // namespace orvex::conn
