#pragma once

// The trust settings of the connections to the tunnel server.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "conn/tls.h"
#include "lib/err/error.h"

namespace orvex::client {

// The embedded trust root. The file holds two authorities; only the first
// is trusted.
inline constexpr std::string_view kTrustRootAsset = "assets/client/tls/orvexroot.crt";

// TLS client settings whose root pool holds the first certificate of the
// first PEM block of each embedded file. Fails with the asset's error,
// "Bad PEM data" for a file without a PEM block, or the certificate's parse
// error. The server name is left empty for the caller.
err::Result<conn::TlsConfig> LoadTLSConfig(std::span<const std::string> names);

// The same over another file reader (tests).
using AssetReader = std::function<err::Result<std::string>(std::string_view path)>;
err::Result<conn::TlsConfig> LoadTLSConfigFrom(std::span<const std::string> names, const AssetReader& read);

// The host part of host:port, without the brackets of an IPv6 literal.
std::string serverName(std::string_view addr);

}  // namespace orvex::client
