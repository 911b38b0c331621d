/*
 * Draws numbers and hex identifiers from one shared generator, and reads seeds from the system.
 * Seed and RandUint32 take the same lock, and the other draws go through RandUint32. RandomSeed
 * leaves the generator alone; its result must be passed to Seed to take effect.
 */
#include "util/id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

namespace orvex::util {
namespace {

std::mutex& genMutex() {
  static std::mutex mu;
  return mu;
}

std::mt19937& generator() {
  static std::mt19937 gen;
  return gen;
}

}  // namespace

void Seed(std::int64_t seed) {
  auto u = static_cast<std::uint64_t>(seed);
  std::seed_seq seq{static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(u >> 32)};
  std::lock_guard lock(genMutex());
  generator().seed(seq);
}

std::uint32_t RandUint32() {
  std::lock_guard lock(genMutex());
  return static_cast<std::uint32_t>(generator()());
}

std::uint32_t RandInt31() { return RandUint32() >> 1; }

std::string RandId(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  // The lock is held per draw, so concurrent callers can interleave. For n = 6 there are two
  // draws: four bytes from the first, two from the second, whose upper half is discarded.
  for (std::size_t i = 0; i < n; i += 4) {
    std::uint32_t v = RandUint32();
    for (std::size_t j = 0; j < 4 && i + j < n; ++j) {
      auto b = static_cast<unsigned>((v >> (8 * j)) & 0xff);
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

err::Result<std::int64_t> RandomSeed() {
  unsigned char buf[8];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      // A signal may interrupt the call before any byte arrives, so it is retried.
      if (errno == EINTR) continue;
      return err::New(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < sizeof buf; ++i) u |= std::uint64_t{buf[i]} << (8 * i);
  return static_cast<std::int64_t>(u);
}

}  // namespace orvex::util
