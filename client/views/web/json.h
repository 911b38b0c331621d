#pragma once

// The inspector's JSON: a writer for the feed's and the page's format, and
// a syntax check for bodies declared as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::client::views::web {

// Appends s as a JSON string literal, quotes included. Besides the usual
// escapes, <, > and & are written as \u003c, \u003e and \u0026 and U+2028,
// U+2029 as \u2028, \u2029, so the text can stand inside an HTML script
// element; every byte that is not part of well-formed UTF-8 becomes \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// Writes one JSON text into a string, members and elements in call order.
// Commas are placed by the writer; the caller keeps the nesting balanced.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();

  std::string out_;
  bool needComma_ = false;
};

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
