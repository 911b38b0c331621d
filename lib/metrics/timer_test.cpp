/*
 * Drives a Timer with a manual clock, so durations and rates come out as known figures. The tests
 * cover durations given directly, measured from a start time and measured around a callable,
 * including one that throws, and then the event rates.
 */
#include "lib/metrics/timer.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvex::metrics {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kMs = 1'000'000;  // nanoseconds

TEST(Timer, RecordsDurations) {
  ManualClock clock;
  Timer t(clock);
  t.Update(milliseconds(10));
  t.Update(milliseconds(30));

  TimePoint start = clock.Now();
  clock.Advance(milliseconds(20));
  t.UpdateSince(start);

  // The callable itself advances the clock, so Time measures exactly 40 ms.
  int got = t.Time([&] {
    clock.Advance(milliseconds(40));
    return 7;
  });
  EXPECT_EQ(got, 7);

  EXPECT_EQ(t.Count(), 4);
  EXPECT_EQ(t.Min(), 10 * kMs);
  EXPECT_EQ(t.Max(), 40 * kMs);
  EXPECT_EQ(t.Sum(), 100 * kMs);
  EXPECT_DOUBLE_EQ(t.Mean(), 25.0 * kMs);
  // Values 10, 20, 30, 40 ms: deviations 15, 5, 5, 15 -> variance 125 ms^2.
  EXPECT_NEAR(t.StdDev(), 11.180339887498949 * kMs, 1);
  EXPECT_NEAR(t.Percentile(0.5), 25.0 * kMs, 1);  // position 2.5
}

TEST(Timer, TimeRecordsWhenTheWorkThrows) {
  ManualClock clock;
  Timer t(clock);
  // Time records from a destructor, which runs during unwinding, so the 5 ms are kept and the
  // exception still reaches the caller.
  EXPECT_THROW(t.Time([&] {
    clock.Advance(milliseconds(5));
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(t.Count(), 1);
  EXPECT_EQ(t.Max(), 5 * kMs);
}

TEST(Timer, MetersTheEvents) {
  ManualClock clock;
  Timer t(clock);
  for (int i = 0; i < 3; ++i) t.Update(milliseconds(1));
  // Five seconds complete exactly one tick, so each rate is 3 / 5 = 0.6.
  clock.Advance(seconds(5));
  TimerSnapshot s = t.Snapshot();
  EXPECT_EQ(s.rate.count, 3);
  EXPECT_NEAR(s.rate.rate1, 0.6, 1e-9);
  EXPECT_NEAR(s.rate.rate15, 0.6, 1e-9);
  EXPECT_NEAR(s.rate.rateMean, 0.6, 1e-9);
  EXPECT_EQ(s.durations.Count(), 3);
  EXPECT_NEAR(t.Rate5(), 0.6, 1e-9);
}

}  // namespace

}  // namespace orvex::metrics
