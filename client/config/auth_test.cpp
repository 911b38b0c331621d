#include "client/config/auth.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/config/global.h"
#include "log/logger.h"

namespace orvex::client::config {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

const std::string kSecret(version::kApiSecret);
const std::string kToken(version::kApiKey);

system_clock::time_point at(long long epochSeconds) {
  return system_clock::time_point(seconds(epochSeconds));
}

// ---- the signed URL ----

// MD5 digests worked out with another tool:
//   MD5("Vm0rSignK3y1&1700000300&/auth") = 66a918cf a0ccdc06 4596e269 01296258
//   MD5("other-secret&1700000300&/auth") = 2d9c2a4f 43c9015f ae0c7258 da040fe1
// and the window is the second group of eight.
TEST(GetOptUrl, SignsPathAndExpiryFiveMinutesAhead) {
  struct Case {
    std::string apiUrl, secret, want;
  } cases[] = {
      {"https://api.velmor.example.net", kSecret,
       "https://api.velmor.example.net/auth?_upt=a0ccdc061700000300"},
      {"https://127.0.0.1:8443/", kSecret, "https://127.0.0.1:8443/auth?_upt=a0ccdc061700000300"},
      // A path prefix stays in the URL; the signature covers the operation's path only.
      {"https://h.example/api/v1/", "other-secret", "https://h.example/api/v1/auth?_upt=43c9015f1700000300"},
      {"HTTPS://H.example", kSecret, "https://H.example/auth?_upt=a0ccdc061700000300"},
  };
  for (const Case& c : cases) {
    Options opts;
    opts.apiUrl = c.apiUrl;
    opts.apiSecret = c.secret;
    EXPECT_EQ(getOptUrl("/auth", opts, at(1700000000)), c.want) << c.apiUrl;
  }
}

TEST(GetOptUrl, NowGivesEightHexDigitsAndTenDigitExpiry) {
  const Options opts;
  const auto before = std::chrono::duration_cast<seconds>(system_clock::now().time_since_epoch());
  const std::string url = getOptUrl("/auth", opts);
  const auto after = std::chrono::duration_cast<seconds>(system_clock::now().time_since_epoch());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(https://api\.velmor\.example\.net/auth\?_upt=([0-9a-f]{8})([0-9]{10}))")))
      << url;
  const long long expiry = std::stoll(m[2]);
  EXPECT_GE(expiry, before.count() + 300);
  EXPECT_LE(expiry, after.count() + 300);
  // A later attempt signs a later expiry.
  EXPECT_NE(getOptUrl("/auth", opts, at(expiry - 300 + 1)), url);
}

// ---- request body ----

TEST(EncodeAuthRequest, CompactKeysInOrderAndEscapes) {
  EXPECT_EQ(encodeAuthRequest({"", "", kToken}),
            R"({"Authtoken":"","Clienttoken":"","Token":"velmor-client-token-2026"})");
  EXPECT_EQ(encodeAuthRequest({"a<b>&c", "q\"\\\n\x01", "\xE2\x80\xA8\xff\xC3\xA9"}),
            R"({"Authtoken":"a\u003cb\u003e\u0026c","Clienttoken":"q\"\\\n\u0001",)"
            R"("Token":"\u2028\ufffd)" "\xC3\xA9" R"("})");
}

// ---- reply ----

TEST(DecodeAuthRespon, KeysWithoutRegardToCase) {
  auto r = decodeAuthRespon(
      R"({"SUCCESS":true,"errorcode":7,"Msg":"m","DATA":{"serveraddr":"t.example:443",)"
      R"("INSPECTADDR":"disabled","userid":4294967295,"UserLevel":255,)"
      R"("userEXPIRE":-2147483648,"servertype":"vip","version":"2.3.4","extra":[1,{}],)"
      R"("tunnels":{"Web":{"subdomain":"w","PROTOCOLS":{"HTTP":"127.0.0.1:80"},)"
      R"("remoteport":65535,"tunnelid":4294967295,"https":true,"httpauth":"u:p","HOSTNAME":"h"},)"
      R"("gone":null}}})");
  ASSERT_FALSE(r.err) << r.err.Message();
  const AuthRespon& a = r.value;
  EXPECT_TRUE(a.success);
  EXPECT_EQ(a.errorCode, 7);
  EXPECT_EQ(a.msg, "m");
  EXPECT_EQ(a.data.ServerAddr, "t.example:443");
  EXPECT_EQ(a.data.InspectAddr, "disabled");
  EXPECT_EQ(a.data.UserId, 4294967295u);
  EXPECT_EQ(a.data.UserLevel, 255);
  EXPECT_EQ(a.data.UserExpire, -2147483647 - 1);
  EXPECT_EQ(a.data.ServerType, "vip");
  EXPECT_EQ(a.data.Version, "2.3.4");
  // Names inside maps are data, not keys of a record: they keep their case.
  TunnelConfiguration web{"w", "h", {{"HTTP", "127.0.0.1:80"}}, "u:p", 65535, 4294967295u, true};
  std::map<std::string, TunnelConfiguration> want{{"Web", web}, {"gone", {}}};
  EXPECT_EQ(a.data.Tunnels, want);
}

TEST(DecodeAuthRespon, MissingAndNullLeaveZero) {
  for (const char* body : {"{}", "null", R"({"success":true})", R"({"success":true,"data":null})",
                           R"({"success":true,"msg":null,"data":{"UserId":null,"Tunnels":null}})"}) {
    auto r = decodeAuthRespon(body);
    ASSERT_FALSE(r.err) << body << ": " << r.err.Message();
    EXPECT_EQ(r.value.errorCode, 0) << body;
    EXPECT_EQ(r.value.msg, "") << body;
    EXPECT_EQ(r.value.data.ServerAddr, "") << body;
    EXPECT_EQ(r.value.data.UserId, 0u) << body;
    EXPECT_TRUE(r.value.data.Tunnels.empty()) << body;
  }
  // A later key wins, whatever its case.
  auto r = decodeAuthRespon(R"({"success":false,"SUCCESS":true})");
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.value.success);
}

