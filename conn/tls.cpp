#include "conn/tls.h"

#include <openssl/ssl.h>

#include <fstream>
#include <sstream>

#include <boost/asio/buffer.hpp>

#include "lib/fmt/fmt.h"

namespace orvex::conn {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

std::shared_ptr<ssl::context> newClientContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ::SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

err::Error addRoots(ssl::context& ctx, std::string_view pem) {
  boost::system::error_code ec;
  ctx.add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
  if (ec) return fmt::Errorf(err::Kind::kTls, "tls: no usable certificate in the PEM data: %s", ec.message());
  return {};
}

}  // namespace

err::Result<TlsConfig> TlsConfigFromPem(std::string_view pem, std::string serverName) {
  auto ctx = newClientContext();
  if (err::Error e = addRoots(*ctx, pem)) return e;
  return TlsConfig{std::move(ctx), std::move(serverName)};
}

err::Result<TlsConfig> TlsConfigFromFile(const std::string& path, std::string serverName) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fmt::Errorf("open %s: cannot read the file", path);
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return fmt::Errorf("read %s: failed", path);
  auto cfg = TlsConfigFromPem(text.str(), std::move(serverName));
  if (cfg.err) return fmt::Errorf("%s: %v", path, cfg.err);
  return cfg;
}

err::Result<TlsConfig> HostRootsTlsConfig(std::string serverName, std::string_view extraPem) {
  auto ctx = newClientContext();
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return fmt::Errorf(err::Kind::kTls, "tls: cannot load the host's root certificates: %s", ec.message());
  if (!extraPem.empty()) {
    if (err::Error e = addRoots(*ctx, extraPem)) return e;
  }
  return TlsConfig{std::move(ctx), std::move(serverName)};
}

err::Result<TlsConfig> ServerTlsConfigFromPem(std::string_view certPem, std::string_view keyPem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ::SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx->use_certificate_chain(asio::buffer(certPem.data(), certPem.size()), ec);
  if (ec) return fmt::Errorf(err::Kind::kTls, "tls: bad certificate chain: %s", ec.message());
  ctx->use_private_key(asio::buffer(keyPem.data(), keyPem.size()), ssl::context::pem, ec);
  if (ec) return fmt::Errorf(err::Kind::kTls, "tls: bad private key: %s", ec.message());
  return TlsConfig{std::move(ctx), {}};
}

}  // namespace orvex::conn
