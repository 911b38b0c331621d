#pragma once

// When the process hands its free heap back to the system: the heap keeps
// its high-water mark, so after a burst of connections has opened or closed,
// the memory their handshakes and copies used for a moment would stay with
// the process. Safe to call from any loop.

#include <atomic>
#include <functional>

#include <boost/asio/any_io_executor.hpp>

namespace orvex::client {

// A join started or ended on ex's loop. Once many have, and then none for a
// moment, the free heap goes back in one sweep.
void NoteJoinChange(const boost::asio::any_io_executor& ex);

// The same sweep soon, for a burst that did not go through joins (the login
// and the tunnels' start-up).
void SweepHeapSoon(const boost::asio::any_io_executor& ex);

// The free heap back to the system now, from any thread.
void TrimHeap();

// The blocks the allocator keeps cached for the calling thread back to the
// heap (glibc's cache; with another allocator, nothing).
void EmptyThreadCache();

// While it lives, every sweep after joins ran on ex's loop calls renew, from
// the sweeping thread: the loop then goes on on a new thread. The allocator
// keeps blocks that a thread freed cached for that thread, pinning their
// pages, and only the thread's end gives them back (glibc's; musl's
// allocator caches nothing per thread, and there no loop is renewed).
// Without renew, every sweep has ex's thread empty its cache itself (the
// main loop's, which frees every connection, and cannot end). Destroyed
// before the loop is.
class SweepRenews {
 public:
  SweepRenews(boost::asio::any_io_executor ex, std::function<void()> renew);
  explicit SweepRenews(boost::asio::any_io_executor ex);
  ~SweepRenews();
  SweepRenews(const SweepRenews&) = delete;
  SweepRenews& operator=(const SweepRenews&) = delete;

 private:
  friend struct sweepAccess;
  SweepRenews(boost::asio::any_io_executor ex, std::function<void()> renew, bool always);

  boost::asio::any_io_executor ex_;
  std::function<void()> renew_;
  std::atomic<bool> joined_{false};  // since the last sweep
  bool always_;  // every sweep, joins or not
};

}  // namespace orvex::client
