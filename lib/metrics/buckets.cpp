/*
 * Counts values into fixed buckets and keeps signed counters per key, each class under its own
 * mutex. Observe raises a single bucket, and Snapshot does the adding up. Add stamps the key it
 * reaches, and the stamps decide which key makes room for a new one.
 */
#include "lib/metrics/buckets.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvex::metrics {

Buckets::Buckets(std::initializer_list<double> bounds) : bounds_(bounds), counts_(bounds.size() + 1, 0) {
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    if (!std::isfinite(bounds_[i]) || (i > 0 && bounds_[i] <= bounds_[i - 1])) {
      throw std::invalid_argument("metrics: bucket bounds must be finite and ascending");
    }
  }
}

void Buckets::Observe(double v) {
  // The first bound at or above v; past the last, the +Inf bucket.
  const std::size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  // The search needs no lock, as bounds_ stays unchanged after construction.
  std::lock_guard<std::mutex> guard(lock_);
  ++counts_[i];
  sum_ += v;
  ++count_;
}

BucketsSnapshot Buckets::Snapshot() const {
  BucketsSnapshot s;
  s.bounds = bounds_;
  s.atOrBelow.reserve(bounds_.size());
  std::lock_guard<std::mutex> guard(lock_);
  std::uint64_t running = 0;
  // The bucket past the last bound is left out: counts of 2, 2, 0, 2 give 2, 4, 4, and only count_
  // includes the final two.
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    running += counts_[i];
    s.atOrBelow.push_back(running);
  }
  s.sum = sum_;
  s.count = count_;
  return s;
}

void KeyedCounters::Add(const std::string& key, std::size_t index, std::int64_t n) {
  // Checked first, so a bad index neither creates a key nor evicts one.
  if (index >= width_) throw std::out_of_range("metrics: no such counter");
  std::lock_guard<std::mutex> guard(lock_);
  auto it = counts_.find(key);
  if (it == counts_.end()) {
    if (counts_.size() >= kMaxKeys) {
      auto oldest = std::min_element(counts_.begin(), counts_.end(),
                                     [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
      counts_.erase(oldest);
    }
    it = counts_.emplace(key, entry{std::vector<std::int64_t>(width_, 0), 0}).first;
  }
  it->second.counts[index] += n;
  // Stamps are unique, so the oldest key is never a tie; Get leaves them alone.
  it->second.touched = ++adds_;
}

std::vector<std::int64_t> KeyedCounters::Get(const std::string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = counts_.find(key);
  return it == counts_.end() ? std::vector<std::int64_t>(width_, 0) : it->second.counts;
}

}  // namespace orvex::metrics
