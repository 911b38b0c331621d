#pragma once

#include <cstdint>
#include <mutex>

#include "lib/metrics/clock.h"

namespace orvex::metrics {

// An exponentially weighted moving average of a rate, fed with event counts
// and ticked once per interval of Meter::kTickInterval. Not locked: its
// owner serialises the calls.
class Ewma {
 public:
  // The smoothing factor for an average over `minutes`, ticked every 5 seconds.
  static double AlphaForMinutes(double minutes);

  explicit Ewma(double alpha) : alpha_(alpha) {}

  void Update(std::int64_t n) { uncounted_ += n; }
  // Ends one interval: folds the events counted in it into the average.
  void Tick();
  // `ticks` intervals in a row without any event, in one step.
  void TickIdle(std::int64_t ticks);
  // Events per second.
  double Rate() const { return rate_; }

 private:
  double alpha_;
  double rate_ = 0;  // per second
  std::int64_t uncounted_ = 0;
  bool init_ = false;
};

struct MeterSnapshot {
  std::int64_t count = 0;
  double rate1 = 0;  // events per second, averaged over 1, 5 and 15 minutes
  double rate5 = 0;
  double rate15 = 0;
  double rateMean = 0;  // events per second since the meter was made
};

// Counts events and their rate. The moving averages are ticked lazily: every
// Mark and every read first catches up the 5-second ticks that have passed,
// so no thread or timer is needed. Safe for concurrent use.
class Meter {
 public:
  static constexpr Duration kTickInterval = std::chrono::seconds(5);

  explicit Meter(const Clock& clock = SystemClock());

  void Mark(std::int64_t n = 1);
  std::int64_t Count() const;
  double Rate1() const;
  double Rate5() const;
  double Rate15() const;
  double RateMean() const;
  MeterSnapshot Snapshot() const;

 private:
  // Runs the ticks due by `now`; the caller holds mu_.
  void catchUp(TimePoint now) const;
  MeterSnapshot snapshotLocked(TimePoint now) const;

  const Clock* clock_;
  TimePoint start_;
  mutable std::mutex mu_;
  mutable TimePoint lastTick_;
  mutable Ewma m1_, m5_, m15_;
  std::int64_t count_ = 0;
};

}  // namespace orvex::metrics
