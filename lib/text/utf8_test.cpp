/*
 * Table tests for the four UTF-8 functions. The rows sit mostly at the edges of the ranges: the
 * first and last value of a sequence length, and the values on both sides of the surrogates and of
 * U+10FFFF.
 */
#include "lib/text/utf8.h"

#include <gtest/gtest.h>

namespace orvex::text {

// An invalid row expects kRuneError with size 1, whatever the length its lead byte announces. A
// written U+FFFD has the same ch but size 3 and valid set, so ch alone does not tell an error from
// real text.
TEST(DecodeRune, Table) {
  struct {
    std::string_view in;
    char32_t ch;
    std::size_t size;
    bool valid;
  } cases[] = {
      {"", kRuneError, 1, false},
      {"a", U'a', 1, true},
      {"\xC3\xA9x", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},  // U+FFFD written out is valid
      {"\x80", kRuneError, 1, false},     // stray continuation
      {"\xC0\xAF", kRuneError, 1, false}, // overlong
      {"\xC1\xBF", kRuneError, 1, false},
      {"\xE0\x9F\xBF", kRuneError, 1, false},
      {"\xF0\x8F\xBF\xBF", kRuneError, 1, false},
      {"\xED\xA0\x80", kRuneError, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1, false},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1, false},
      {"\xE2\x82", kRuneError, 1, false},  // truncated
      {"\xE2\x28\xA1", kRuneError, 1, false},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.ch, c.ch) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
    EXPECT_EQ(r.valid, c.valid) << testing::PrintToString(c.in);
  }
}

// Position 2 in the second text is the continuation byte of a character that starts at 1, so no
// sequence starts there and the length is 0.
TEST(Utf8SeqLen, Table) {
  struct {
    std::string_view in;
    std::size_t at, want;
  } cases[] = {
      {"ab", 1, 1},
      {"a\xC3\xA9", 1, 2},
      {"a\xC3\xA9", 2, 0},
      {"\xF0\x9F\x98\x80", 0, 4},
      {"\xF0\x9F\x98", 0, 0},
      {"\xED\x9F\xBF", 0, 3},  // U+D7FF, the last before the surrogates
      {"\xED\xA0\x80", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8SeqLen(c.in, c.at), c.want) << testing::PrintToString(c.in) << " @" << c.at;
}

// F4 8F BF BF is U+10FFFF, the highest value allowed. ED BF BF would be a surrogate, and the lone
// C3 lacks its second byte.
TEST(ValidUtf8, Table) {
  struct {
    std::string_view in;
    bool want;
  } cases[] = {
      {"", true}, {"plain", true}, {"gr\xC3\xBC\xC3\x9F", true}, {"\xF4\x8F\xBF\xBF", true},
      {"a\xFF", false}, {"\xC3", false}, {"\xED\xBF\xBF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.want) << testing::PrintToString(c.in);
}

// The values come in pairs around each change of length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
// and 0x10000. The last three cannot be encoded and give U+FFFD.
TEST(AppendRune, Table) {
  struct {
    char32_t r;
    std::string_view want;
  } cases[] = {
      {0, std::string_view("\0", 1)},
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The prefix must still be there afterwards, which shows that the function appends.
    std::string out = "<";
    AppendRune(out, c.r);
    EXPECT_EQ(out, "<" + std::string(c.want)) << std::hex << static_cast<unsigned>(c.r);
  }
}

}  // namespace orvex::text
