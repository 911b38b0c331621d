#include "client/views/web/body.h"

#include <gtest/gtest.h>

#include "client/views/web/serialized.h"

namespace orvex::client::views::web {
namespace {

namespace http = boost::beast::http;

// An empty type leaves the field out altogether, rather than adding one with an empty value.
http::fields typed(std::string_view contentType) {
  http::fields f;
  if (!contentType.empty()) f.insert(http::field::content_type, contentType);
  return f;
}

TEST(MakeBody, WithoutContentTypeOnlyCarriesTheBytes) {
  SerializedBody b = makeBody(http::fields{}, "");
  EXPECT_EQ(b.RawContentType, "");
  EXPECT_EQ(b.ContentType, "");
  EXPECT_EQ(b.Text, "");
  EXPECT_EQ(b.Length, 0);
  EXPECT_EQ(b.Error, "");
  EXPECT_EQ(b.ErrorOffset, -1);
  EXPECT_FALSE(b.Form);

  b = makeBody(http::fields{}, "{not json");
  EXPECT_EQ(b.Text, "e25vdCBqc29u");
  EXPECT_EQ(b.Length, 9);
  EXPECT_EQ(b.Error, "");
}

// For input that ends too soon the offset is the body's length, 0, 1 and 13 here; for the surplus
// brace it is that brace's own index, 7.
TEST(MakeBody, Json) {
  struct {
    std::string_view type, body;
    std::string_view contentType, error;
    std::int64_t offset;
  } cases[] = {
      {"application/json", "", "application/json", "unexpected end of JSON input", 0},
      {"application/json; charset=utf-8", R"({"ok":true})", "application/json", "", -1},
      {"application/json ;charset=utf-8", "{", "application/json", "unexpected end of JSON input", 1},
      // The comparison keeps case: this one is not parsed at all.
      {"Application/JSON", "{", "Application/JSON", "", -1},
      {"application/json", R"({"items":[1,2)", "application/json", "unexpected end of JSON input", 13},
      {"application/json", R"({"a":1}})", "application/json", "invalid character '}' after top-level value", 7},
  };
  for (const auto& c : cases) {
    SerializedBody b = makeBody(typed(c.type), c.body);
    EXPECT_EQ(b.RawContentType, c.type);
    EXPECT_EQ(b.ContentType, c.contentType);
    EXPECT_EQ(b.Error, c.error) << c.type << " " << c.body;
    EXPECT_EQ(b.ErrorOffset, c.offset) << c.type << " " << c.body;
    EXPECT_EQ(b.Length, static_cast<std::int64_t>(c.body.size()));
    EXPECT_FALSE(b.Form);
  }
}

TEST(MakeBody, XmlErrorOffsetIsTheStartOfItsLine) {
  // Line 3 starts after the second "\n", at byte 21.
  SerializedBody b = makeBody(typed("text/xml"), "<order>\n  <id>7</id>\n  <item>box</order>\n");
  EXPECT_EQ(b.Error, "XML syntax error on line 3: mismatched tag");
  EXPECT_EQ(b.ErrorOffset, 21);

  b = makeBody(typed("application/xml; charset=utf-8"), "<?xml version=\"1.0\"?>\n<a><b/>text</a>\n<c>");
  EXPECT_EQ(b.Error, "") << "what follows the first element is not read";
  EXPECT_EQ(b.ErrorOffset, -1);

  b = makeBody(typed("application/xml"), "");
  EXPECT_EQ(b.Error, "no XML element found");
  EXPECT_EQ(b.ErrorOffset, -1);

  b = makeBody(typed("text/xml"), "<a>\n<b>\n");
  EXPECT_EQ(b.Error, "XML syntax error on line 3: unexpected end of input");
  EXPECT_EQ(b.ErrorOffset, 4) << "line 3 is past the end: the last line's start";

  b = makeBody(typed("text/XML"), "<a");
  EXPECT_EQ(b.Error, "");
}

TEST(MakeBody, XmlTextBeforeTheRootIsSkippedAndALoneCrEndsNoLine) {
  SerializedBody b = makeBody(typed("text/xml"), "hello <a/>");
  EXPECT_EQ(b.Error, "");
  EXPECT_EQ(b.ErrorOffset, -1);
  b = makeBody(typed("text/xml"), "just text");
  EXPECT_EQ(b.Error, "no XML element found");
  EXPECT_EQ(b.ErrorOffset, -1);
  // A lone CR, then CR LF: the fault is on line 2, which starts at 9.
  b = makeBody(typed("application/xml"), "<a>\r<b>\r\n</c>");
  EXPECT_EQ(b.Error, "XML syntax error on line 2: mismatched tag");
  EXPECT_EQ(b.ErrorOffset, 9);
}

// In order: a and b are kept, bad and c are skipped, and c's error is dropped because bad's came
// first. The second a, after ";", joins the first one's list; "=e" has an empty name, "&&"
// encloses an empty pair that adds nothing, and f gets an empty value.
TEST(MakeBody, FormKeepsTheGoodPairsAndTheFirstBadEscape) {
  SerializedBody b = makeBody(typed("application/x-www-form-urlencoded"), "a=1&bad=%zz&b=x+y%21;a=2&c=%4&=e&&f");
  ASSERT_TRUE(b.Form);
  Values want = {{"", {"e"}}, {"a", {"1", "2"}}, {"b", {"x y!"}}, {"f", {""}}};
  EXPECT_EQ(*b.Form, want);
  EXPECT_EQ(b.Error, "invalid URL escape \"%zz\"");
  EXPECT_EQ(b.ErrorOffset, -1);

  b = makeBody(typed("application/x-www-form-urlencoded"), "");
  ASSERT_TRUE(b.Form);
  EXPECT_TRUE(b.Form->empty());
  EXPECT_EQ(b.Error, "");
}

TEST(MakeBody, OtherTypesAreNotParsed) {
  // The length is given because the text contains a zero byte, where a plain literal would end.
  std::string png("\x89PNG\r\n\x1a\n\x00\xff", 10);
  SerializedBody b = makeBody(typed("image/png"), png);
  EXPECT_EQ(b.ContentType, "image/png");
  EXPECT_EQ(b.Text, "iVBORw0KGgoA/w==");
  EXPECT_EQ(b.Length, 10);
  EXPECT_EQ(b.Error, "");
  EXPECT_EQ(b.ErrorOffset, -1);
}

TEST(ParseQuery, Pairs) {
  ParsedQuery q = ParseQuery("q=a%20b&q=c&x=%e2%82%ac&flag&k=v=w");
  Values want = {{"flag", {""}}, {"k", {"v=w"}}, {"q", {"a b", "c"}}, {"x", {"\xE2\x82\xAC"}}};
  EXPECT_EQ(q.values, want);
  EXPECT_FALSE(q.err);

  // Both pairs fail, one in its name and one in its value, so nothing is stored.
  q = ParseQuery("%=1&a=%2");
  EXPECT_EQ(q.values, Values{});
  EXPECT_EQ(q.err.Message(), "invalid URL escape \"%\"") << "the first bad escape wins";
}

TEST(LineOffset, CountsAfterEachNewline) {
  std::string_view text = "ab\ncd\r\n\nef";
  EXPECT_EQ(LineOffset(text, 1), 0);
  EXPECT_EQ(LineOffset(text, 2), 3);
  EXPECT_EQ(LineOffset(text, 3), 7);
  EXPECT_EQ(LineOffset(text, 4), 8);
  EXPECT_EQ(LineOffset(text, 9), 8);
  EXPECT_EQ(LineOffset("", 3), 0);
}

}  // namespace
}  // namespace orvex::client::views::web
