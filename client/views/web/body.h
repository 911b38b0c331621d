#pragma once

// Describing a captured body for the inspector: its type, its bytes and
// whether it parses as the type it declares.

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

struct SerializedBody {
  std::string RawContentType;
  std::string ContentType;
  std::string Text;  // base64
  std::int64_t Length = 0;
  std::string Error;
  std::int64_t ErrorOffset = -1;
  std::optional<Values> Form;
  // The capture stored only the first Length bytes of a body of FullLength
  // bytes. Written only for such a body, so that the page can say so.
  bool Cut = false;
  std::int64_t FullLength = 0;
};

// The body of a transaction still waiting for its response: every member
// empty or zero, ErrorOffset included.
SerializedBody EmptyBody();

// The description of body under the given header fields: its bytes, and
// for XML, JSON and form types whether (and where) it fails to parse.
SerializedBody makeBody(const boost::beast::http::fields& header, std::string_view body);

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
