/*
 * Checks Counter and Gauge arithmetic on one thread, then updates a counter, meter, histogram and
 * timer from four threads at once. Those threads share one ManualClock and also move it, so
 * time-driven work runs amid the updates. The totals are read after the joins, when they must be
 * exact.
 */
#include "lib/metrics/counter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lib/metrics/histogram.h"
#include "lib/metrics/meter.h"
#include "lib/metrics/timer.h"

namespace orvex::metrics {

TEST(Counter, IncDecClear) {
  Counter c;
  EXPECT_EQ(c.Count(), 0);
  c.Inc();
  c.Inc(41);
  c.Dec(2);
  c.Dec();
  EXPECT_EQ(c.Count(), 39);
  c.Dec(50);
  EXPECT_EQ(c.Count(), -11);
  // Byte counts of long-lived tunnels pass 32 bits.
  c.Clear();
  c.Inc(int64_t{5} << 32);
  EXPECT_EQ(c.Count(), int64_t{5} << 32);
  c.Clear();
  EXPECT_EQ(c.Count(), 0);
}

TEST(Gauge, KeepsLastValue) {
  Gauge g;
  EXPECT_EQ(g.Value(), 0);
  g.Update(7);
  g.Update(-3);
  EXPECT_EQ(g.Value(), -3);
  g.Update(int64_t{1} << 40);
  EXPECT_EQ(g.Value(), int64_t{1} << 40);
}

// Proxy tasks update the shared metrics at once; no update may be lost.
TEST(Metrics, ConcurrentUpdatesGiveExactCounts) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  ManualClock clock;
  Counter counter;
  Meter meter(clock);
  Histogram hist(ExpDecaySample::kDefaultReservoirSize, ExpDecaySample::kDefaultAlpha, clock);
  Timer timer(clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        counter.Inc(3);
        counter.Dec();
        meter.Mark();
        hist.Update(t * kPerThread + i);
        timer.Update(std::chrono::microseconds(i));
        // Each thread makes 50 of these steps, so the clock ends 200 s on.
        if (i % 100 == 0) clock.Advance(std::chrono::seconds(1));  // ticks race the marks
      }
    });
  }
  for (auto& th : threads) th.join();
  constexpr int64_t kTotal = int64_t{kThreads} * kPerThread;
  // A round nets 3 - 1 = 2, so 20000 rounds leave 40000.
  EXPECT_EQ(counter.Count(), 2 * kTotal);
  EXPECT_EQ(meter.Count(), kTotal);
  EXPECT_EQ(hist.Count(), kTotal);
  // The sample stops growing at its reservoir size, while Count above still includes the values
  // that were dropped.
  EXPECT_EQ(hist.Snapshot().Size(), ExpDecaySample::kDefaultReservoirSize);
  EXPECT_EQ(timer.Count(), kTotal);
  EXPECT_EQ(timer.Snapshot().rate.count, kTotal);
  EXPECT_GT(meter.Rate1(), 0);
}

}  // namespace orvex::metrics
