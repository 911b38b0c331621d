/*
 * Table test of the JSON string writer, comparing the complete literal with its quotes for each
 * input and line separator mode.
 */
#include "lib/text/json.h"

#include <gtest/gtest.h>

namespace orvex::text {

// The rows run from plain text through short escapes, control bytes and markup characters to
// UTF-8, both intact and broken. DEL (0x7F) is expected to stay as it is.
TEST(AppendJsonString, Table) {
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
    // A prefix already in out must survive, since the writer appends.
    std::string out = "x:";
    AppendJsonString(out, c.in, c.seps);
    EXPECT_EQ(out, "x:" + std::string(c.want)) << testing::PrintToString(c.in);
  }
}

}  // namespace orvex::text
