/*
 * Keeps a bounded random sample of a stream of values, weighted towards recent ones, and computes
 * statistics from a sorted copy of it. An update draws a random priority that grows with the time
 * since a landmark; a heap keeps the highest priorities, with the next one to drop at its front.
 * One mutex guards the heap, count, total and landmark, while a snapshot owns its data and takes
 * no lock. Count covers all updates since the last clear, the other statistics only the sampled
 * values.
 */
#include "lib/metrics/histogram.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace orvex::metrics {

namespace {

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The clock is held by pointer and must outlive the sample. nextRescale_ reads landmark_, so
// landmark_ has to be declared before it in the class.
ExpDecaySample::ExpDecaySample(std::size_t reservoirSize, double alpha, const Clock& clock)
    : clock_(&clock),
      reservoirSize_(reservoirSize),
      alpha_(alpha),
      landmark_(clock.Now()),
      nextRescale_(landmark_ + kRescaleThreshold),
      rng_(std::random_device{}()) {
  heap_.reserve(reservoirSize);
}

// The caller holds mu_. Priorities have the form exp(alpha * (t - landmark)) / u, so the factor
// exp(-alpha * (now - landmark)) restates them against the new landmark, comparable with those of
// later updates.
void ExpDecaySample::rescaleIfDue(TimePoint now) {
  if (now < nextRescale_) return;
  // Scaling every priority by the same factor keeps the heap's order. After
  // a long idle spell the old priorities may reach 0: they are the first to go.
  double factor = std::exp(-alpha_ * seconds(now - landmark_));
  for (item& it : heap_) it.priority *= factor;
  landmark_ = now;
  nextRescale_ = now + kRescaleThreshold;
}

void ExpDecaySample::Update(std::int64_t v) {
  std::lock_guard lock(mu_);
  TimePoint now = clock_->Now();
  ++count_;
  // Added as unsigned so that overflow wraps instead of being undefined; Total() casts back, which
  // also brings negative sums out right.
  total_ += static_cast<std::uint64_t>(v);
  // Rescale before weighing the new value, so that its priority is taken
  // against a landmark at most an hour old and stays finite.
  rescaleIfDue(now);
  if (reservoirSize_ == 0) return;
  // The draw is from [0, 1), so taking it from 1 keeps zero out of the divisor below.
  double u = 1.0 - std::uniform_real_distribution<double>(0.0, 1.0)(rng_);  // (0, 1]
  double priority = std::exp(alpha_ * seconds(now - landmark_)) / u;
  // Greater-than makes this a min-heap: front() is the lowest priority.
  auto byPriority = [](const item& a, const item& b) { return a.priority > b.priority; };
  if (heap_.size() < reservoirSize_) {
    heap_.push_back({priority, v});
    std::push_heap(heap_.begin(), heap_.end(), byPriority);
    return;
  }
  // Full: the new value replaces the lowest priority only when it beats it.
  if (priority <= heap_.front().priority) return;
  std::pop_heap(heap_.begin(), heap_.end(), byPriority);
  // pop_heap has moved the lowest item to the back, where it is overwritten, so the size stays the
  // same.
  heap_.back() = {priority, v};
  std::push_heap(heap_.begin(), heap_.end(), byPriority);
}

std::int64_t ExpDecaySample::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::int64_t ExpDecaySample::Total() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(total_);
}

std::size_t ExpDecaySample::Size() const {
  std::lock_guard lock(mu_);
  return heap_.size();
}

std::vector<std::int64_t> ExpDecaySample::Values() const {
  std::lock_guard lock(mu_);
  std::vector<std::int64_t> out;
  out.reserve(heap_.size());
  for (const item& it : heap_) out.push_back(it.value);
  return out;
}

HistogramSnapshot ExpDecaySample::Snapshot() const {
  std::int64_t count;
  std::vector<std::int64_t> values;
  {
    // Count and values are copied under one lock so that they match; the sort runs after its
    // release and does not hold up updates.
    std::lock_guard lock(mu_);
    count = count_;
    values.reserve(heap_.size());
    for (const item& it : heap_) values.push_back(it.value);
  }
  return HistogramSnapshot(count, std::move(values));
}

void ExpDecaySample::Clear() {
  std::lock_guard lock(mu_);
  TimePoint now = clock_->Now();
  heap_.clear();
  count_ = 0;
  total_ = 0;
  landmark_ = now;
  nextRescale_ = now + kRescaleThreshold;
}

HistogramSnapshot::HistogramSnapshot(std::int64_t count, std::vector<std::int64_t> values)
    : count_(count), sorted_(std::move(values)) {
  std::sort(sorted_.begin(), sorted_.end());
  for (std::int64_t v : sorted_) sum_ += v;
}

std::int64_t HistogramSnapshot::Min() const { return sorted_.empty() ? 0 : sorted_.front(); }
std::int64_t HistogramSnapshot::Max() const { return sorted_.empty() ? 0 : sorted_.back(); }

double HistogramSnapshot::Mean() const {
  if (sorted_.empty()) return 0;
  return static_cast<double>(sum_) / static_cast<double>(sorted_.size());
}

double HistogramSnapshot::Variance() const {
  if (sorted_.empty()) return 0;
  double mean = Mean();
  double acc = 0;
  for (std::int64_t v : sorted_) {
    double d = static_cast<double>(v) - mean;
    acc += d * d;
  }
  return acc / static_cast<double>(sorted_.size());
}

double HistogramSnapshot::StdDev() const { return std::sqrt(Variance()); }

double HistogramSnapshot::Percentile(double p) const {
  std::size_t n = sorted_.size();
  if (n == 0) return 0;
  // A rank from 1 to n, interpolated between neighbours. For 10, 20, 30, 40 and p = 0.5, pos is
  // 2.5 and i is 2, giving 20 + 0.5 * 10 = 25; p = 0.99 gives 4.95, past n, so the largest value.
  double pos = p * static_cast<double>(n + 1);
  if (pos < 1) return static_cast<double>(sorted_.front());
  if (pos >= static_cast<double>(n)) return static_cast<double>(sorted_.back());
  std::size_t i = static_cast<std::size_t>(pos);  // 1 <= i < n
  double lower = static_cast<double>(sorted_[i - 1]);
  double upper = static_cast<double>(sorted_[i]);
  return lower + (pos - std::floor(pos)) * (upper - lower);
}

std::vector<double> HistogramSnapshot::Percentiles(std::span<const double> ps) const {
  std::vector<double> out;
  out.reserve(ps.size());
  for (double p : ps) out.push_back(Percentile(p));
  return out;
}

Histogram::Histogram(std::size_t reservoirSize, double alpha, const Clock& clock)
    : sample_(reservoirSize, alpha, clock) {}

HistogramSnapshot Histogram::Snapshot() const { return sample_.Snapshot(); }

}  // namespace orvex::metrics
