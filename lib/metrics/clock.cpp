/*
 * Supplies the process-wide monotonic clock: one stateless object, built on first use, that
 * forwards to std::chrono::steady_clock.
 */
#include "lib/metrics/clock.h"

namespace orvex::metrics {

namespace {

class steadyClock final : public Clock {
 public:
  TimePoint Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }
};

}  // namespace

const Clock& SystemClock() {
  static const steadyClock kClock;
  return kClock;
}

}  // namespace orvex::metrics
