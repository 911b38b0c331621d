#include "lib/chan/timer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "lib/chan/spawn.h"

namespace orvex::chan {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

TEST(Sleep, WaitsAtLeastTheDuration) {
  boost::asio::io_context ctx;
  Clock::duration took{};
  Spawn(ctx, [](Clock::duration& took) -> awaitable<void> {
    auto t0 = Clock::now();
    co_await Sleep(5ms);
    took = Clock::now() - t0;
  }(took));
  ctx.run();
  EXPECT_GE(took, 5ms);
}

// The ticks fall on the ticker's own phase, counted from its construction:
// three of them take at least three periods from a time taken before it,
// however late the waiting task starts (a late start finds the first tick
// already due, and the next ones keep the phase).
TEST(Ticker, TicksEveryPeriod) {
  for (auto late : {Clock::duration::zero(), Clock::duration(5ms)}) {
    SCOPED_TRACE(late.count());
    boost::asio::io_context ctx;
    const Clock::time_point before = Clock::now();
    Ticker t(ctx.get_executor(), 2ms);
    int ticks = 0;
    Clock::time_point end{};
    Spawn(ctx, [](Ticker& t, Clock::duration late, int& ticks, Clock::time_point& end) -> awaitable<void> {
      if (late > Clock::duration::zero()) co_await Sleep(late);
      for (int i = 0; i < 3; ++i) {
        bool ticked = co_await t.Tick();
        if (ticked) ++ticks;
      }
      end = Clock::now();
      t.Stop();
    }(t, late, ticks, end));
    ctx.run();
    EXPECT_EQ(ticks, 3);
    EXPECT_GE(end - before, 6ms);
    // Started after two periods had passed, the task missed at least one
    // tick, so the third one it sees comes at or after the fourth period.
    if (late > Clock::duration::zero()) EXPECT_GE(end - before, 8ms);
  }
}

// A period no test run reaches, so only Stop can end the wait: with a short
// one a slow machine (qemu) lets the next tick fire before Stop is called.
TEST(Ticker, StopWakesTheWaiter) {
  boost::asio::io_context ctx;
  Ticker t(ctx.get_executor(), 1h);
  bool waiting = false;
  bool afterStop = true;
  Spawn(ctx, [](Ticker& t, bool& waiting, bool& afterStop) -> awaitable<void> {
    waiting = true;
    afterStop = co_await t.Tick();
  }(t, waiting, afterStop));
  ctx.poll();  // the task now waits in Tick
  ASSERT_TRUE(waiting);
  t.Stop();
  ctx.run();
  EXPECT_FALSE(afterStop);
  EXPECT_TRUE(t.Stopped());
}

}  // namespace
}  // namespace orvex::chan
