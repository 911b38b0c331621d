#pragma once

#include <string>
#include <string_view>

namespace orvex::path {

// Lexical clean-up of a slash-separated path: doubled slashes collapsed, "."
// elements dropped, ".." folded where it can be; relative paths stay
// relative and an empty result is ".".
std::string CleanPath(std::string_view path);

}  // namespace orvex::path
