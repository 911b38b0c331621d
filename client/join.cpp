#include "client/join.h"

#include <exception>
#include <memory>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/heap_trim.h"
#include "conn/tee.h"
#include "lib/chan/crossing.h"
#include "lib/chan/spawn.h"
#include "lib/chan/wait_group.h"

namespace orvex::client {

namespace {

using boost::asio::awaitable;

// The last large buffer a thread gave back, kept for its next pass: the pool
// is locked and shared by every loop, and while more passes run at once than
// it keeps idle, each would take a buffer from the heap and free it again.
// Only the process's pool; a kept buffer stays lent from it (one per loop
// thread at most), and goes back to it when the thread ends.
struct spareBuf {
  conn::CopyPool* pool = nullptr;
  std::unique_ptr<char[]> buf;
  ~spareBuf() {
    if (buf) pool->Give(std::move(buf));
  }
};

thread_local spareBuf spare;

std::unique_ptr<char[]> takeLarge(conn::CopyPool& large) {
  if (spare.buf && spare.pool == &large) return std::move(spare.buf);
  return large.Take();
}

void giveLarge(conn::CopyPool& large, std::unique_ptr<char[]> buf) {
  if (!spare.buf && &large == &CopyBufPool()) {
    spare.pool = &large;
    spare.buf = std::move(buf);
    return;
  }
  large.Give(std::move(buf));
}

// The buffer of one read and its write: a large one from the copy pool,
// else a small one; given back on every way out of the pass.
class borrowedBuf {
 public:
  borrowedBuf(conn::BufferSlots* wide, conn::CopyPool& large, conn::LeakyBuf& small)
      : wide_(wide), large_(large), small_(small) {
    if (wide_) {
      if (void* p = wide_->Take(wide_->Size())) {
        slot_ = static_cast<char*>(p);
        span_ = std::span<char>(slot_, wide_->Size());
        return;
      }
    }
    big_ = takeLarge(large_);
    if (big_) {
      span_ = std::span<char>(big_.get(), large_.BufSize());
    } else {
      buf_ = small_.Get();
      span_ = std::span<char>(buf_);
    }
  }
  ~borrowedBuf() {
    if (slot_) {
      wide_->Give(slot_);
    } else if (big_) {
      giveLarge(large_, std::move(big_));
    } else {
      small_.Put(std::move(buf_));
    }
  }
  borrowedBuf(const borrowedBuf&) = delete;
  borrowedBuf& operator=(const borrowedBuf&) = delete;

  std::span<char> Span() const { return span_; }

