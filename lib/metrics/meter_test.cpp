#include "lib/metrics/meter.h"

#include <gtest/gtest.h>

namespace orvex::metrics {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kEps = 1e-9;

// Expected rates worked out by hand: the first 5-second tick sets each
// average to the interval's rate, later ones move it by alpha = 1 - e^(-5/60/m)
// towards theirs (m = 1, 5, 15 minutes).
TEST(Meter, RatesFollowTheTicks) {
  ManualClock clock;
  Meter m(clock);
  m.Mark(3);

  clock.Advance(milliseconds(4999));  // no interval has ended
  EXPECT_EQ(m.Rate1(), 0);
  EXPECT_EQ(m.Count(), 3);

  clock.Advance(milliseconds(1));  // t = 5 s: 3 events in 5 s
  EXPECT_NEAR(m.Rate1(), 0.6, kEps);
  EXPECT_NEAR(m.Rate5(), 0.6, kEps);
  EXPECT_NEAR(m.Rate15(), 0.6, kEps);

  clock.Advance(seconds(2));
  m.Mark(2);
  clock.Advance(seconds(3));  // t = 10 s: 2 events in the second interval
  MeterSnapshot s = m.Snapshot();
  EXPECT_EQ(s.count, 5);
  EXPECT_NEAR(s.rate1, 0.5840088829258646, kEps);
  EXPECT_NEAR(s.rate5, 0.5966942907643235, kEps);
  EXPECT_NEAR(s.rate15, 0.5988919696009793, kEps);
  EXPECT_NEAR(s.rateMean, 0.5, kEps);

  clock.Advance(seconds(60));  // t = 70 s: twelve empty intervals
  s = m.Snapshot();
  EXPECT_NEAR(s.rate1, 0.2148448614899255, kEps);
  EXPECT_NEAR(s.rate5, 0.48853196603480686, kEps);
  EXPECT_NEAR(s.rate15, 0.5602676208410593, kEps);
  EXPECT_NEAR(s.rateMean, 5.0 / 70.0, kEps);
}

// Lazy ticking must not depend on how often the meter is read: one reading
// after a minute equals twelve ticks in a row.
TEST(Meter, ReadingDoesNotChangeTheRates) {
  ManualClock clock;
  Meter often(clock), once(clock);
  often.Mark(3);
  once.Mark(3);
  clock.Advance(seconds(5));
  for (int i = 0; i < 60; ++i) {
    clock.Advance(seconds(1));
    often.Rate1();
  }
  // Known figures for 3 events, one tick, then one idle minute.
  EXPECT_NEAR(once.Rate1(), 0.22072766470286553, kEps);
  EXPECT_NEAR(once.Rate5(), 0.49123845184678916, kEps);
  EXPECT_NEAR(once.Rate15(), 0.5613041910189704, kEps);
  EXPECT_NEAR(often.Rate1(), once.Rate1(), kEps);
  EXPECT_NEAR(often.Rate15(), once.Rate15(), kEps);
}

TEST(Meter, EventAtATickBelongsToTheNextInterval) {
  ManualClock clock;
  Meter m(clock);
  clock.Advance(seconds(5));
  m.Mark(5);  // the first interval ended empty
  EXPECT_EQ(m.Rate1(), 0);
  clock.Advance(seconds(5));
  EXPECT_NEAR(m.Rate1(), 0.07995558537067671, kEps);  // 0 + alpha1 * (1 - 0)
}

TEST(Meter, LongIdleDecaysToZeroWithoutOverflow) {
  ManualClock clock;
  Meter m(clock);
  m.Mark(1000);
  clock.Advance(std::chrono::hours(24 * 365));
  MeterSnapshot s = m.Snapshot();
  EXPECT_EQ(s.count, 1000);
  EXPECT_NEAR(s.rate1, 0, kEps);
  EXPECT_NEAR(s.rate15, 0, kEps);
  EXPECT_GT(s.rateMean, 0);
}

TEST(Meter, FreshMeterReadsZero) {
  ManualClock clock;
  Meter m(clock);
  MeterSnapshot s = m.Snapshot();
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.rate1, 0);
  EXPECT_EQ(s.rateMean, 0);  // no time has passed: no division by zero
}

}  // namespace

}  // namespace orvex::metrics
