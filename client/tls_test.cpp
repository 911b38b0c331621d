#include "client/tls.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

#include "client/assets/asset.h"
#include "conn/testing/fixture.h"

namespace orvex::client {
namespace {

// The common names of the certificates in the settings' root pool.
std::vector<std::string> trusted(const conn::TlsConfig& cfg) {
  std::vector<std::string> names;
  X509_STORE* store = SSL_CTX_get_cert_store(cfg.ctx->native_handle());
  // The get0 calls lend pointers that the store still owns, so nothing is freed here.
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    // A store can also hold revocation lists, for which the certificate pointer is null.
    if (!cert) continue;
    // Zeroed so that a subject without a common name yields an empty string, since the lookup then
    // leaves the buffer alone.
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    names.push_back(cn);
  }
  return names;
}

TEST(LoadTLSConfig, TrustsOnlyTheFirstCertificateOfTheEmbeddedRoot) {
  auto pem = assets::Asset(kTrustRootAsset);
  ASSERT_FALSE(pem.err);
  // The file holds two authorities.
  ASSERT_NE(pem.value.find("BEGIN CERTIFICATE"), pem.value.rfind("BEGIN CERTIFICATE"));
  const std::vector<std::string> names = {std::string(kTrustRootAsset)};
  auto cfg = LoadTLSConfig(names);
  ASSERT_FALSE(cfg.err) << cfg.err.Message();
  EXPECT_EQ(trusted(cfg.value), std::vector<std::string>{"ISRG Root X1"});
  EXPECT_EQ(SSL_CTX_get_verify_mode(cfg.value.ctx->native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
  // The groups are ours, not the host configuration's.
  conn::testing::TestCa ca("groups test ca");
  const auto offered = conn::testing::OfferedBy(cfg.value.ctx->native_handle(), ca.Server("DNS:example.test"));
  EXPECT_EQ(offered.groups, (std::vector<int>{NID_X25519, NID_X9_62_prime256v1, NID_secp384r1}));
}

TEST(LoadTLSConfig, FailsForAMissingFileNoPemOrABadCertificate) {
  conn::testing::TestCa a("first root");
  conn::testing::TestCa b("second root");
  const std::map<std::string, std::string> files = {
      {"two.crt", a.CertPem() + b.CertPem()},
      {"text.crt", "no certificate here\n"},
      {"garbage.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
  };
  AssetReader read = [&](std::string_view path) -> err::Result<std::string> {
    auto f = files.find(std::string(path));
    if (f == files.end()) return err::New("Asset " + std::string(path) + " not found");
    return f->second;
  };
  auto load = [&](std::vector<std::string> names) { return LoadTLSConfigFrom(names, read); };

  auto two = load({"two.crt"});
  ASSERT_FALSE(two.err);
  EXPECT_EQ(trusted(two.value), std::vector<std::string>{"first root"});

  // One unreadable file fails the whole load, even after an earlier file was read successfully.
  EXPECT_EQ(load({"two.crt", "missing.crt"}).err.Message(), "Asset missing.crt not found");
  EXPECT_EQ(load({"text.crt"}).err.Message(), "Bad PEM data");
  // The armour is well formed and AAAA decodes to three zero bytes, so the PEM step passes and the
  // certificate parser is what fails.
  auto garbage = load({"garbage.crt"});
  ASSERT_TRUE(garbage.err);
  EXPECT_TRUE(garbage.err.Message().starts_with("x509: ")) << garbage.err.Message();
}

TEST(ServerName, IsTheHostOfTheAddress) {
  EXPECT_EQ(serverName("tunnel.example.net:443"), "tunnel.example.net");
  EXPECT_EQ(serverName("127.0.0.1:4443"), "127.0.0.1");
  EXPECT_EQ(serverName("[::1]:443"), "::1");
}

}  // namespace
}  // namespace orvex::client
