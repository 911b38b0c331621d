#pragma once

// Standard base64 (RFC 4648 section 4) with padding.

#include <optional>
#include <string>
#include <string_view>

namespace orvex::text {

std::string Base64Encode(std::string_view data);

// The bytes of a padded base64 text, or nothing when it is not one: a length
// that is no multiple of four, a byte outside the alphabet, '=' anywhere but
// at the end.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace orvex::text
