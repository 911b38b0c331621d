#include "client/heap_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/join.h"
#include "conn/conn.h"
#include "conn/tls_buffers.h"
#include "lib/thread/thread.h"

namespace orvex::client {

namespace {

// A burst of 1000 idle tunnelled connections left about a third of what it
// took free but resident. While joins keep coming and going, a look once a
// period is all it costs.
constexpr auto kTrimAfter = std::chrono::milliseconds(500);
constexpr int kTrimJoins = 16;  // fewer joins free too little to be worth a sweep

// Atomics: joins start and end on every data loop.
struct trimState {
  std::atomic<int> changed{0};  // joins started or ended since the last look
  std::atomic<int> unswept{0};  // ... and since the last sweep
  // Until when a look is planned (a loop that is gone leaves no plan
  // behind for ever).
  std::atomic<conn::Clock::rep> planned{0};
};

trimState& trim() {
  static trimState state;
  return state;
}

}  // namespace

struct sweepAccess {
  static const boost::asio::any_io_executor& Ex(const SweepRenews& r) { return r.ex_; }
  static std::atomic<bool>& Joined(SweepRenews& r) { return r.joined_; }
  static void Renew(const SweepRenews& r) { r.renew_(); }
  static bool Always(const SweepRenews& r) { return r.always_; }
};

namespace {

const boost::asio::execution_context* contextOf(const boost::asio::any_io_executor& ex) {
  return &boost::asio::query(ex, boost::asio::execution::context);
}

// The loops a sweep renews.
struct renewedLoops {
  std::mutex lock;  // loops of several threads sweep, and come and go
  std::vector<SweepRenews*> loops;
};

renewedLoops& renewed() {
  static renewedLoops r;
  return r;
}

#if defined(__GLIBC__)
// For a thread that must go on (the main loop's): its cache taken out by
// allocating from it (up to 7 blocks of each size to 1032 bytes), and what
// was taken freed by a thread that then ends, whose own cache goes back to
// the heap as it ends. Where the cache held fewer, the rest comes from the
// heap and goes back to it. After 1000 idle connections closed, the main
// loop's cache kept about 0.9 MiB of pages.
constexpr std::size_t kCachedMax = 1032;
constexpr int kCachedPerSize = 7;
constexpr std::size_t kFreerStack = 64 * 1024;

void emptyCache() {
  constexpr std::size_t step = alignof(std::max_align_t);
  std::vector<void*> taken;
  taken.reserve(kCachedPerSize * (kCachedMax / step + 1));
  for (std::size_t n = step; n <= kCachedMax; n += step) {
    for (int i = 0; i < kCachedPerSize; ++i) {
      if (void* p = std::malloc(n)) taken.push_back(p);
    }
  }
  auto freer = thread::Thread::Start(kFreerStack, [&taken] {
    for (void* p : taken) std::free(p);
    taken.clear();
  });
  if (freer.err) {
    for (void* p : taken) std::free(p);
    return;
  }
  freer.value.Join();
}
#endif

void sweep() {
#if defined(__GLIBC__)
  {
    renewedLoops& r = renewed();
    std::lock_guard<std::mutex> guard(r.lock);
    // A loop that ran no join since the last sweep has little cached, and
    // a new thread would cost more than it gives back.
    for (SweepRenews* loop : r.loops) {
      if (sweepAccess::Joined(*loop).exchange(false) || sweepAccess::Always(*loop)) sweepAccess::Renew(*loop);
    }
  }
#endif
  conn::ReleaseIdleTlsBuffers();
  ReleaseIdleWideBufs();
  TrimHeap();
}

void planLook(const boost::asio::any_io_executor& ex);

void look(const boost::asio::any_io_executor& ex) {
  trimState& t = trim();
  const int changed = t.changed.exchange(0);
  if (changed > 0) {
    // Still changing: look again once they have settled.
    t.unswept += changed;
    planLook(ex);
    return;
  }
  if (t.unswept.exchange(0) < kTrimJoins) return;
  sweep();
}

void planLook(const boost::asio::any_io_executor& ex) {
  trimState& t = trim();
  const conn::Clock::rep now = conn::Clock::now().time_since_epoch().count();
  conn::Clock::rep planned = t.planned.load();
  // One look planned at a time, whichever loop plans it.
  if (now < planned) return;
  const conn::Clock::rep next = now + std::chrono::duration_cast<conn::Clock::duration>(kTrimAfter).count();
  if (!t.planned.compare_exchange_strong(planned, next)) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, kTrimAfter);
  timer->async_wait([timer](boost::system::error_code ec) {
    if (!ec) look(timer->get_executor());
  });
}

void noteChanges(const boost::asio::any_io_executor& ex, int weight) {
  trim().changed += weight;
  planLook(ex);
}

}  // namespace

void NoteJoinChange(const boost::asio::any_io_executor& ex) {
  {
    renewedLoops& r = renewed();
    const auto* ctx = contextOf(ex);
    std::lock_guard<std::mutex> guard(r.lock);
    for (SweepRenews* loop : r.loops) {
      if (contextOf(sweepAccess::Ex(*loop)) == ctx) sweepAccess::Joined(*loop).store(true);
    }
  }
  noteChanges(ex, 1);
}

void SweepHeapSoon(const boost::asio::any_io_executor& ex) { noteChanges(ex, kTrimJoins); }

void EmptyThreadCache() {
#if defined(__GLIBC__)
  emptyCache();
#endif
}

void TrimHeap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

SweepRenews::SweepRenews(boost::asio::any_io_executor ex, std::function<void()> renew)
    : SweepRenews(std::move(ex), std::move(renew), false) {}

SweepRenews::SweepRenews(boost::asio::any_io_executor ex)
    : SweepRenews(ex,
                  [ex] {
                    boost::asio::post(ex, [] {
                      EmptyThreadCache();
                      TrimHeap();
                    });
                  },
                  true) {}

SweepRenews::SweepRenews(boost::asio::any_io_executor ex, std::function<void()> renew, bool always)
    : ex_(std::move(ex)), renew_(std::move(renew)), always_(always) {
  renewedLoops& r = renewed();
  std::lock_guard<std::mutex> guard(r.lock);
  r.loops.push_back(this);
}

SweepRenews::~SweepRenews() {
  renewedLoops& r = renewed();
  std::lock_guard<std::mutex> guard(r.lock);
  r.loops.erase(std::find(r.loops.begin(), r.loops.end(), this));
}

}  // namespace orvex::client
