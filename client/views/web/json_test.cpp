#include "client/views/web/json.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex::client::views::web {
namespace {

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
