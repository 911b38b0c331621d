#pragma once

#include <string>
#include <string_view>

namespace orvex::text {

// What a JSON string escapes beyond what JSON needs.
enum class LineSeparators {
  kKeep,    // U+2028 and U+2029 as they are
  kEscape,  // as \u2028 and \u2029: they end a line in older JavaScript readers
};

// Appends s as a JSON string literal, quotes included. <, > and & are
// written as \u003c, \u003e and \u0026 (as the tunnel server writes them), so
// the text can also stand inside HTML; control bytes other than \n \r \t as
// \u00XX; every byte that is not part of well-formed UTF-8 becomes \ufffd so
// the text stays valid JSON.
void AppendJsonString(std::string& out, std::string_view s, LineSeparators seps = LineSeparators::kKeep);

}  // namespace orvex::text
