#pragma once

// TLS settings for the logged connections: a context shared by every
// connection that uses it and, for a client, the name the server must prove.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "lib/err/error.h"

namespace orvex::conn {

struct TlsConfig {
  // For a client: the root pool and peer verification. For a server: the
  // certificate chain and key. Shared, so making a connection copies nothing.
  std::shared_ptr<boost::asio::ssl::context> ctx;
  // Client only: sent as SNI (unless it is an IP address) and checked against
  // the certificate's names or addresses. A client layer without one fails.
  std::string serverName;
  // Client only: the address dialed (host:port), set by the dialers. With
  // it, a context that keeps sessions resumes the session of an earlier
  // connection to the same address and name.
  std::string address;
};

// The key exchange groups a client offers, cheapest first: a TLS 1.3
// ClientHello carries a key share for the first, and a server that wants
// another asks for it in one more round trip.
inline constexpr std::string_view kClientGroups = "X25519:P-256:P-384";
// The signature schemes a client accepts from a server, ECDSA and Ed25519
// first, RSA-PSS before PKCS#1.
inline constexpr std::string_view kClientSigalgs =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512";

// The TLS 1.3 cipher suites of the router build, ChaCha20-Poly1305 first:
// MIPS cores have no AES instructions, and it seals a record 3.5 times as
// fast as AES-128-GCM there (bench/aead.cpp under qemu-mipsel -cpu 24KEc).
// Elsewhere OpenSSL's order (AES-GCM first) stays.
inline constexpr const char* kRouterTls13Suites =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";

// Sets kClientGroups and kClientSigalgs (and on MIPS kRouterTls13Suites) on
// a client context, over what the host's OpenSSL configuration gave it: a
// host whose openssl.cnf puts P-384 first would otherwise make every handshake pay for a P-384 key share. A
// name the library was built without is left out. An error only when
// nothing of a list is usable.
err::Error ChooseKeyExchange(SSL_CTX* ctx);

// A client trusting exactly the certificates in pem (every CERTIFICATE block).
err::Result<TlsConfig> TlsConfigFromPem(std::string_view pem, std::string serverName);

// The same from a PEM file.
err::Result<TlsConfig> TlsConfigFromFile(const std::string& path, std::string serverName);

// Where the host keeps its trusted roots: one bundle file and the hashed
// certificate directories, searched in this order.
struct HostRootPaths {
  std::string file;
  std::vector<std::string> dirs;
};

// The host's roots as systems lay them out: SSL_CERT_FILE and SSL_CERT_DIR
// when set; else the first readable bundle of the usual places (Debian,
// Fedora, openSUSE, Alpine, OpenWrt) and those of the usual directories that
// exist; then OpenSSL's compiled-in file and directory, which are where a
// distribution's own OpenSSL looks but not where a static build's does.
// Every fixed path is looked for under root ("" for the real file system);
// getenv reads the environment.
HostRootPaths FindHostRoots(std::string_view root,
                            const std::function<const char*(const char*)>& getenv);

// A client trusting the host's roots and, when extraPem is given, the
// certificates in it as well.
err::Result<TlsConfig> HostRootsTlsConfig(std::string serverName, std::string_view extraPem = {});
// The same with the roots where paths says.
err::Result<TlsConfig> HostRootsTlsConfigAt(const HostRootPaths& paths, std::string serverName,
                                            std::string_view extraPem = {});

// A server presenting certPem (leaf first, then intermediates) with keyPem.
err::Result<TlsConfig> ServerTlsConfigFromPem(std::string_view certPem, std::string_view keyPem);

}  // namespace orvex::conn
