#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <span>
#include <vector>

#include "lib/metrics/clock.h"

namespace orvex::metrics {

// Statistics of one copy of a sample's values. Count is the number of values
// ever recorded; the others describe the values held. All are 0 when empty.
class HistogramSnapshot {
 public:
  HistogramSnapshot(std::int64_t count, std::vector<std::int64_t> values);

  std::int64_t Count() const { return count_; }
  std::size_t Size() const { return sorted_.size(); }
  std::int64_t Min() const;
  std::int64_t Max() const;
  std::int64_t Sum() const { return sum_; }
  double Mean() const;
  // Population variance and standard deviation of the values held.
  double Variance() const;
  double StdDev() const;
  // The value below which a fraction p (0..1) of the values lie,
  // interpolated between neighbours at position p * (n + 1).
  double Percentile(double p) const;
  std::vector<double> Percentiles(std::span<const double> ps) const;
  const std::vector<std::int64_t>& Values() const { return sorted_; }

 private:
  std::int64_t count_;
  std::vector<std::int64_t> sorted_;
  std::int64_t sum_ = 0;
};

// A sample of a stream of values that favours recent ones: forward-decaying
// priority sampling. Each value gets the priority exp(alpha * age of the
// landmark) / u, u uniform in (0, 1], and the reservoir keeps the values of
// the highest priorities. With alpha 0.015 the sample mostly reflects the
// last five minutes. Priorities grow exponentially with time, so the
// landmark moves (and every priority is scaled down) once an hour.
// Safe for concurrent use.
class ExpDecaySample {
 public:
  static constexpr std::size_t kDefaultReservoirSize = 1028;
  static constexpr double kDefaultAlpha = 0.015;
  static constexpr Duration kRescaleThreshold = std::chrono::hours(1);

  explicit ExpDecaySample(std::size_t reservoirSize = kDefaultReservoirSize,
                          double alpha = kDefaultAlpha, const Clock& clock = SystemClock());

  void Update(std::int64_t v);
  // Values ever offered, held or not.
  std::int64_t Count() const;
  // The sum of every value ever offered, held or not (wraps past 2^63).
  std::int64_t Total() const;
  // Values held: at most the reservoir size.
  std::size_t Size() const;
  std::vector<std::int64_t> Values() const;
  // The count and the values, taken together.
  HistogramSnapshot Snapshot() const;
  void Clear();

 private:
  struct item {
    double priority;
    std::int64_t value;
  };
  void rescaleIfDue(TimePoint now);

  const Clock* clock_;
  const std::size_t reservoirSize_;
  const double alpha_;
  mutable std::mutex mu_;
  std::vector<item> heap_;  // min-heap on priority: the front goes first
  std::int64_t count_ = 0;
  std::uint64_t total_ = 0;  // unsigned, so that an overflow wraps instead of being undefined
  TimePoint landmark_;
  TimePoint nextRescale_;
  std::mt19937_64 rng_;
};

// The distribution of a stream of values over an exponentially decaying
// sample. Safe for concurrent use.
class Histogram {
 public:
  explicit Histogram(std::size_t reservoirSize = ExpDecaySample::kDefaultReservoirSize,
                     double alpha = ExpDecaySample::kDefaultAlpha,
                     const Clock& clock = SystemClock());

  void Update(std::int64_t v) { sample_.Update(v); }
  void Clear() { sample_.Clear(); }
  HistogramSnapshot Snapshot() const;

  // Each reads a fresh snapshot; take one Snapshot for several figures.
  std::int64_t Count() const { return sample_.Count(); }
  std::int64_t Total() const { return sample_.Total(); }
  std::int64_t Min() const { return Snapshot().Min(); }
  std::int64_t Max() const { return Snapshot().Max(); }
  std::int64_t Sum() const { return Snapshot().Sum(); }
  double Mean() const { return Snapshot().Mean(); }
  double Variance() const { return Snapshot().Variance(); }
  double StdDev() const { return Snapshot().StdDev(); }
  double Percentile(double p) const { return Snapshot().Percentile(p); }
  std::vector<double> Percentiles(std::span<const double> ps) const {
    return Snapshot().Percentiles(ps);
  }

 private:
  ExpDecaySample sample_;
};

}  // namespace orvex::metrics
