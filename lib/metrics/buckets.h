#pragma once

// Histograms over fixed buckets, as Prometheus reads them: the count of
// values at or below each upper bound, their sum and their count. Unlike a
// decaying sample they add up across scrapes and across clients.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orvex::metrics {

struct BucketsSnapshot {
  std::vector<double> bounds;           // ascending upper bounds, +Inf left out
  std::vector<std::uint64_t> atOrBelow;  // cumulative, one per bound
  double sum = 0;
  std::uint64_t count = 0;               // the +Inf bucket
};

// Safe for concurrent use.
class Buckets {
 public:
  // bounds ascending, without +Inf; others are a programming error and
  // throw std::invalid_argument.
  Buckets(std::initializer_list<double> bounds);

  void Observe(double v);
  BucketsSnapshot Snapshot() const;

 private:
  std::vector<double> bounds_;
  mutable std::mutex lock_;
  std::vector<std::uint64_t> counts_;  // per bucket, not cumulative
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

// Bounds for durations in seconds, from a quick local dial to an hour-long
// connection, and for sizes in bytes, from a small request to a large
// download.
inline constexpr std::initializer_list<double> kSecondsBounds = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 900, 3600};
inline constexpr std::initializer_list<double> kBytesBounds = {
    256, 1024, 4096, 16384, 65536, 262144, 1048576, 4194304, 16777216, 67108864, 268435456, 1073741824};

// Counters kept per key (such as a tunnel's URL), each key with the same
// fixed number of counters. Safe for concurrent use.
class KeyedCounters {
 public:
  // Keys kept at most: a tunnel's URL may change with every reconnect (a
  // TCP tunnel's port), so past this the key added to longest ago goes.
  static constexpr std::size_t kMaxKeys = 256;

  explicit KeyedCounters(std::size_t width) : width_(width) {}

  void Add(const std::string& key, std::size_t index, std::int64_t n);
  // The key's counters; zeros for a key never added to.
  std::vector<std::int64_t> Get(const std::string& key) const;

 private:
  std::size_t width_;
  mutable std::mutex lock_;
  struct entry {
    std::vector<std::int64_t> counts;
    std::uint64_t touched = 0;  // the Add that last reached it
  };
  std::uint64_t adds_ = 0;
  std::map<std::string, entry, std::less<>> counts_;
};

}  // namespace orvex::metrics
