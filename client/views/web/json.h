#pragma once

// The inspector's JSON: its writer, and a syntax check for bodies declared
// as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/writer.h"

namespace orvex::client::views::web {

// The inspector's writer: lib/json's, with U+2028 and U+2029 escaped too,
// so the text can stand inside an HTML script element.
inline json::Writer PageWriter() { return json::Writer(json::LineSeparators::kEscape); }

// Where and why a text is not one JSON value.
struct JsonSyntaxError {
  std::string message;
  // Bytes read before the error: the offending byte's offset, or the text's
  // length when it ends too early.
  std::int64_t offset;
};

// Whether text is exactly one JSON value (RFC 8259), with white space around
// it allowed. Iterative, so deep nesting costs heap, not stack.
std::optional<JsonSyntaxError> CheckJson(std::string_view text);

}  // namespace orvex::client::views::web
