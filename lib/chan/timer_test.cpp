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

TEST(Ticker, TicksEveryPeriod) {
  boost::asio::io_context ctx;
  Ticker t(ctx.get_executor(), 2ms);
  int ticks = 0;
  Clock::duration took{};
  Spawn(ctx, [](Ticker& t, int& ticks, Clock::duration& took) -> awaitable<void> {
    auto t0 = Clock::now();
    for (int i = 0; i < 3; ++i) {
      if (co_await t.Tick()) ++ticks;
    }
    took = Clock::now() - t0;
    t.Stop();
  }(t, ticks, took));
  ctx.run();
  EXPECT_EQ(ticks, 3);
  EXPECT_GE(took, 6ms - 1ms);  // the first period started at construction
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
