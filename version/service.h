#pragma once

#include <string_view>

namespace orvex::version {

// The tunnel service's published addresses and the account API's two
// built-in constants, defined here once. The constants are only defaults:
// config.ini's api_key and api_secret override them.
inline constexpr std::string_view kSiteUrl = "https://velmor.example.net/";
inline constexpr std::string_view kApiUrl = "https://api.velmor.example.net";
inline constexpr std::string_view kDefaultServerHost = "tunnel.velmor.example.net";
inline constexpr std::string_view kApiKey = "velmor-client-key";
inline constexpr std::string_view kApiSecret = "velmor-client-secret";

}  // namespace orvex::version
