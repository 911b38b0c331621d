#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "lib/metrics/clock.h"
#include "lib/metrics/histogram.h"
#include "lib/metrics/meter.h"

namespace orvex::metrics {

struct TimerSnapshot {
  HistogramSnapshot durations;  // in nanoseconds
  MeterSnapshot rate;
};

// How long something takes and how often it happens: a meter of the events
// and a histogram of their durations over an exponentially decaying sample.
// Durations are recorded, and read back, in nanoseconds. Safe for concurrent use.
class Timer {
 public:
  explicit Timer(const Clock& clock = SystemClock());

  void Update(Duration d);
  // Records the time from `start` (read from this timer's clock) until now.
  void UpdateSince(TimePoint start);
  // Runs fn and records how long it took, also when it throws; returns
  // what fn returns.
  template <typename F>
  decltype(auto) Time(F&& fn) {
    struct record {
      Timer* timer;
      TimePoint start;
      ~record() { timer->UpdateSince(start); }
    } r{this, clock_->Now()};
    return std::forward<F>(fn)();
  }
  const Clock& GetClock() const { return *clock_; }

  std::int64_t Count() const { return durations_.Count(); }
  // Every duration ever recorded, added up, in nanoseconds.
  std::int64_t Total() const { return durations_.Total(); }
  std::int64_t Min() const { return durations_.Min(); }
  std::int64_t Max() const { return durations_.Max(); }
  std::int64_t Sum() const { return durations_.Sum(); }
  double Mean() const { return durations_.Mean(); }
  double Variance() const { return durations_.Variance(); }
  double StdDev() const { return durations_.StdDev(); }
  double Percentile(double p) const { return durations_.Percentile(p); }
  std::vector<double> Percentiles(std::span<const double> ps) const {
    return durations_.Percentiles(ps);
  }
  double Rate1() const { return rate_.Rate1(); }
  double Rate5() const { return rate_.Rate5(); }
  double Rate15() const { return rate_.Rate15(); }
  double RateMean() const { return rate_.RateMean(); }
  TimerSnapshot Snapshot() const { return {durations_.Snapshot(), rate_.Snapshot()}; }

 private:
  const Clock* clock_;
  Histogram durations_;
  Meter rate_;
};

}  // namespace orvex::metrics
