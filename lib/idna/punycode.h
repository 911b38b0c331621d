#pragma once

// Punycode (RFC 3492): the code points of a label as letters, digits and
// hyphens. Both directions fail on input whose values would overflow the
// algorithm's 32-bit integers.

#include <optional>
#include <string>
#include <string_view>

namespace orvex::idna {

// The encoding of s (without the "xn--" prefix); nullopt on overflow.
std::optional<std::string> PunycodeEncode(const std::u32string& s);

// The code points that `in` encodes; nullopt when it is not well formed:
// a byte that is not a basic code point, a bad or missing digit, an
// overflow, or a decoded value that is a basic code point, a surrogate or
// beyond U+10FFFF.
std::optional<std::u32string> PunycodeDecode(std::string_view in);

}  // namespace orvex::idna
