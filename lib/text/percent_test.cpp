/*
 * Table test of PercentEncode with two sets of kept bytes: letters and digits, or nothing at all.
 */
#include "lib/text/percent.h"

#include <cctype>

#include <gtest/gtest.h>

namespace orvex::text {

TEST(PercentEncode, Table) {
  using namespace std::string_view_literals;
  const auto alnum = [](unsigned char c) { return std::isalnum(c) != 0; };
  const auto none = [](unsigned char) { return false; };
  struct {
    std::string_view in;
    bool keepAlnum;
    std::string_view want;
  } cases[] = {
      {"", true, ""},
      {"abc123", true, "abc123"},
      {"a b/c", true, "a%20b%2Fc"},
      {"\x00\x7f\x80\xff"sv, true, "%00%7F%80%FF"},
      {"\xc3\xa9", true, "%C3%A9"},  // bytes, not characters
      {"ab", false, "%61%62"},
  };
  for (const auto& c : cases) {
    // The two lambdas have different types and PercentEncode is a template on that type, so the
    // choice is made between two calls and not between two arguments.
    std::string got = c.keepAlnum ? PercentEncode(c.in, alnum) : PercentEncode(c.in, none);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace orvex::text
