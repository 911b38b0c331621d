/*
 * Table tests of the ASCII helpers, each row giving an input and the exact result. Several rows
 * hold bytes above 0x7F or characters next to the letters, to pin down that nothing but A-Z and
 * a-z changes case.
 */
#include "lib/text/ascii.h"

#include <gtest/gtest.h>

namespace orvex::text {

// The two UTF-8 rows are an upper and a lower case letter outside ASCII; they must compare as
// different.
TEST(EqualFold, Table) {
  struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"HOST", "host", true},
      {"host", "hosts", false},
      {"a-b", "a_b", false},
      // Only ASCII letters fold: '@' and '`' sit next to them and stay apart.
      {"@", "`", false},
      {"\xC3\x84", "\xC3\xA4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " ~ " << c.b;
}

// The last row mixes a two-byte character with an ASCII capital: only the capital changes.
TEST(Lower, Table) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"Example.COM", "example.com"},
      {"[::1]:80", "[::1]:80"},
      {"\xC3\x84Z", "\xC3\x84z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Lower(c.in), c.want) << c.in;
}

// Each row checks both trimming functions on the same input, so wantRight still shows the leading
// bytes that want has lost. Vertical tab and form feed are not in kBlanks and go only when the set
// names them.
TEST(Trim, Table) {
  struct {
    std::string_view in, set, want, wantRight;
  } cases[] = {
      {"", kBlanks, "", ""},
      {" \t\r\n", kBlanks, "", ""},
      {"  a b \r\n", kBlanks, "a b", "  a b"},
      {"\va\f", kBlanks, "\va\f", "\va\f"},
      {"\va\f", " \t\n\v\f\r", "a", "\va"},
      {"xxaxx", "x", "a", "xxa"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.in, c.set), c.want) << c.in;
    EXPECT_EQ(TrimRight(c.in, c.set), c.wantRight) << c.in;
  }
}

// The last two rows hold a space and bytes above 0x7F, neither of which is a token character, so
// no letter in them may change.
TEST(CanonicalHeaderKey, Table) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"-a--b", "-A--B"},
      {"www-authenticate2", "Www-Authenticate2"},
      // Not a field name: left as it came.
      {"bad name", "bad name"},
      {"x\xC3\xA4-y", "x\xC3\xA4-y"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

}  // namespace orvex::text
