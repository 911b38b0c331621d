#pragma once

// The checks of a captured body against the type it declares, for its
// description in a transaction (serialized.h): form and URL query pairs,
// XML's first element and the start of a line. JSON's is in json.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "lib/err/error.h"

namespace orvex::client::views::web {

// Names to their values in received order; keys sorted by byte, as the JSON
// forms want them.
using Values = std::map<std::string, std::vector<std::string>>;

// A URL query or form body: pairs split at "&" or ";", name and value at
// the first "=", "+" and percent escapes decoded. A pair with a malformed
// escape is skipped; the first such error is returned beside the pairs.
struct ParsedQuery {
  Values values;
  err::Error err;
};
ParsedQuery ParseQuery(std::string_view query);

// Checks that the first XML element of body is well formed; what follows it
// is not read. Syntax errors carry the line they were found on.
struct XmlError {
  std::string message;
  std::int64_t line = 0;  // 0 when the error names no line (no element at all)
};
std::optional<XmlError> CheckXml(std::string_view body);

// The byte offset at which line (counted from 1) starts, lines ending after
// each "\n"; the start of the last line when text has fewer lines.
std::int64_t LineOffset(std::string_view text, std::int64_t line);

}  // namespace orvex::client::views::web
