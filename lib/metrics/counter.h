#pragma once

#include <atomic>
#include <cstdint>

namespace orvex::metrics {

// A count that goes up and down. Lock-free; on MIPS32 the 64-bit atomics are
// calls into libatomic.
class Counter {
 public:
  void Inc(std::int64_t n = 1) { count_.fetch_add(n, std::memory_order_relaxed); }
  void Dec(std::int64_t n = 1) { count_.fetch_sub(n, std::memory_order_relaxed); }
  std::int64_t Count() const { return count_.load(std::memory_order_relaxed); }
  void Clear() { count_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> count_{0};
};

// The last value set.
class Gauge {
 public:
  void Update(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

}  // namespace orvex::metrics
