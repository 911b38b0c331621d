#include "client/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "client/assets/asset.h"
#include "conn/sessions.h"

namespace orvex::client {

namespace {

std::string sslErrorText(std::string_view what) {
  // Takes the oldest queued error and drops the rest, so that a later failure does not report this
  // one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return text;
}

// The first certificate of the first PEM block in pem.
err::Result<X509*> firstCertificate(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return err::New(sslErrorText("x509: out of memory"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return err::New("Bad PEM data");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // d2i_X509 moves the pointer it is given, so it gets a copy and data can still be freed.
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, len);
  OPENSSL_free(data);
  if (!cert) return err::New(sslErrorText("x509: malformed certificate"));
  // The caller owns the certificate and must free it.
  return cert;
}

}  // namespace

err::Result<conn::TlsConfig> LoadTLSConfigFrom(std::span<const std::string> names, const AssetReader& read) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  ctx->set_verify_mode(boost::asio::ssl::verify_peer);
  if (err::Error e = conn::ChooseKeyExchange(ctx->native_handle())) return e;
  conn::KeepSessions(ctx->native_handle());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  for (const std::string& name : names) {
    auto pem = read(name);
    if (pem.err) return pem.err;
    auto cert = firstCertificate(pem.value);
    if (cert.err) return cert.err;
    int ok = X509_STORE_add_cert(store, cert.value);
    X509_free(cert.value);
    if (ok != 1) return err::New(sslErrorText("x509: cannot add certificate"));
  }
  return conn::TlsConfig{std::move(ctx), {}, {}};
}

err::Result<conn::TlsConfig> LoadTLSConfig(std::span<const std::string> names) {
  return LoadTLSConfigFrom(names, [](std::string_view path) { return assets::Asset(path); });
}

std::string serverName(std::string_view addr) {
  std::string_view host = addr;
  // The last colon starts the port: \"[::1]:443\" gives \"[::1]\", and then \"::1\" without the
  // brackets.
  if (std::size_t colon = addr.rfind(':'); colon != std::string_view::npos) host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace orvex::client
