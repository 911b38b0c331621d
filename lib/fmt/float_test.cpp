#include "lib/fmt/float.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace orvex::fmt {
namespace {

// As std::to_chars(v, chars_format::scientific) writes it.
std::string scientificText(const Decimal& d) {
  std::string s = d.negative ? "-" : "";
  s += d.digits[0];
  if (d.digits.size() > 1) s += "." + d.digits.substr(1);
  int a = d.exp < 0 ? -d.exp : d.exp;
  s += d.exp < 0 ? "e-" : "e+";
  if (a < 10) s += '0';
  return s + std::to_string(a);
}

TEST(ShortestDecimal, DoublesWhoseShortestFormIsTricky) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0e+00"},
      {-0.0, "-0e+00"},
      {1.0, "1e+00"},
      {0.1, "1e-01"},
      {0.3, "3e-01"},
      {0.1 + 0.2, "3.0000000000000004e-01"},
      {1.0 / 3, "3.333333333333333e-01"},
      {2.0 / 3, "6.666666666666666e-01"},
      {100.0, "1e+02"},
      {123456.0, "1.23456e+05"},
      // 1e23 is not a double: the nearest is 99999999999999991611392, and
      // "1e+23" still reads back as it.
      {1e23, "1e+23"},
      {9007199254740993.0, "9.007199254740992e+15"},  // 2^53 + 1 rounds to 2^53
      {9007199254740991.0, "9.007199254740991e+15"},  // 2^53 - 1
      {4.9406564584124654e-324, "5e-324"},           // the smallest denormal
      {2.2250738585072009e-308, "2.225073858507201e-308"},   // the largest denormal
      {2.2250738585072014e-308, "2.2250738585072014e-308"},  // the smallest normal
      {1.7976931348623157e308, "1.7976931348623157e+308"},    // the largest double
      // Powers of two, whose values that read back reach less far below
      // them than above.
      {std::ldexp(1.0, -1022), "2.2250738585072014e-308"},
      {std::ldexp(1.0, 1023), "8.98846567431158e+307"},
      {std::ldexp(1.0, -44), "5.684341886080802e-14"},
      {std::ldexp(1.0, -24), "5.960464477539063e-08"},  // ...0625: printf rounds the tie down, to a text that reads back as another value
      {5e-324 * 3, "1.5e-323"},
      {-1.5, "-1.5e+00"},
  };
  for (const auto& c : cases) EXPECT_EQ(scientificText(ShortestDecimal(c.v)), c.want) << c.want;
}

TEST(ShortestDecimal, FloatsTakeTheFewestDigitsAFloatNeeds) {
  const struct {
    float v;
    const char* want;
  } cases[] = {
      {0.1f, "1e-01"},
      {1.0f / 3, "3.3333334e-01"},
      {16777217.0f, "1.6777216e+07"},  // 2^24 + 1 rounds to 2^24
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},  // the smallest denormal float
      {1.1754942e-38f, "1.1754942e-38"},  // the largest denormal float
      {1.17549435e-38f, "1.1754944e-38"},  // the smallest normal float
      {-0.0f, "-0e+00"},
      {1e10f, "1e+10"},
  };
  for (const auto& c : cases) EXPECT_EQ(scientificText(ShortestDecimal(c.v)), c.want) << c.want;
}

TEST(FormatShortest, FixedOrExponentFormWhicheverIsShorter) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {0.0001, "1e-04"},
      {0.00001, "1e-05"},
      {0.00012, "0.00012"},
      {10000.0, "10000"},   // five characters either way: fixed
      {100000.0, "1e+05"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {1.5e17, "1.5e+17"},
      {1e21, "1e+21"},
      {1e23, "1e+23"},
      // Fixed wins, and fixed writes the exact integer, not the digits padded.
      {1.2345678901234567e21, "1234567890123456774144"},
      {123456789012345680000.0, "123456789012345683968"},
      {9007199254740993.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {1e-300, "1e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatShortest(c.v), c.want) << c.want;
}

// The standard library's shortest forms are the reference; the program
// itself does not link them.
TEST(FormatShortest, AgreesWithToCharsOnRandomValues) {
  std::mt19937_64 rng(20261221);
  auto reference = [](auto v, bool scientific) {
    char buf[400];
    auto r = scientific ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                        : std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  };
  int checked = 0;
  for (int i = 0; i < 4000; ++i) {
    std::uint64_t bits = rng();
    // Every exponent alike, then values near integers and powers of two.
    double v = i % 3 == 0   ? std::bit_cast<double>(bits)
               : i % 3 == 1 ? static_cast<double>(bits >> (bits % 64))
                            : std::ldexp(1.0, static_cast<int>(bits % 2098) - 1074);
    if (!std::isfinite(v)) continue;
    ASSERT_EQ(FormatShortest(v), reference(v, false)) << reference(v, true);
    ASSERT_EQ(scientificText(ShortestDecimal(v)), reference(v, true));
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (i % 2 == 0) f = std::ldexp(1.0f, static_cast<int>(bits % 277) - 149);
    if (std::isfinite(f)) {
      ASSERT_EQ(scientificText(ShortestDecimal(f)), reference(f, true));
    }
    ++checked;
  }
  EXPECT_GT(checked, 3000);
}

TEST(ParseDouble, ReadsPlainDecimalsOnly) {
  const struct {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"1", 1.0},
      {"1.5", 1.5},
      {"-2.25", -2.25},
      {".5", 0.5},
      {"5.", 5.0},
      {"0.1", 0.1},
      {"1e3", 1000.0},
      {"1E-3", 0.001},
      {"2.5e+2", 250.0},
      {"007", 7.0},
      {"9007199254740993", 9007199254740992.0},
      {"4.9406564584124654e-324", 5e-324},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"1e99999999999999999999", std::numeric_limits<double>::infinity()},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDouble(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace orvex::fmt
