#pragma once

// ASCII-only text helpers: protocol names, header names and hosts are ASCII,
// and none of these may change with the process locale.

#include <string>
#include <string_view>

namespace orvex::text {

// Blanks of a header value or a template action.
inline constexpr std::string_view kBlanks = " \t\r\n";

// a == b with ASCII letters compared without case; other bytes exactly.
bool EqualFold(std::string_view a, std::string_view b);

// s with the ASCII letters A-Z made lower case; other bytes unchanged.
std::string Lower(std::string_view s);

// s without leading and trailing bytes from set.
std::string_view Trim(std::string_view s, std::string_view set = kBlanks);
std::string_view TrimRight(std::string_view s, std::string_view set = kBlanks);

// "content-type" and "CONTENT-TYPE" become "Content-Type": the first letter
// and each letter after a hyphen upper case, the others lower. A name with a
// byte that a field name cannot hold stays as it came.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace orvex::text
