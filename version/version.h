#pragma once

#include <string_view>

namespace orvex::version {

// The client's own version, printed by `velmor version`.
inline constexpr std::string_view kClient = "2.3.4";
// What Auth announces to the tunnel server: protocol version and major-minor version.
inline constexpr std::string_view kProto = "4";
inline constexpr std::string_view kMajorMinor = "2.1";

std::string_view Full();

}  // namespace orvex::version
