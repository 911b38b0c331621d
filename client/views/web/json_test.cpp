/*
 * Fixes the exact output of the JSON writer and the exact verdicts of the syntax check. Escapes,
 * accepted texts and errors are tables walked by a loop that prints the input of a failing row, so
 * a new case is usually one more row. Messages and offsets are compared literally, so a new
 * wording in the checker has to be repeated here.
 */
#include "client/views/web/json.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex::client::views::web {
namespace {

std::string quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// The row with control characters gives its length of 6, because a plain literal would end at its
// leading NUL byte. The literal with U+2028 is split before the b, as b is a hex digit and would
// otherwise be read as part of the \xA8 escape.
TEST(JsonString, Escapes) {
  struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"</script><b>&amp;", R"("\u003c/script\u003e\u003cb\u003e\u0026amp;")"},
      {"l1\nl2\r\tx", R"("l1\nl2\r\tx")"},
      {std::string_view("\x00\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)" "\x7f\""},
      {"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80", "\"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      // Every byte that is not part of well-formed UTF-8 is one U+FFFD.
      {"\xFF", R"("\ufffd")"},
      {"a\xE2\x82", R"("a\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},          // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80x", R"("\ufffdx")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.want) << c.in;
}

TEST(JsonWriter, PlacesCommasAndNests) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a").Int(-1);
  w.Key("b").BeginArray().String("x").Bool(true).Null().BeginObject().EndObject().BeginArray().EndArray().EndArray();
  w.Key("c").BeginObject().Key("d").Bool(false).EndObject();
  w.Key("e&").Int(9007199254740993);
  w.EndObject();
  EXPECT_EQ(w.Text(), R"({"a":-1,"b":["x",true,null,{},[]],"c":{"d":false},"e\u0026":9007199254740993})");
}

// Only the syntax counts: 1E400 is too large for a double and the byte FF is not UTF-8, yet both
// are accepted.
TEST(CheckJson, AcceptsOneValue) {
  for (std::string_view ok : {"0", "-0.5e+10", "1E400", "\"\\u00e9\\n\"", " \r\n\t{\"a\":[1,{},[],null,true,false]} \n",
                              "[]", "{}", "\"\xFF\"", "123456789012345678901234567890"}) {
    EXPECT_EQ(CheckJson(ok), std::nullopt) << ok;
  }
}

// An offset is the number of bytes before the wrong one, or the whole length when the text ends
// early. In [1,] the bracket is at 3, and {"a":[1,2 ends after 9 bytes.
TEST(CheckJson, ReportsMessageAndOffset) {
  struct {
    std::string_view in;
    std::string_view message;
    std::int64_t offset;
  } cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"   ", "unexpected end of JSON input", 3},
      {R"({"a":[1,2)", "unexpected end of JSON input", 9},
      {R"({"a":"b)", "unexpected end of JSON input", 7},
      // The offset counts bytes: ü and € are 3 bytes longer than 2 characters.
      {"{\"city\": \"Z\xC3\xBCrich \xE2\x82\xAC\", \"zip\": 8000 \"x\": 1}",
       "invalid character '\"' after object key:value pair", 36},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {"[1 2]", "invalid character '2' after array element", 3},
      {R"({"a" 1})", "invalid character '1' after object key", 5},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 1},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 7},
      {"01", "invalid character '1' after top-level value", 1},
      {"[1] x", "invalid character 'x' after top-level value", 4},
      {"-x", "invalid character 'x' in numeric literal", 1},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal", 2},
      {"1e+", "unexpected end of JSON input", 3},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 2},
      {"tru", "unexpected end of JSON input", 3},
      {"nul x", "invalid character ' ' in literal null (expecting 'l')", 3},
      {"'a'", "invalid character '\\'' looking for beginning of value", 0},
      {"\"a\tb\"", "invalid character '\\t' in string literal", 2},
      {R"("\x")", "invalid character 'x' in string escape code", 2},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 5},
      {"\x01", "invalid character '\\x01' looking for beginning of value", 0},
  };
  for (const auto& c : cases) {
    std::optional<JsonSyntaxError> e = CheckJson(c.in);
    // Has to stop the test when there is no error, because the lines below dereference e.
    ASSERT_TRUE(e) << c.in;
    EXPECT_EQ(e->message, c.message) << c.in;
    EXPECT_EQ(e->offset, c.offset) << c.in;
  }
}

TEST(CheckJson, DeepNestingNeedsNoStack) {
  // Far deeper than a checker with one function call per level could be expected to go on a normal
  // thread stack.
  constexpr std::size_t kDepth = 200000;
  std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  EXPECT_EQ(CheckJson(deep), std::nullopt);
  deep.pop_back();
  std::optional<JsonSyntaxError> e = CheckJson(deep);
  ASSERT_TRUE(e);
  // One closing bracket is missing, so the end is noticed only after all 399999 bytes.
  EXPECT_EQ(e->offset, static_cast<std::int64_t>(deep.size()));
}

}  // namespace
}  // namespace orvex::client::views::web
