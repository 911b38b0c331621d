#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvex::path {

// Lexical clean-up of a slash-separated path: doubled slashes collapsed, "."
// elements dropped, ".." folded where it can be; relative paths stay
// relative and an empty result is ".".
std::string CleanPath(std::string_view path);

// The decoded path of an HTTP request target read the way servers read it:
// the part before "?" (after the authority for an absolute target), percent
// escapes decoded, and characters that strict URI grammar refuses but
// clients send unescaped ("|", "^", "{", "}", "\") taken as they are. None
// when an escape is malformed.
std::optional<std::string> RequestPath(std::string_view target);

}  // namespace orvex::path
