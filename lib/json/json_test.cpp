/*
 * Pins what a caller of the JSON reader can observe: the error kind, offset and end flag for
 * malformed texts, the class a number lands in, how strings decode, and how numbers are spelled
 * back. The faults are rows of a table run through one loop, each parsed into a fresh Value. A
 * ParseResult converts to true on error, so ASSERT_FALSE around Parse means that it succeeded.
 */
#include "lib/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace orvex::json {
namespace {

struct Fault {
  std::string_view text;
  Errc error;
  std::size_t offset;
  bool atEnd;
};

TEST(JsonParse, FaultsTheirPlacesAndWhetherTheTextRanOut) {
  // atEnd is independent of the error kind: "1." is a syntax error, not kIncomplete, yet sets it.
  // In 1e2147483648 the exponent passes 2147483647 at its last digit, index 11. Offset 32 in the
  // last row is the 33rd bracket, the first beyond kMaxDepth.
  const Fault kCases[] = {
      {"", Errc::kIncomplete, 0, true},
      {"  ", Errc::kIncomplete, 2, true},
      {"[1,]", Errc::kSyntax, 3, false},
      {"{\"a\":1,}", Errc::kSyntax, 7, false},
      {"/*x*/1", Errc::kSyntax, 0, false},
      {"[1] x", Errc::kExtraData, 4, false},
      {"nulx", Errc::kSyntax, 0, false},
      {"[nu", Errc::kIncomplete, 3, true},
      {"[nx", Errc::kSyntax, 2, false},
      {"1.", Errc::kSyntax, 2, true},
      {"1e", Errc::kIncomplete, 2, true},
      {"1e+", Errc::kSyntax, 3, true},
      {"[-]", Errc::kSyntax, 2, false},
      {"1e2147483648", Errc::kExponentOverflow, 11, false},
      // Near the end a \u escape is read one digit at a time; with room for
      // a surrogate pair, the place counts the good digits among the first
      // three.
      {"\"\\u12G4\" ", Errc::kExpectedHexDigit, 5, false},
      {"\"\\uG234\"          ", Errc::kExpectedHexDigit, 4, false},
      {"\"\\uDC00\" padding..", Errc::kIllegalLeadingSurrogate, 2, false},
      {"\"\\uD800\\u0041\" padding", Errc::kIllegalTrailingSurrogate, 9, false},
      {"\"\\uD800x\" padding....", Errc::kSyntax, 7, false},
      {"\"\xC3(\"", Errc::kSyntax, 1, false},
      {"\"\xE2\x82", Errc::kIncomplete, 3, true},
      {"\"\x01\"", Errc::kSyntax, 1, false},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", Errc::kTooDeep, 32, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    Value v;
    ParseResult r = Parse(c.text, v);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.atEnd, c.atEnd);
  }
}

TEST(JsonParse, NumbersTakeTheNarrowestClass) {
  Value v;
  // 9223372036854775808 is one past INT64_MAX and goes to uint64; 18446744073709551616 is one past
  // UINT64_MAX and becomes a double. An exponent makes 1e2 a double although its value is whole.
  ASSERT_FALSE(Parse("[-0, 9223372036854775807, 9223372036854775808, -9223372036854775808,"
                     " 18446744073709551616, 1.5, 1e2]",
                     v));
  const auto& a = v.GetArray();
  ASSERT_EQ(a.size(), 7u);
  EXPECT_TRUE(a[0].IsInt64());
  EXPECT_EQ(a[0].GetInt64(), 0);
  EXPECT_EQ(a[1].GetInt64(), INT64_MAX);
  EXPECT_TRUE(a[2].IsUint64());
  EXPECT_EQ(a[2].GetUint64(), 9223372036854775808u);
  EXPECT_EQ(a[3].GetInt64(), INT64_MIN);
  EXPECT_TRUE(a[4].IsDouble());
  EXPECT_DOUBLE_EQ(a[4].GetDouble(), 18446744073709551616.0);
  EXPECT_EQ(a[5].GetDouble(), 1.5);
  EXPECT_TRUE(a[6].IsDouble());
  EXPECT_EQ(a[6].GetDouble(), 100.0);
}

TEST(JsonParse, StringsDecodeEscapesAndCheckUtf8UnlessAskedNotTo) {
  Value v;
  // The raw string leaves the escapes for the reader to decode. The pair D83D DE00 gives 0x10000 +
  // (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8.
  ASSERT_FALSE(Parse(R"("a\n\u00e9\uD83D\uDE00\/")", v));
  EXPECT_EQ(v.GetString(), "a\n\xC3\xA9\xF0\x9F\x98\x80/");
  EXPECT_EQ(Parse("\"\xFF\"", v).error, Errc::kSyntax);
  ASSERT_FALSE(Parse("\"\xFF\\n\xFE\"", v, Options{true}));
  EXPECT_EQ(v.GetString(), "\xFF\n\xFE");
}

TEST(JsonNumberText, AsTheOldWriterSpelledIt) {
  const std::pair<double, std::string_view> kCases[] = {
      {1.5, "1.5E0"}, {100.0, "1E2"}, {-0.001, "-1E-3"}, {0.0, "0E0"}, {-0.0, "-0E0"},
      {INFINITY, "Infinity"}, {-INFINITY, "-Infinity"}, {NAN, "NaN"}, {123.456, "1.23456E2"},
  };
  for (const auto& [d, text] : kCases) {
    Value v;
    v.SetDouble(d);
    // Comparing text lets NaN share the loop, as NaN is unequal to itself, and tells -0.0 from
    // 0.0.
    EXPECT_EQ(NumberText(v), text);
  }
  Value i;
  i.SetInt64(-42);
  EXPECT_EQ(NumberText(i), "-42");
}

}  // namespace
}  // namespace orvex::json
