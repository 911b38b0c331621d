#include "lib/chan/chan.h"

#include <chrono>

namespace orvex::chan::detail {

std::uint32_t SelectRandom() {
  // xorshift32: fairness among ready cases needs no quality beyond this.
  thread_local std::uint32_t state = [] {
    auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::uint32_t s = static_cast<std::uint32_t>(t ^ (t >> 32));
    return s ? s : 0x9e3779b9u;
  }();
  std::uint32_t x = state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  state = x;
  return x;
}

}  // namespace orvex::chan::detail
