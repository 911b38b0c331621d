/*
 * Checks that system clock readings do not decrease and that concurrent advances of a ManualClock
 * all add up.
 */
#include "lib/metrics/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvex::metrics {

TEST(Clock, SystemClockNeverGoesBack) {
  const Clock& c = SystemClock();
  TimePoint prev = c.Now();
  for (int i = 0; i < 1000; ++i) {
    TimePoint now = c.Now();
    // Equal readings pass, since two calls may fall within one tick.
    ASSERT_GE(now, prev);
    prev = now;
  }
}

TEST(Clock, ManualClockAdvancesFromSeveralThreads) {
  ManualClock c(TimePoint(std::chrono::seconds(100)));
  EXPECT_EQ(c.Now(), TimePoint(std::chrono::seconds(100)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c] {
      for (int i = 0; i < 1000; ++i) c.Advance(std::chrono::milliseconds(1));
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads x 1000 steps of 1 ms add 4 s to the starting 100 s.
  EXPECT_EQ(c.Now(), TimePoint(std::chrono::seconds(104)));
}

}  // namespace orvex::metrics
