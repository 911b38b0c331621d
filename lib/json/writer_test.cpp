/*
 * Compares the JSON text that AppendString and Writer produce with whole expected strings, byte
 * for byte. Two tables drive AppendString: the first names a separator mode with each case, the
 * second goes through quoted, which fixes kEscape. The Writer tests then chain calls to check
 * commas, nesting and integers at the limits of 64 bits, and that the separator mode reaches keys
 * as well as values.
 */
#include "lib/json/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace orvex::json {
namespace {

// The input holding a NUL gives its length, 4, because a string_view made from the bare literal
// would end at the first byte. U+202A differs from U+2028 only in its last byte, so it shows that
// kEscape leaves a close neighbour alone.
TEST(AppendString, Table) {
  struct {
    std::string_view in;
    LineSeparators seps;
    std::string_view want;
  } cases[] = {
      {"", LineSeparators::kKeep, R"("")"},
      {"plain text", LineSeparators::kKeep, R"("plain text")"},
      {"a\"b\\c", LineSeparators::kKeep, R"("a\"b\\c")"},
      {"\n\r\t", LineSeparators::kKeep, R"("\n\r\t")"},
      {std::string_view("\0\x01\x1f\x7f", 4), LineSeparators::kKeep, "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&</a>", LineSeparators::kKeep, R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", LineSeparators::kKeep, "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      // One replacement per bad byte.
      {"a\xFF\xC3(\xED\xA0\x80", LineSeparators::kKeep, R"("a\ufffd\ufffd(\ufffd\ufffd\ufffd")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", LineSeparators::kKeep, "\"\xE2\x80\xA8|\xE2\x80\xA9\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", LineSeparators::kEscape, R"("\u2028|\u2029")"},
      {"\xE2\x80\xAA", LineSeparators::kEscape, "\"\xE2\x80\xAA\""},
  };
  for (const auto& c : cases) {
    // Text already in the string must survive: AppendString adds after "x:" instead of replacing
    // it.
    std::string out = "x:";
    AppendString(out, c.in, c.seps);
    EXPECT_EQ(out, "x:" + std::string(c.want)) << testing::PrintToString(c.in);
  }
}

std::string quoted(std::string_view s) {
  std::string out;
  AppendString(out, s, LineSeparators::kEscape);
  return out;
}

// As the inspector writes them: U+2028 and U+2029 escaped too.
TEST(AppendString, EscapesForThePage) {
  // Some literals are split because a hex escape takes every hex digit after it: unsplit, "\xA8"
  // and "b" would be read as one escape.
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

TEST(Writer, PlacesCommasAndNests) {
  Writer w;
  w.BeginObject();
  w.Key("a").Int(-1);
  w.Key("b").BeginArray().String("x").Bool(true).Null().BeginObject().EndObject().BeginArray().EndArray().EndArray();
  w.Key("c").BeginObject().Key("d").Bool(false).EndObject();
  // This is 2^53 + 1, which a double cannot hold; a detour through floating point would print a
  // last digit of 2.
  w.Key("e&").Int(9007199254740993);
  w.EndObject();
  EXPECT_EQ(w.Text(), R"({"a":-1,"b":["x",true,null,{},[]],"c":{"d":false},"e\u0026":9007199254740993})");
}

TEST(Writer, NumbersAndLineSeparatorsAsAsked) {
  Writer keep;
  keep.BeginArray().Uint(std::numeric_limits<std::uint64_t>::max()).Int(std::numeric_limits<std::int64_t>::min())
      .String("\xE2\x80\xA8").EndArray();
  EXPECT_EQ(keep.Text(), "[18446744073709551615,-9223372036854775808,\"\xE2\x80\xA8\"]");
  // The explicit length keeps both NUL bytes, which Take must return in front of the JSON.
  Writer escape(std::string("\0\0", 2), LineSeparators::kEscape);
  escape.BeginObject().Key("\xE2\x80\xA9").String("\xE2\x80\xA8").EndObject();
  EXPECT_EQ(escape.Take(), std::string("\0\0", 2) + R"({"\u2029":"\u2028"})");
}

}  // namespace
}  // namespace orvex::json
