#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvex::client::views::web {

// Standard alphabet, padded.
std::string Base64Encode(std::string_view data);
// The bytes of a padded standard-alphabet text; none when it is malformed.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace orvex::client::views::web
