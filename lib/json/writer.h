#pragma once

// The JSON writer: compact text (no blanks or line breaks), members and
// elements in the order they are written (a record's fields in declaration
// order; a map's keys come sorted by byte from std::map), strings escaped as
// the tunnel server and the browser page read them: <, > and & as \u003c,
// \u003e and \u0026, so the text can also stand inside HTML.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvex::json {

// What a string escapes beyond what JSON needs.
enum class LineSeparators {
  kKeep,    // U+2028 and U+2029 as they are
  kEscape,  // as \u2028 and \u2029: they end a line in older JavaScript readers
};

// Appends s as a JSON string literal, quotes included: \" \\ \n \r \t,
// other control bytes and < > & as \u00XX, and every byte that is not part
// of well-formed UTF-8 as \ufffd, so the text stays valid JSON.
void AppendString(std::string& out, std::string_view s, LineSeparators seps = LineSeparators::kKeep);

// Writes one JSON text into a string. Commas are placed by the writer; the
// caller keeps the nesting balanced.
class Writer {
 public:
  explicit Writer(LineSeparators seps = LineSeparators::kKeep) : seps_(seps) {}
  // Goes on after what out already holds (a frame's length field, say).
  Writer(std::string out, LineSeparators seps) : out_(std::move(out)), seps_(seps) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view name);
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();

  void Reserve(std::size_t more) { out_.reserve(out_.size() + more); }
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();

  std::string out_;
  LineSeparators seps_;
  bool needComma_ = false;
};

}  // namespace orvex::json
