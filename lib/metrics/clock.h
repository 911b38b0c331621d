#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvex::metrics {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

// Where metrics read the time. Rates and the decaying sample only need a
// monotonic clock; tests drive a ManualClock instead of waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The process's monotonic clock (std::chrono::steady_clock).
const Clock& SystemClock();

// A clock that moves only when told to. Safe to read and advance from
// several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{}) : nanos_(start.time_since_epoch().count()) {}

  TimePoint Now() const override { return TimePoint(Duration(nanos_.load())); }
  void Advance(Duration d) { nanos_.fetch_add(d.count()); }

 private:
  std::atomic<std::int64_t> nanos_;
};

}  // namespace orvex::metrics
