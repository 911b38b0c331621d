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

TEST(Ticker, TicksEveryPeriodAndStopWakesTheWaiter) {
  boost::asio::io_context ctx;
  Ticker t(ctx.get_executor(), 2ms);
  int ticks = 0;
  bool afterStop = true;
  Clock::duration took{};
  Spawn(ctx, [](Ticker& t, int& ticks, bool& afterStop, Clock::duration& took) -> awaitable<void> {
    auto t0 = Clock::now();
    for (int i = 0; i < 3; ++i) {
      if (co_await t.Tick()) ++ticks;
    }
    took = Clock::now() - t0;
    afterStop = co_await t.Tick();  // Stop below ends this wait
  }(t, ticks, afterStop, took));
  ctx.run_one_for(1s);  // arms first tick
  while (ticks < 3) ctx.run_one();
  ctx.poll();  // the task now waits in its fourth Tick
  t.Stop();
  ctx.run();
  EXPECT_EQ(ticks, 3);
  EXPECT_GE(took, 6ms - 1ms);  // the first period started at construction
  EXPECT_FALSE(afterStop);
  EXPECT_TRUE(t.Stopped());
}

}  // namespace
}  // namespace orvex::chan
