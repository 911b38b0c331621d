#include "client/heap_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "conn/conn.h"
#include "conn/tls_buffers.h"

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
  conn::ReleaseIdleTlsBuffers();
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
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

void NoteJoinChange(const boost::asio::any_io_executor& ex) { noteChanges(ex, 1); }

void SweepHeapSoon(const boost::asio::any_io_executor& ex) { noteChanges(ex, kTrimJoins); }

}  // namespace orvex::client
