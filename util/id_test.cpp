#include "util/id.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace orvex::util {
namespace {

std::mt19937 Reference(std::int64_t seed) {
  auto u = static_cast<std::uint64_t>(seed);
  std::seed_seq seq{static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(u >> 32)};
  return std::mt19937(seq);
}

std::string Hex32LowByteFirst(std::uint32_t v, std::size_t bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (std::size_t j = 0; j < bytes; ++j) {
    unsigned b = (v >> (8 * j)) & 0xffu;
    s += kHex[b >> 4];
    s += kHex[b & 0xfu];
  }
  return s;
}

TEST(RandId, BytesComeLowByteFirstFromOneDrawPerFourBytes) {
  const std::int64_t seed = -0x123456789abcdefLL;
  for (std::size_t n : {0u, 1u, 4u, 6u, 8u, 16u}) {
    SCOPED_TRACE(n);
    Seed(seed);
    std::string got = RandId(n);
    std::mt19937 ref = Reference(seed);
    std::string want;
    for (std::size_t i = 0; i < n; i += 4) want += Hex32LowByteFirst(static_cast<std::uint32_t>(ref()), std::min<std::size_t>(4, n - i));
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), 2 * n);
    // The next draw follows the whole draws used above.
    EXPECT_EQ(RandUint32(), static_cast<std::uint32_t>(ref()));
  }
}

TEST(RandId, KnownValueForAFixedSeed) {
  // mt19937 is fully specified; pin a little of its output so a change of
  // generator or of byte order shows.
  std::mt19937 def;  // default seed 5489: the first draw is 3499211612 (0xd091bb5c)
  EXPECT_EQ(def(), 3499211612u);
  EXPECT_EQ(Hex32LowByteFirst(0xd091bb5cu, 4), "5cbb91d0");
}

TEST(RandInt31, IsTheTop31BitsOfADraw) {
  Seed(42);
  std::mt19937 ref = Reference(42);
  for (int i = 0; i < 100; ++i) {
    std::uint32_t v = RandInt31();
    EXPECT_EQ(v, static_cast<std::uint32_t>(ref()) >> 1);
    EXPECT_LT(v, 1u << 31);
  }
}

TEST(RandomSeed, GivesDifferentSeeds) {
  auto a = RandomSeed();
  auto b = RandomSeed();
  ASSERT_TRUE(a) << a.err.Message();
  ASSERT_TRUE(b) << b.err.Message();
  EXPECT_NE(a.value, b.value);  // equal only with probability 2^-64
}

}  // namespace
}  // namespace orvex::util