 private:
  conn::BufferSlots* wide_;
  conn::CopyPool& large_;
  conn::LeakyBuf& small_;
  char* slot_ = nullptr;
  std::unique_ptr<char[]> big_;
  std::vector<char> buf_;
  std::span<char> span_;
};

// One read of a readable source and its write, with a borrowed buffer that
// goes back before the copy waits again. A coroutine of its own, so that the
// copy's frame, which every idle connection keeps, holds neither the buffer
// nor the results. Adds what reached dst to out.n; true when the copy is
// over, with its error in out.err (none at the end of the source).
awaitable<bool> copyOnce(conn::Conn& dst, conn::Conn& src, conn::LeakyBuf& pool, conn::CopyPool& large,
                         conn::BufferSlots* wide, CopyResult& out) {
  borrowedBuf b(wide, large, pool);
  conn::IoResult r = co_await src.ReadNow(b.Span());
  if (r.n > 0) {
    conn::IoResult w = co_await dst.Write(b.Span().first(r.n));
    out.n += static_cast<std::int64_t>(w.n);
    if (w.err) {
      out.err = std::move(w.err);
      co_return true;
    }
    if (w.n < r.n) {
      out.err = conn::ErrShortWrite();
      co_return true;
    }
  }
  // Nothing there after all (n == 0, no error): the next pass waits again.
  if (!r.err) co_return false;
  if (!conn::IsEof(r.err)) out.err = std::move(r.err);
  co_return true;
}

// Before every pass of a copy: both deadlines move, so traffic in one
// direction keeps the other direction's pending read alive too, and an
// inspected connection's own idle timer is kept alive. Not in the copy
// itself: the copy's frame, which every idle connection keeps, would hold
// its locals.
// The tees of a copy's two ends, found once per copy, not per pass.
struct copyTees {
  conn::Tee* dst;
  conn::Tee* src;
};

copyTees teesOf(conn::Conn& dst, conn::Conn& src) {
  return {dynamic_cast<conn::Tee*>(&dst), dynamic_cast<conn::Tee*>(&src)};
}

void beforePass(conn::Conn& dst, conn::Conn& src, copyTees tees, conn::Clock::duration idle) {
  const conn::Deadline deadline = conn::Clock::now() + idle;
  src.SetDeadline(deadline);
  dst.SetDeadline(deadline);
  if (tees.src) tees.src->ResetTimer();
  if (tees.dst) tees.dst->ResetTimer();
}

// What the join shares with the direction that runs as a task of its own.
struct joinState {
  chan::WaitGroup done;
  JoinCounts counts;
  std::exception_ptr crash;
};

// The end of one direction: its line in the log, then both connections
// closed, which ends the other direction's pending read as our own close.
// The connections are borrowed from the joining task, which waits for both
// directions, so they are closed here explicitly (never by a destructor that
// could run after the owner is gone).
void endCopy(conn::Conn& dst, conn::Conn& src, const CopyResult* r) {
  if (r) {
    if (!r->err || conn::IsClosedError(r->err)) {
      src.Debug("Copied %d bytes to %s", r->n, dst.Id());
    } else {
      src.Warn("Copied %d bytes to %s before failing with error %v", r->n, dst.Id(), r->err);
    }
  }
  src.Close();
  dst.Close();
}

}  // namespace

conn::LeakyBuf& LeakyBufPool() {
  static conn::LeakyBuf pool(conn::kLeakyBufMaxFree, conn::kLeakyBufSize);
  return pool;
}

conn::CopyPool& CopyBufPool() {
  static conn::CopyPool pool(conn::kCopyPoolTotal, conn::kCopyBufSize, conn::kCopyPoolKeep);
  return pool;
}

conn::BufferSlots& WideBufSlots() {
  static conn::BufferSlots slots(conn::kWideChunks, conn::kWideChunkBufs, conn::kWideBufSize, conn::kWideBufSize);
  return slots;
}

void ReleaseIdleWideBufs() { WideBufSlots().ReleaseIdle(); }

awaitable<CopyResult> leakyCopy(conn::Conn& dst, conn::Conn& src, conn::Clock::duration idle,
                                conn::LeakyBuf& pool, conn::CopyPool& large, conn::BufferSlots* wide) {
  CopyResult out;
  const copyTees tees = teesOf(dst, src);
  for (;;) {
    beforePass(dst, src, tees, idle);

    // No buffer is held while the source is silent.
    out.err = co_await src.WaitReadable();
    if (out.err) {
      if (conn::IsEof(out.err)) out.err = err::Error();
      co_return out;
    }
    bool ended = co_await copyOnce(dst, src, pool, large, wide, out);
    if (ended) co_return out;
  }
}

awaitable<JoinCounts> clientJoin(conn::Conn& first, conn::Conn& second, conn::Clock::duration idle) {
  auto state = std::make_shared<joinState>();
  state->done.Add(1);
  auto ex = co_await boost::asio::this_coro::executor;
  // One direction is a task of its own, the other runs in this one: an idle
  // joined pair keeps one task's frames (and no wrapper frame per direction)
  // fewer, which is much of what it costs besides TLS.
  boost::asio::co_spawn(ex, leakyCopy(first, second, idle),
                        [state, &first, &second](std::exception_ptr e, CopyResult r) {
                          // Only a programming error escapes a copy; the join rethrows it.
                          if (e) state->crash = std::move(e);
                          state->counts.toFirst = r.n;
                          endCopy(first, second, e ? nullptr : &r);
                          state->done.Done();
                        });
  first.Info("Joined with connection %s", second.Id());
  NoteJoinChange(ex);
  std::exception_ptr crash;
  CopyResult r;
  try {
    r = co_await leakyCopy(second, first, idle);
  } catch (...) {
    crash = std::current_exception();
  }
  state->counts.toSecond = r.n;
  endCopy(second, first, crash ? nullptr : &r);
  co_await state->done.Wait();
  NoteJoinChange(ex);
  if (state->crash) std::rethrow_exception(state->crash);
  if (crash) std::rethrow_exception(crash);
  co_return state->counts;
}

namespace {

struct writeReport {
  err::Error err;
  std::unique_ptr<conn::Conn> c;
};

awaitable<err::Error> writeWhole(conn::Conn& c, std::string_view bytes) {
  conn::IoResult r = co_await c.Write(bytes);
  co_return r.err;
}

awaitable<void> writeThere(std::unique_ptr<conn::Conn> c, std::string bytes, boost::asio::any_io_executor home,
                           chan::Crossing<writeReport> report) {
  writeReport r;
  r.err = co_await writeWhole(*c, bytes);
  if (err::Error back = c->MoveTo(home)) {
    c->Close();
    c->MoveTo(home);  // closed, it only changes hands
    if (!r.err) r.err = std::move(back);
  }
  r.c = std::move(c);
  co_await report.Send(std::move(r));
}

}  // namespace

awaitable<err::Error> WriteFirstOn(const boost::asio::any_io_executor& loop, std::unique_ptr<conn::Conn>& c,
                                   std::string bytes) {
  const boost::asio::any_io_executor home = co_await boost::asio::this_coro::executor;
  err::Error moved = c->MoveTo(loop);
  if (moved) co_return co_await writeWhole(*c, bytes);
  chan::Crossing<writeReport> report(loop);
  chan::Spawn(loop, writeThere(std::move(c), std::move(bytes), home, report));
  writeReport r = co_await report.Recv();
  c = std::move(r.c);
  co_return std::move(r.err);
}

}  // namespace orvex::client
