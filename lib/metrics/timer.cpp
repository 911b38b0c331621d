/*
 * Feeds each duration to a decaying histogram and marks one event in a meter, with one clock
 * shared by all.
 */
#include "lib/metrics/timer.h"

namespace orvex::metrics {

Timer::Timer(const Clock& clock)
    : clock_(&clock),
      durations_(ExpDecaySample::kDefaultReservoirSize, ExpDecaySample::kDefaultAlpha, clock),
      rate_(clock) {}

void Timer::Update(Duration d) {
  durations_.Update(d.count());
  rate_.Mark(1);
}

void Timer::UpdateSince(TimePoint start) { Update(clock_->Now() - start); }

}  // namespace orvex::metrics