TEST(DecodeAuthRespon, ValuesThatDoNotFitAreErrors) {
  const char* bodies[] = {
      R"({"success":true,"data":{"UserExpire":2147483648}})",
      R"({"success":true,"data":{"UserExpire":-2147483649}})",
      R"({"success":true,"data":{"UserExpire":9223372036854775808}})",
      R"({"success":true,"data":{"UserId":4294967296}})",
      R"({"success":true,"data":{"UserId":-1}})",
      R"({"success":true,"data":{"UserLevel":256}})",
      R"({"success":true,"data":{"UserId":1.0}})",
      R"({"success":true,"data":{"UserId":1e3}})",
      R"({"errorCode":2147483648})",
      R"({"success":"true"})",
      R"({"success":1})",
      R"({"msg":5})",
      R"({"data":[]})",
      R"({"data":{"ServerAddr":{}}})",
      R"({"data":{"Tunnels":[]}})",
      R"({"data":{"Tunnels":{"a":{"RemotePort":65536}}}})",
      R"({"data":{"Tunnels":{"a":{"Protocols":{"http":80}}}}})",
      R"({"data":{"Tunnels":{"a":{"Https":"yes"}}}})",
      "[]",
      "\"ok\"",
      // Not JSON at all.
      R"({"success": true, "data": {)",
      "<html><body><h1>502 Bad Gateway</h1></body></html>",
      "",
      "{} {}",
      "{\"msg\":\"\xff\"}",
  };
  for (const char* body : bodies) {
    auto r = decodeAuthRespon(body);
    EXPECT_TRUE(r.err) << body;
  }
  EXPECT_EQ(decodeAuthRespon(R"({"success":true,"data":{"userExpire":2147483648}})").err.Message(),
            "json: cannot decode number 2147483648 into data.UserExpire of type int32");
}

// Members the reply's records do not have are passed over by their syntax
// alone: nested deep, numbers too large for any type, lone surrogates.
TEST(DecodeAuthRespon, UnknownMembersAreSkippedBySyntaxAlone) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += R"({"a":[)";
  deep += R"(1e99999999999,"\uDC00")";
  for (int i = 0; i < 40; ++i) deep += "]}";
  const std::string body = R"({"Ext":)" + deep + R"(,"success":true,"huge":-1e99999999999,)"
                           R"("data":{"Ext":)" + deep + R"(,"ServerAddr":"t.example:443","Tunnels":)"
                           R"({"web":{"Ext":1e99999999999,"Subdomain":"w"}}}})";
  auto r = decodeAuthRespon(body);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.value.success);
  EXPECT_EQ(r.value.data.ServerAddr, "t.example:443");
  EXPECT_EQ(r.value.data.Tunnels.at("web").Subdomain, "w");
  // A field the record has must still convert.
  EXPECT_EQ(decodeAuthRespon(R"({"success":true,"data":{"UserId":1e99999999999}})").err.Message(),
            "json: cannot decode number 1e99999999999 into data.UserId of type uint32");
  // Nesting beyond the reader's limit is a clear error, not a crash.
  EXPECT_EQ(decodeAuthRespon(R"({"Ext":)" + std::string(20000, '[')).err.Message(),
            "json: reply is not JSON: too deep (more than 10000 levels of nesting)");
}

