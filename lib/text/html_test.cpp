/*
 * Runs each row through both entry points, which must agree on the escaped text.
 */
#include "lib/text/html.h"

#include <gtest/gtest.h>

namespace orvex::text {

TEST(HtmlEscape, Table) {
  using namespace std::string_view_literals;
  struct {
    std::string_view in;
    HtmlNul nul;
    std::string_view want;
  } cases[] = {
      {"", HtmlNul::kKeep, ""},
      {"plain", HtmlNul::kKeep, "plain"},
      {"a&b<c>d\"e'f", HtmlNul::kKeep, "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
      {"&amp;", HtmlNul::kKeep, "&amp;amp;"},
      {"a\0b"sv, HtmlNul::kKeep, "a\0b"sv},
      {"a\0b"sv, HtmlNul::kReplacement, "a\xEF\xBF\xBD" "b"},
      {"\xC3\xA9<", HtmlNul::kReplacement, "\xC3\xA9&lt;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HtmlEscape(c.in, c.nul), c.want) << testing::PrintToString(c.in);
    // The starting bracket shows that the function appends to out and does not replace it.
    std::string out = "[";
    AppendHtmlEscaped(out, c.in, c.nul);
    EXPECT_EQ(out, "[" + std::string(c.want)) << testing::PrintToString(c.in);
  }
}

}  // namespace orvex::text
