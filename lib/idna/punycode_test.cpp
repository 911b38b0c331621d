#include "lib/idna/punycode.h"

#include <gtest/gtest.h>

namespace orvex::idna {
namespace {

// Sample strings of RFC 3492 section 7.1, and short names.
struct Sample {
  std::u32string decoded;
  std::string encoded;
};
const Sample kSamples[] = {
    {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628"
     U"\u064A\u061F",
     "egbpdaj6bu4bxfgehfvwxn"},
    {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
    {U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "ihqwctvzc91f659drss3x8bo0yb"},
    {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
    {U"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS",
     "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {U"b\u00FCcher", "bcher-kva"},
    {U"fa\u00DF", "fa-hia"},
    {U"\u00E4", "4ca"},
    {U"\u65E5\u672C", "wgv71a"},
    {U"\U0001F600", "e28h"},
};

TEST(Punycode, EncodesAndDecodesTheSamples) {
  for (const auto& s : kSamples) {
    EXPECT_EQ(PunycodeEncode(s.decoded), s.encoded) << s.encoded;
    EXPECT_EQ(PunycodeDecode(s.encoded), s.decoded) << s.encoded;
  }
}

TEST(Punycode, DecodesDigitsInEitherCase) {
  EXPECT_EQ(PunycodeDecode("BCHER-KVA"), U"B\u00FCCHER");
}

TEST(Punycode, RefusesMalformedInput) {
  const char* bad[] = {
      "a-x",                 // the encoding stops inside a code point
      "-abc",                // a delimiter first leaves '-' as a digit
      "ab\xC3\xA4-4ca",     // a basic part that is not basic
      "4ca!",                // not a digit
      "99999999999999999",   // the digits' weight overflows 32 bits
      "ib9b",                // U+D800, a surrogate
  };
  for (const char* s : bad) EXPECT_EQ(PunycodeDecode(s), std::nullopt) << s;
  // Beyond U+10FFFF: the encoder takes any value.
  auto beyond = PunycodeEncode(std::u32string{U'a', char32_t{0x110000}});
  ASSERT_NE(beyond, std::nullopt);
  EXPECT_EQ(PunycodeDecode(*beyond), std::nullopt);
  EXPECT_EQ(PunycodeDecode("a-h023p"), U"a\U0010FFFF");
}

TEST(Punycode, EncoderStopsOnOverflow) {
  // The second round's delta is (U+10FFFF - U+00E4) times 4001.
  std::u32string s(4000, U'\u00E4');
  s += U'\U0010FFFF';
  EXPECT_EQ(PunycodeEncode(s), std::nullopt);
  s.resize(100);
  s.back() = U'\U0010FFFF';
  EXPECT_NE(PunycodeEncode(s), std::nullopt);
}

}  // namespace
}  // namespace orvex::idna