// Of a repeated key the last one wins: in any case for a record's fields,
// exactly for a map's names; what came before does not count.
TEST(DecodeAuthRespon, RepeatedKeysTheLastWins) {
  auto r = decodeAuthRespon(R"({"data":{"UserId":"x","USERID":7,"Tunnels":{"a":{"RemotePort":65536},)"
                            R"("A":{"RemotePort":1},"a":{"RemotePort":2}}},"success":true})");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value.data.UserId, 7u);
  ASSERT_EQ(r.value.data.Tunnels.size(), 2u);
  EXPECT_EQ(r.value.data.Tunnels.at("a").RemotePort, 2);
  EXPECT_EQ(r.value.data.Tunnels.at("A").RemotePort, 1);
}

TEST(AuthRefusal, TextNamesSiteCodeAndMessage) {
  AuthRespon reply;
  reply.errorCode = 1004;
  reply.msg = "invalid authtoken or clienttoken";
  EXPECT_EQ(authRefusal(reply).Message(),
            "认证错误 请登录 https://velmor.example.net/ 查看相关信息 : errorCode :1004 "
            "Msg:invalid authtoken or clienttoken \n");
  EXPECT_EQ(authRefusal(AuthRespon{}).Message(),
            "认证错误 请登录 https://velmor.example.net/ 查看相关信息 : errorCode :0 Msg: \n");
}

// ---- the retry loop ----

AuthRespon accepted() {
  AuthRespon r;
  r.success = true;
  r.data.ServerAddr = "t.example:4443";
  r.data.InspectAddr = "127.0.0.1:4041";
  r.data.UserId = 42;
  r.data.UserLevel = 3;
  r.data.UserExpire = -5;
  r.data.ServerType = "vip";
  r.data.Version = "9.9";
  r.data.Tunnels["web"] = TunnelConfiguration{"web", "", {{"http", "127.0.0.1:80"}}, "", 0, 1, false};
  return r;
}

