#include "lib/metrics/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <random>

namespace orvex::metrics {

namespace {

using std::chrono::hours;
using std::chrono::minutes;

int64_t countOf(const std::vector<int64_t>& values, int64_t v) {
  return std::count(values.begin(), values.end(), v);
}

TEST(Histogram, StatisticsOfAKnownSample) {
  ManualClock clock;
  Histogram h(ExpDecaySample::kDefaultReservoirSize, ExpDecaySample::kDefaultAlpha, clock);
  std::vector<int64_t> in(100);
  std::iota(in.begin(), in.end(), 1);
  std::shuffle(in.begin(), in.end(), std::mt19937(7));
  for (int64_t v : in) h.Update(v);

  HistogramSnapshot s = h.Snapshot();
  EXPECT_EQ(s.Count(), 100);
  EXPECT_EQ(s.Size(), 100u);  // below the reservoir size nothing is dropped
  EXPECT_EQ(s.Min(), 1);
  EXPECT_EQ(s.Max(), 100);
  EXPECT_EQ(s.Sum(), 5050);
  EXPECT_DOUBLE_EQ(s.Mean(), 50.5);
  EXPECT_NEAR(s.StdDev(), 28.86607004772212, 1e-9);  // sqrt((100^2 - 1) / 12)
  // Position p * (n + 1), interpolated; clamped to the ends.
  const std::array<double, 6> ps{0.001, 0.5, 0.75, 0.95, 0.99, 0.999};
  std::vector<double> got = s.Percentiles(ps);
  const std::array<double, 6> want{1, 50.5, 75.75, 95.95, 99.99, 100};
  for (size_t i = 0; i < ps.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << ps[i];
  EXPECT_NEAR(h.Percentile(0.5), 50.5, 1e-9);
}

TEST(Histogram, EmptyReadsZero) {
  Histogram h;
  HistogramSnapshot s = h.Snapshot();
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.Min(), 0);
  EXPECT_EQ(s.Max(), 0);
  EXPECT_EQ(s.Mean(), 0);
  EXPECT_EQ(s.StdDev(), 0);
  EXPECT_EQ(s.Percentile(0.99), 0);
}

TEST(ExpDecaySample, HoldsAtMostTheReservoirSize) {
  ManualClock clock;
  ExpDecaySample s(ExpDecaySample::kDefaultReservoirSize, ExpDecaySample::kDefaultAlpha, clock);
  for (int i = 0; i < 5000; ++i) {
    s.Update(i);
    if (i % 50 == 0) clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(s.Count(), 5000);
  // The total counts every value, also those the sample let go.
  EXPECT_EQ(s.Total(), 4999 * 5000 / 2);
  std::vector<int64_t> values = s.Values();
  ASSERT_EQ(values.size(), 1028u);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end());  // each kept once
  EXPECT_GE(values.front(), 0);
  EXPECT_LT(values.back(), 5000);

  s.Clear();
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.Total(), 0);
  EXPECT_EQ(s.Size(), 0u);
}

TEST(ExpDecaySample, SmallReservoir) {
  ManualClock clock;
  ExpDecaySample s(10, 0.015, clock);
  for (int i = 0; i < 100; ++i) s.Update(i);
  EXPECT_EQ(s.Size(), 10u);
  EXPECT_EQ(s.Count(), 100);
}

// Ten minutes later a value weighs e^(0.015 * 600) ~ 8100 times more, so the
// new values push nearly all of the old ones out.
TEST(ExpDecaySample, RecentValuesDominate) {
  ManualClock clock;
  ExpDecaySample s(ExpDecaySample::kDefaultReservoirSize, ExpDecaySample::kDefaultAlpha, clock);
  for (int i = 0; i < 1028; ++i) s.Update(1);
  clock.Advance(minutes(10));
  for (int i = 0; i < 1028; ++i) s.Update(2);
  std::vector<int64_t> values = s.Values();
  ASSERT_EQ(values.size(), 1028u);
  // An old value survives only with u < 1/8100: about 0.13 of them on average.
  EXPECT_GE(countOf(values, 2), 1018);
}

// Without the landmark moving, a priority after a month would be e^38880:
// infinite. The rescale keeps them finite and the newest values still win.
TEST(ExpDecaySample, RescalesAfterLongIdle) {
  ManualClock clock;
  ExpDecaySample s(100, ExpDecaySample::kDefaultAlpha, clock);
  for (int i = 0; i < 100; ++i) s.Update(1);
  clock.Advance(hours(24 * 30));
  for (int i = 0; i < 100; ++i) s.Update(2);
  EXPECT_EQ(countOf(s.Values(), 2), 100);
  clock.Advance(minutes(10));
  for (int i = 0; i < 100; ++i) s.Update(3);
  EXPECT_GE(countOf(s.Values(), 3), 95);
  clock.Advance(hours(2));  // past the next rescale
  for (int i = 0; i < 100; ++i) s.Update(4);
  EXPECT_EQ(countOf(s.Values(), 4), 100);
  EXPECT_EQ(s.Count(), 400);
}

}  // namespace

}  // namespace orvex::metrics
