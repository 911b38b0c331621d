#include "client/join.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <span>

#include <boost/asio/this_coro.hpp>

#include "conn/tee.h"
#include "lib/chan/spawn.h"
#include "lib/chan/wait_group.h"

namespace orvex::client {

namespace {

using boost::asio::awaitable;

// Gives the buffer back on every way out of a copy.
struct pooledBuf {
  conn::LeakyBuf& pool;
  std::vector<char> buf = pool.Get();
  ~pooledBuf() { pool.Put(std::move(buf)); }
};

// What the two copy tasks of a join share with it.
struct joinState {
  chan::WaitGroup done;
  JoinCounts counts;
  std::exception_ptr crash;
};

// One direction of a join. The connections are borrowed from the joining
// task, which waits for this one, so they are closed here explicitly (never
// by a destructor that could run after the owner is gone).
awaitable<void> copyTask(std::shared_ptr<joinState> state, conn::Conn& dst, conn::Conn& src,
                         std::int64_t& counter, conn::Clock::duration idle) {
  try {
    CopyResult r = co_await leakyCopy(dst, src, idle);
    counter = r.n;
    if (!r.err || conn::IsClosedError(r.err)) {
      src.Debug("Copied %d bytes to %s", r.n, dst.Id());
    } else {
      src.Warn("Copied %d bytes to %s before failing with error %v", r.n, dst.Id(), r.err);
    }
  } catch (...) {
    // Only a programming error lands here; the join rethrows it.
    state->crash = std::current_exception();
  }
  src.Close();
  dst.Close();
  state->done.Done();
}

}  // namespace

conn::Clock::duration JoinIdle() {
  static const conn::Clock::duration idle = [] {
    conn::Clock::duration d = kJoinIdle;
    if (const char* v = std::getenv("VELMOR_TEST_JOIN_IDLE_MS")) {
      char* end = nullptr;
      long long ms = std::strtoll(v, &end, 10);
      if (end != v && *end == '\0' && ms > 0) d = std::chrono::milliseconds(ms);
    }
    return d;
  }();
  return idle;
}

conn::LeakyBuf& LeakyBufPool() {
  static conn::LeakyBuf pool(conn::kLeakyBufMaxFree, conn::kLeakyBufSize);
  return pool;
}

awaitable<CopyResult> leakyCopy(conn::Conn& dst, conn::Conn& src, conn::Clock::duration idle,
                                conn::LeakyBuf& pool) {
  pooledBuf b{pool};
  std::span<char> buf(b.buf);
  // An inspected connection's own idle timer is kept alive by the copying.
  auto* srcTee = dynamic_cast<conn::Tee*>(&src);
  auto* dstTee = dynamic_cast<conn::Tee*>(&dst);
  CopyResult out;
  for (;;) {
    // Both deadlines move on every pass, so traffic in one direction keeps
    // the other direction's pending read alive too.
    const conn::Deadline deadline = conn::Clock::now() + idle;
    src.SetDeadline(deadline);
    dst.SetDeadline(deadline);
    if (srcTee) srcTee->ResetTimer();
    if (dstTee) dstTee->ResetTimer();

    conn::IoResult r = co_await src.Read(buf);
    if (r.n > 0) {
      conn::IoResult w = co_await dst.Write(buf.first(r.n));
      if (w.n > 0) out.n += static_cast<std::int64_t>(w.n);
      if (w.err) {
        out.err = w.err;
        co_return out;
      }
      if (w.n < r.n) {
        out.err = conn::ErrShortWrite();
        co_return out;
      }
    }
    if (conn::IsEof(r.err)) co_return out;
    if (r.err) {
      out.err = r.err;
      co_return out;
    }
  }
}

awaitable<JoinCounts> clientJoin(conn::Conn& first, conn::Conn& second, conn::Clock::duration idle) {
  auto state = std::make_shared<joinState>();
  state->done.Add(2);
  auto ex = co_await boost::asio::this_coro::executor;
  chan::Spawn(ex, copyTask(state, first, second, state->counts.toFirst, idle));
  chan::Spawn(ex, copyTask(state, second, first, state->counts.toSecond, idle));
  first.Info("Joined with connection %s", second.Id());
  co_await state->done.Wait();
  if (state->crash) std::rethrow_exception(state->crash);
  co_return state->counts;
}

}  // namespace orvex::client