TEST(AuthRun, RetriesWithGrowingWaitsUntilAReply) {
  int calls = 0;
  std::vector<long long> waits;
  fmt::StringWriter out;
  AuthHooks hooks;
  hooks.out = &out;
  hooks.sleep = [&](seconds s) { waits.push_back(s.count()); };
  hooks.attempt = [&](const Configuration& c, const Options&) -> err::Result<AuthRespon> {
    EXPECT_EQ(c.AuthToken, "tok");
    if (++calls <= 7) return err::New("internal error: refused");
    return accepted();
  };
  Configuration config;
  config.AuthToken = "tok";
  config.HttpProxy = "http://proxy:3128";
  SetServerVersion("");
  EXPECT_FALSE(AuthRun(config, Options{}, hooks));

  EXPECT_EQ(calls, 8);
  EXPECT_EQ(waits, (std::vector<long long>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(out.Text(),
            "连接认证服务器错误 1 秒后重试...\n"
            "连接认证服务器错误 2 秒后重试...\n"
            "连接认证服务器错误 4 秒后重试...\n"
            "连接认证服务器错误 8 秒后重试...\n"
            "连接认证服务器错误 16 秒后重试...\n"
            "连接认证服务器错误 30 秒后重试...\n"
            "连接认证服务器错误 30 秒后重试...\n");

  Configuration want;
  want.AuthToken = "tok";
  want.HttpProxy = "http://proxy:3128";
  want.ServerAddr = "t.example:4443";
  want.InspectAddr = "127.0.0.1:4041";
  want.UserId = 42;
  want.UserLevel = 3;
  want.UserExpire = -5;
  want.ServerType = "vip";
  want.Tunnels = accepted().data.Tunnels;
  EXPECT_EQ(config, want);
  EXPECT_EQ(ServerVersion(), "9.9");
}

TEST(AuthRun, RefusalEndsWithoutWaiting) {
  fmt::StringWriter out;
  AuthHooks hooks;
  hooks.out = &out;
  hooks.sleep = [](seconds) { ADD_FAILURE() << "slept after a reply"; };
  hooks.attempt = [](const Configuration&, const Options&) -> err::Result<AuthRespon> {
    AuthRespon r = accepted();
    r.success = false;
    r.errorCode = 1003;
    r.msg = "unknown client";
    return r;
  };
  SetServerVersion("");
  Configuration config;
  err::Error e = AuthRun(config, Options{}, hooks);
  EXPECT_EQ(e.Message(),
            "认证错误 请登录 https://velmor.example.net/ 查看相关信息 : errorCode :1003 "
            "Msg:unknown client \n");
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(config, Configuration{});
  EXPECT_EQ(ServerVersion(), "");
}

// ---- one attempt over the network ----

struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

// A self-signed server certificate valid for 127.0.0.1 only, in dir/cert.pem
// with its key in dir/key.pem.
void makeCertificate(const std::string& dir) {
  std::unique_ptr<EVP_PKEY, Freer> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(key);
  std::unique_ptr<X509, Freer> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("auth test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  FILE* f = std::fopen((dir + "/cert.pem").c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, cert.get());
  std::fclose(f);
  f = std::fopen((dir + "/key.pem").c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// One connection on a free port of 127.0.0.1, served on a thread with plain
// blocking calls: optionally a proxy's CONNECT first, then TLS, one request
// read up to its Content-Length, and the canned reply.
class FakeApi {
 public:
  FakeApi(const std::string& dir, std::string reply, std::string proxyReply = "")
      : reply_(std::move(reply)), proxyReply_(std::move(proxyReply)) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_.get(), (dir + "/cert.pem").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_.get(), (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM), 1);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeApi() {
    ::shutdown(listen_, SHUT_RDWR);  // wakes accept when no client came
    thread_.join();
    ::close(listen_);
  }

  int Port() const { return port_; }
  // What arrived; read after the attempt has returned.
  const std::string& ConnectHead() const { return connectHead_; }
  const std::string& Request() const { return request_; }

 private:
  static std::string readHead(auto&& readSome) {
    std::string in;
    char c;
    while (in.find("\r\n\r\n") == std::string::npos && readSome(&c) == 1) in += c;
    return in;
  }

  void serve() {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!proxyReply_.empty()) {
      connectHead_ = readHead([&](char* c) { return ::read(fd, c, 1); });
      (void)!::write(fd, proxyReply_.data(), proxyReply_.size());
      if (!proxyReply_.starts_with("HTTP/1.1 200")) return (void)::close(fd);
    }
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      request_ = readHead([&](char* c) { return SSL_read(ssl, c, 1); });
      std::smatch m;
      std::size_t length = 0;
      if (std::regex_search(request_, m, std::regex("Content-Length: (\\d+)"))) length = std::stoul(m[1]);
      std::string body(length, '\0');
      std::size_t got = 0;
      while (got < length) {
        int n = SSL_read(ssl, body.data() + got, static_cast<int>(length - got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      request_ += body.substr(0, got);
      SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  std::unique_ptr<SSL_CTX, Freer> ctx_;
  std::string reply_, proxyReply_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string connectHead_, request_;
};

std::string httpReply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class NetAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "authtest.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    makeCertificate(dir_);
    opts_.caFile = dir_ + "/cert.pem";
    log_ = ::open((dir_ + "/log").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log_, 0);
    log::ResetForTest();
    log::SetOutputsForTest(log_, log_);
    log::LogTo("stdout", "DEBUG");
  }
  void TearDown() override {
    log::ResetForTest();
    ::close(log_);
    std::remove((dir_ + "/log").c_str());
    std::remove((dir_ + "/cert.pem").c_str());
    std::remove((dir_ + "/key.pem").c_str());
    ::rmdir(dir_.c_str());
  }

  std::string Log() {
    log::FlushForTest();
    std::ifstream f(dir_ + "/log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::string dir_;
  int log_ = -1;
  Options opts_;
};

TEST_F(NetAuthTest, PostsSignedRequestAndDecodesWhateverTheStatus) {
  FakeApi api(dir_, httpReply("403 Forbidden", R"({"success":true,"data":{"UserId":9}})"));
  opts_.apiUrl = "https://127.0.0.1:" + std::to_string(api.Port());
  Configuration config;
  config.AuthToken = "acct";
  const long long t0 = system_clock::to_time_t(system_clock::now());
  auto r = netAuth(config, opts_);
  const long long t1 = system_clock::to_time_t(system_clock::now());
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.value.success);
  EXPECT_EQ(r.value.data.UserId, 9u);

  std::smatch m;
  const std::string& req = api.Request();
  ASSERT_TRUE(std::regex_search(req, m, std::regex(R"(^POST /auth\?_upt=[0-9a-f]{8}([0-9]{10}) HTTP/1\.1\r\n)")))
      << req;
  EXPECT_GE(std::stoll(m[1]), t0 + 300);
  EXPECT_LE(std::stoll(m[1]), t1 + 300);
  const std::string body = R"({"Authtoken":"acct","Clienttoken":"","Token":"velmor-client-token-2026"})";
  for (const std::string& header :
       {"\r\nHost: 127.0.0.1:" + std::to_string(api.Port()) + "\r\n",
        std::string("\r\nUser-Agent: Velmor Client\r\n"),
        std::string("\r\nContent-Type: application/json; charset=utf-8\r\n"),
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"}) {
    EXPECT_NE(req.find(header), std::string::npos) << header << " in " << req;
  }
  EXPECT_TRUE(req.ends_with("\r\n\r\n" + body)) << req;
  EXPECT_EQ(Log(), "");
}

TEST_F(NetAuthTest, ReplyThatIsNotJsonFailsTheAttempt) {
  FakeApi api(dir_, httpReply("502 Bad Gateway", "<html>502</html>"));
  opts_.apiUrl = "https://127.0.0.1:" + std::to_string(api.Port());
  auto r = netAuth(Configuration{}, opts_);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Message().starts_with("internal error: json: reply is not JSON")) << r.err.Message();
}

TEST_F(NetAuthTest, CertificateIsCheckedAgainstRootsAndHostName) {
  struct Case {
    std::string host;
    bool trustCa;
  } cases[] = {{"localhost", true}, {"127.0.0.1", false}};
  for (const Case& c : cases) {
    FakeApi api(dir_, httpReply("200 OK", R"({"success":true})"));
    opts_.apiUrl = "https://" + c.host + ":" + std::to_string(api.Port());
    Options opts = opts_;
    if (!c.trustCa) opts.caFile.clear();
    auto r = netAuth(Configuration{}, opts);
    ASSERT_TRUE(r.err) << c.host;
    EXPECT_NE(r.err.Message().find("certificate verify failed"), std::string::npos) << r.err.Message();
    EXPECT_EQ(api.Request(), "") << c.host;
  }
}

TEST_F(NetAuthTest, GoesThroughTheConfiguredProxy) {
  FakeApi proxy(dir_, httpReply("200 OK", R"({"success":false,"errorCode":3})"),
                "HTTP/1.1 200 Connection established\r\n\r\n");
  // Nothing listens at the API's own address: only the proxy can answer.
  opts_.apiUrl = "https://127.0.0.1:9/";
  Configuration config;
  config.HttpProxy = "http://u:p%40ss@127.0.0.1:" + std::to_string(proxy.Port());
  auto r = netAuth(config, opts_);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value.errorCode, 3);
  EXPECT_EQ(proxy.ConnectHead(),
            "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n"
            "User-Agent: Mozilla/5.0 (compatible; orvex)\r\n"
            "Proxy-Authorization: Basic dTpwJTQwc3M=\r\n\r\n");
  EXPECT_TRUE(proxy.Request().starts_with("POST /auth?_upt=")) << proxy.Request();
}

TEST_F(NetAuthTest, ProxyRefusalFailsTheAttempt) {
  FakeApi proxy(dir_, "", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  opts_.apiUrl = "https://127.0.0.1:9";
  Configuration config;
  config.HttpProxy = "http://127.0.0.1:" + std::to_string(proxy.Port());
  auto r = netAuth(config, opts_);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Message().find("Non-200 response from proxy server: 407 Proxy Authentication Required"),
            std::string::npos)
      << r.err.Message();
  EXPECT_TRUE(proxy.ConnectHead().starts_with("CONNECT 127.0.0.1:9 HTTP/1.1\r\n"));
}

// The wrapper: whatever fails is logged once without prefix and returned.
TEST_F(NetAuthTest, FailureIsLoggedAndReturnedAsInternalError) {
  opts_.caFile = dir_ + "/missing.pem";
  auto r = netAuth(Configuration{}, opts_);
  ASSERT_TRUE(r.err);
  const std::string what = "ca_file " + opts_.caFile + ": ";
  EXPECT_TRUE(r.err.Message().starts_with("internal error: " + what)) << r.err.Message();
  const std::string log = Log();
  EXPECT_NE(log.find("] 认证服务器错误:" + what), std::string::npos) << log;
  EXPECT_EQ(log.find("internal error"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvex::client::config
