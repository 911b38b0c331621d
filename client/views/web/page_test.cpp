/*
 * Pins the exact output of the escaping and of the template filling, first on small inputs and
 * then on the real page asset. The last test ties ExecuteTemplate to the page it fills, so an edit
 * that adds an action to the page, or takes it out of its script, fails here.
 */
#include "client/views/web/page.h"

#include <gtest/gtest.h>

#include "client/assets/asset.h"

namespace orvex::client::views::web {
namespace {

TEST(JsStringLiteral, EscapesWhatCouldLeaveTheString) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {R"({"a":"b\"c"})", R"("{\"a\":\"b\\\"c\"}")"},
      {"</script><!--&", R"("\u003c/script\u003e\u003c!--\u0026")"},
      {std::string_view("\n\r\t\b\f\x00\x1f", 7), R"("\n\r\t\u0008\u000c\u0000\u001f")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", R"("x\u2028y\u2029z")"},
      // Other bytes pass unchanged, also those of other characters.
      {"'\xC3\xBC\xE2\x82\xAC/\x7f", "\"'\xC3\xBC\xE2\x82\xAC/\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsStringLiteral(c.in), c.want) << c.in;
}

TEST(ExecuteTemplate, FillsTheActionByContext) {
  // The upper-case tag shows that a script element is recognised whatever its case. The same data
  // becomes HTML text in the paragraph and a quoted string in the script.
  err::Result<std::string> r = ExecuteTemplate("t", "<p>{%.%}</p><SCRIPT>x = JSON.parse({% . %});</SCRIPT>", R"({"a":"<b>"})");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value, R"(<p>{&#34;a&#34;:&#34;&lt;b&gt;&#34;}</p><SCRIPT>x = JSON.parse("{\"a\":\"\u003cb\u003e\"}");</SCRIPT>)");

  r = ExecuteTemplate("t", "no actions {{ angular }}", "x");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, "no actions {{ angular }}");
}

TEST(ExecuteTemplate, RefusesOtherActions) {
  // The line in the message is one more than the newlines before the action: one newline gives 2,
  // two give 3.
  EXPECT_EQ(ExecuteTemplate("page.html", "a\n{%.Txns%}", "x").err.Message(),
            "template: page.html:2: unsupported action \".Txns\"");
  EXPECT_EQ(ExecuteTemplate("page.html", "a\nb\n<script>{%.", "x").err.Message(),
            "template: page.html:3: unclosed action");
}

TEST(ExecuteTemplate, ThePageHasItsOneActionInAScript) {
  err::Result<std::string> page = assets::Asset("assets/client/page.html");
  ASSERT_FALSE(page.err) << page.err.Message();
  err::Result<std::string> r = ExecuteTemplate("page.html", page.value, R"({"Txns":[],"UiState":{"Tunnels":[]}})");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_NE(r.value.find(R"(window.data = JSON.parse("{\"Txns\":[],\"UiState\":{\"Tunnels\":[]}}");)"), std::string::npos);
  EXPECT_EQ(r.value.find("{%"), std::string::npos);
  // The 5 bytes of {%.%} give way to 44: 36 bytes of JSON, six backslashes for its quotes and the
  // two outer quotes.
  EXPECT_EQ(r.value.size(), page.value.size() - 5 + 44);
}

}  // namespace
}  // namespace orvex::client::views::web
