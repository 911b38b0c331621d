#pragma once

#include <cstddef>
#include <string_view>

namespace orvex::version {

// The tunnel service's published addresses and the account API's two
// built-in constants, defined here once. The constants are only defaults:
// config.ini's api_key and api_secret override them.
inline constexpr std::string_view kSiteUrl = "https://velmor.example.net/";
inline constexpr std::string_view kApiUrl = "https://api.velmor.example.net";
inline constexpr std::string_view kDefaultServerHost = "tunnel.velmor.example.net";
// Token: 24 printable ASCII characters; signing constant: 12 letters and digits.
inline constexpr std::string_view kApiKey = "velmor-client-token-2026";
inline constexpr std::string_view kApiSecret = "Vm0rSignK3y1";
// The signed query carries 8 hex digits of the MD5 digest starting here.
inline constexpr std::size_t kSignWindowOffset = 8;
inline constexpr std::size_t kSignWindowLength = 8;

}  // namespace orvex::version
