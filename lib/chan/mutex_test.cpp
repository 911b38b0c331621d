/*
 * Checks the mutex on a single io_context run by the test's own thread, so tasks interleave only
 * where they suspend. Two tests take the lock with TryLock first to make the tasks queue, then use
 * Drain to run the loop until nothing is ready and look at the state between steps. The other lets
 * tasks compete freely and runs the loop to its end.
 */
#include "lib/chan/mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "lib/chan/loop_test.h"
#include "lib/chan/spawn.h"

namespace orvex::chan {
namespace {

using boost::asio::awaitable;
using testing::Drain;

// Suspends once and resumes through the loop's queue, so handlers already queued there run first.
awaitable<void> Yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

TEST(Mutex, WaitersGetTheLockInArrivalOrder) {
  boost::asio::io_context ctx;
  Mutex m;
  ASSERT_TRUE(m.TryLock());
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    Spawn(ctx, [](Mutex& m, std::vector<int>& order, int i) -> awaitable<void> {
      LockGuard g = co_await m.Scoped();
      order.push_back(i);
      co_await Yield();
    }(m, order, i));
  }
  Drain(ctx);
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(m.TryLock());  // queued waiters come first
  // One Unlock serves all five tasks: each guard, destroyed when its task ends, passes the lock
  // on, and the last finds no waiter and frees it.
  m.Unlock();
  Drain(ctx);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m.Locked());
}

// Each task holds the lock across several suspensions, as a writer holds a
// connection's write lock over a frame's two writes.
TEST(Mutex, ExcludesAcrossSuspensions) {
  boost::asio::io_context ctx;
  Mutex m;
  int inside = 0, maxInside = 0;
  std::vector<int> frames;
  for (int t = 0; t < 6; ++t) {
    Spawn(ctx, [](Mutex& m, int& inside, int& maxInside, std::vector<int>& frames, int t) -> awaitable<void> {
      for (int round = 0; round < 20; ++round) {
        co_await m.Lock();
        ++inside;
        if (inside > maxInside) maxInside = inside;
        frames.push_back(t);  // header
        co_await Yield();
        frames.push_back(t);  // body
        --inside;
        m.Unlock();
        co_await Yield();
      }
    }(m, inside, maxInside, frames, t));
  }
  ctx.run();
  EXPECT_EQ(maxInside, 1);
  ASSERT_EQ(frames.size(), 6u * 20u * 2u);
  // A task getting in during the Yield between header and body would leave two different numbers
  // in a pair, such as 0 and 1.
  for (std::size_t i = 0; i < frames.size(); i += 2) ASSERT_EQ(frames[i], frames[i + 1]) << i;
}

TEST(Mutex, CancelledWaiterNeverGetsTheLock) {
  boost::asio::io_context ctx;
  Mutex m;
  ASSERT_TRUE(m.TryLock());
  boost::asio::cancellation_signal sig;
  bool cancelledGotLock = false, cancelledEnded = false;
  boost::asio::co_spawn(ctx, [](Mutex& m, bool& got) -> awaitable<void> {
    co_await m.Lock();
    got = true;
  }(m, cancelledGotLock),
                        boost::asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) {
                          // The aborted Lock throws out of the task, which shows here as a
                          // non-null exception.
                          cancelledEnded = e != nullptr;
                        }));
  bool nextGotLock = false;
  Spawn(ctx, [](Mutex& m, bool& got) -> awaitable<void> {
    co_await m.Lock();
    got = true;
  }(m, nextGotLock));
  Drain(ctx);
  sig.emit(boost::asio::cancellation_type::terminal);
  Drain(ctx);
  EXPECT_TRUE(cancelledEnded);
  m.Unlock();
  Drain(ctx);
  EXPECT_FALSE(cancelledGotLock);
  EXPECT_TRUE(nextGotLock);
  // The second task ends without unlocking, so the lock handed to it is still held.
  EXPECT_TRUE(m.Locked());
}

}  // namespace
}  // namespace orvex::chan
