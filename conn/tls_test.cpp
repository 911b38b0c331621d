#include "conn/tls.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/conn.h"
#include "conn/testing/fixture.h"
#include "lib/chan/spawn.h"

namespace orvex::conn {
namespace {

namespace asio = boost::asio;
using testing::Listener;
using testing::RunTask;
using testing::SpawnEchoServer;
using testing::TestCa;

// Returns the write's result if that failed and the read's otherwise, so a caller checks one
// error. The text is only a view and got a reference, so both must outlive the await.
asio::awaitable<IoResult> roundTrip(Conn& c, std::string_view text, std::string& got) {
  IoResult w = co_await c.Write(text);
  if (w.err) co_return w;
  co_return co_await testing::ReadFull(c, got, text.size());
}

// Copies one direction until it ends, then closes both.
asio::awaitable<void> pump(Conn& from, Conn& to) {
  std::array<char, 4096> buf;
  for (;;) {
    IoResult r = co_await from.Read(buf);
    if (r.n > 0) {
      IoResult w = co_await to.Write(std::span<const char>(buf.data(), r.n));
      if (w.err) break;
    }
    if (r.err) break;
  }
  from.Close();
  to.Close();
}

// Terminates TLS from the client and relays the plain bytes to backend, as
// an https proxy does after CONNECT.
void spawnTlsRelay(Listener& l, TlsConfig tls, std::string backend) {
  // The lambda captures nothing: a coroutine reaches captures through the closure object, which is
  // gone after this statement, while parameters live in its own frame. The listener is passed by
  // reference and must outlive the accept.
  chan::Spawn(l.Executor(), [](Listener& l, TlsConfig tls, std::string backend) -> asio::awaitable<void> {
    std::shared_ptr<Conn> in = co_await l.Accept();
    EXPECT_FALSE(in->ServTls(tls));
    // Dialed without TLS settings: what the outer layer decrypts goes on as it is, so an inner TLS
    // session passes through unread.
    auto out = co_await Dial(backend, "prv", std::nullopt);
    if (out.err) {
      ADD_FAILURE() << out.err.Message();
      co_return;
    }
    std::shared_ptr<Conn> o = std::move(out.value);
    auto ex = co_await asio::this_coro::executor;
    chan::Spawn(ex, [](std::shared_ptr<Conn> a, std::shared_ptr<Conn> b) -> asio::awaitable<void> {
      co_await pump(*a, *b);
    }(in, o));
    co_await pump(*o, *in);
  }(l, std::move(tls), std::move(backend)));
}

// The TLS 1.3 suite of the last handshake a server finished.
std::string finishedSuite;
void noteSuite(const SSL* ssl, int where, int) {
  if (where & SSL_CB_HANDSHAKE_DONE) finishedSuite = ::SSL_get_cipher_name(ssl);
}

// A server that follows the client's order (OpenSSL's default) takes the
// client's first suite: ChaCha20-Poly1305 on the router's MIPS cores, which
// lack AES instructions; AES-GCM elsewhere.
TEST(Tls, TheClientsFirstTls13SuiteSuitsItsCpu) {
  TestCa ca("tls test ca");
  const TlsConfig server = ca.Server("IP:127.0.0.1");
  ::SSL_CTX_set_info_callback(server.ctx->native_handle(), noteSuite);
  finishedSuite.clear();
  RunTask([&]() -> asio::awaitable<void> {
    Listener l(co_await asio::this_coro::executor);
    SpawnEchoServer(l, server);
    auto r = co_await Dial(l.Address(), "ctl", ca.Client("127.0.0.1"));
    if (r.err) {
      ADD_FAILURE() << r.err.Message();
      co_return;
    }
    std::string got;
    IoResult io = co_await roundTrip(*r.value, "secret", got);
    EXPECT_FALSE(io.err) << io.err.Message();
    r.value->Close();
  });
  ::SSL_CTX_set_info_callback(server.ctx->native_handle(), nullptr);
#if defined(__mips__)
  EXPECT_EQ(finishedSuite, "TLS_CHACHA20_POLY1305_SHA256");
#else
  EXPECT_EQ(finishedSuite, "TLS_AES_256_GCM_SHA384");
#endif
}

TEST(Tls, VerifiesTheServerByNameOrAddress) {
  TestCa ca("tls test ca");
  const TlsConfig server = ca.Server("DNS:localhost,IP:127.0.0.1");
  for (const std::string name : {"localhost", "127.0.0.1"}) {
    RunTask([&]() -> asio::awaitable<void> {
      Listener l(co_await asio::this_coro::executor);
      SpawnEchoServer(l, server);
      auto r = co_await Dial(l.Address(), "ctl", ca.Client(name));
      if (r.err) {
        ADD_FAILURE() << r.err.Message();
        co_return;
      }
      std::string got;
      IoResult io = co_await roundTrip(*r.value, "secret", got);
      EXPECT_FALSE(io.err) << name << ": " << io.err.Message();
      EXPECT_EQ(got, "secret");
      r.value->Close();
    });
  }
}

TEST(Tls, AFailedHandshakeIsTheFirstOperationsError) {
  TestCa ca("tls test ca");
  TestCa other("someone else");
  const TlsConfig server = ca.Server("DNS:localhost");
  struct Case {
    const char* what;
    TlsConfig client;
    bool writeFirst;
    std::string want;
  };
  const Case cases[] = {
      {"wrong name", ca.Client("wrong.example"), true,
       "tls: failed to verify certificate: hostname mismatch"},
      {"wrong address", ca.Client("127.0.0.2"), false,
       "tls: failed to verify certificate: IP address mismatch"},
      {"unknown authority", other.Client("localhost"), false,
       "tls: failed to verify certificate: self-signed certificate in certificate chain"},
  };
  for (const Case& c : cases) {
    RunTask([&]() -> asio::awaitable<void> {
      Listener l(co_await asio::this_coro::executor);
      SpawnEchoServer(l, server);
      auto r = co_await Dial(l.Address(), "ctl", c.client);
      // The dial itself succeeds: nothing has been said yet.
      if (r.err) {
        ADD_FAILURE() << c.what << ": " << r.err.Message();
        co_return;
      }
      Conn& conn = *r.value;
      std::array<char, 8> buf;
      // (No co_await inside ?: here: GCC 12 destroys its temporaries twice.)
      IoResult first, second;
      if (c.writeFirst) {
        first = co_await conn.Write(std::string_view("x"));
        second = co_await conn.Read(buf);
      } else {
        first = co_await conn.Read(buf);
        second = co_await conn.Write(std::string_view("x"));
      }
      EXPECT_EQ(first.err.Message(), c.want) << c.what;
      // A bad certificate must not look like an ordinary close, or a caller that ignores closed
      // connections would miss the reason.
      EXPECT_FALSE(IsClosedError(first.err));
      // The connection keeps that answer.
      EXPECT_EQ(second.err, first.err) << c.what;
      conn.Close();
    });
  }
}

// No server is spawned here, so both messages come from the client's own checks. A missing name
// fails the dial and leaves no connection; a missing context is reported by StartTLS on a working
// plain one.
TEST(Tls, SettingsWithoutContextOrNameAreRefused) {
  TestCa ca("tls test ca");
  RunTask([&]() -> asio::awaitable<void> {
    Listener l(co_await asio::this_coro::executor);
    auto r = co_await Dial(l.Address(), "ctl", ca.Client(""));
    EXPECT_FALSE(r.value);
    EXPECT_EQ(r.err.Message(), "tls: no server name to check the server's certificate against");
    auto plain = co_await Dial(l.Address(), "ctl", std::nullopt);
    EXPECT_EQ(plain.value->StartTLS(TlsConfig{}).Message(), "tls: no TLS context in the settings");
  });
}

TEST(Tls, TlsOverTlsThroughATerminatingRelay) {
  TestCa ca("tls test ca");
  const TlsConfig relayCert = ca.Server("DNS:relay.test");
  const TlsConfig backendCert = ca.Server("DNS:backend.test");
  // Inside the relay's TLS the client must meet the backend, not the relay.
  for (const std::string inner : {"backend.test", "relay.test"}) {
    RunTask([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Listener backend(ex);
      Listener relay(ex);
      SpawnEchoServer(backend, backendCert);
      spawnTlsRelay(relay, relayCert, backend.Address());
      auto r = co_await Dial(relay.Address(), "pxy", ca.Client("relay.test"));
      if (r.err) {
        ADD_FAILURE() << r.err.Message();
        co_return;
      }
      Conn& c = *r.value;
      // Both layers before any byte: the handshakes run bottom up.
      EXPECT_FALSE(c.StartTLS(ca.Client(inner)));
      std::string got;
      IoResult io = co_await roundTrip(c, "through two layers", got);
      if (inner == "backend.test") {
        EXPECT_FALSE(io.err) << io.err.Message();
        EXPECT_EQ(got, "through two layers");
        // A TLS record holds at most 16384 bytes of data, so 50000 bytes cross at least four
        // records and many of the relay's 4096-byte reads. The temporary string lives until the
        // whole co_await expression ends, so the view into it holds.
        io = co_await roundTrip(c, std::string(50000, 'z'), got);
        EXPECT_FALSE(io.err) << io.err.Message();
        EXPECT_EQ(got.size(), 18u + 50000u);
      } else {
        // The inner handshake reaches the backend, whose certificate names only backend.test, so
        // relay.test fails although the relay in between could prove it.
        EXPECT_EQ(io.err.Message(), "tls: failed to verify certificate: hostname mismatch");
      }
      c.Close();
    });
  }
}

// A TLS server of plain OpenSSL on blocking sockets that takes one
// connection and reads it to its end, telling a close_notify apart from a
// stream that just stopped.
class StrictPeer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname reads back. The socket listens
  // before the thread starts, so a client dialing early waits in the backlog. Only the raw context
  // pointer is kept, so the settings' context must outlive this object.
  explicit StrictPeer(const TlsConfig& tls) : ctx_(tls.ctx->native_handle()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StrictPeer() {
    // Wait may have joined already, and a second join would throw; destroying a thread that is
    // still joinable would end the process.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // After the connection ended: the bytes read and whether it ended with a
  // close_notify.
  void Wait() { thread_.join(); }
  // Atomic because the test's loop polls it while the thread runs. The plain fields below may be
  // read only after Wait, whose join makes the thread's writes visible.
  std::atomic<bool> done{false};
  std::size_t received = 0;
  bool closeNotify = false;
  std::string end;

 private:
  void serve() {
    // OpenSSL writes with write(2): a ticket or an alert sent after the
    // client has gone must fail with EPIPE here, not kill the test binary.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
      done = true;
      return;
    }
    timeval limit{30, 0};  // a broken client fails the test instead of hanging it
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = ::SSL_new(ctx_);
    ::SSL_set_fd(ssl, c);
    // No session tickets: the client never reads after its handshake, and a
    // ticket it left unread (over the relay it comes late, on its own) makes
    // its close a reset, which throws away bytes the relay has not read yet.
    ::SSL_set_num_tickets(ssl, 0);
    if (::SSL_accept(ssl) == 1) {
      std::array<char, 16384> buf;
      for (;;) {
        int r = ::SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (r > 0) {
          received += static_cast<std::size_t>(r);
          continue;
        }
        int e = ::SSL_get_error(ssl, r);
        closeNotify = e == SSL_ERROR_ZERO_RETURN;
        unsigned long code = ::ERR_peek_error();
        end = code ? ::ERR_reason_error_string(code) : std::to_string(e);
        break;
      }
    }
    ::ERR_clear_error();
    ::SSL_free(ssl);
    ::close(c);
    done = true;
  }

  SSL_CTX* ctx_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

// Runs the same check directly and through the relay. In the second pass the close_notify the peer
// must see belongs to the inner layer, so it has to travel as data inside the outer one before
// that shuts. A close that dropped queued bytes would show as a count below 3 << 20, that is
// 3145728.
TEST(Tls, CloseSendsCloseNotifyAfterEverythingWritten) {
  TestCa ca("tls test ca");
  const TlsConfig relayCert = ca.Server("DNS:relay.test");
  const TlsConfig peerCert = ca.Server("DNS:peer.test");
  // Written just before the close: more than the socket buffers take at
  // once, so the last of it is still on its way when Close runs.
  const std::string data(3 << 20, 'q');
  for (const bool overRelay : {false, true}) {
    StrictPeer peer(peerCert);
    RunTask([&]() -> asio::awaitable<void> {
      Listener relay(co_await asio::this_coro::executor);
      err::Result<std::unique_ptr<Conn>> r;
      if (overRelay) {
        spawnTlsRelay(relay, relayCert, peer.Address());
        r = co_await Dial(relay.Address(), "pxy", ca.Client("relay.test"));
        if (!r.err) EXPECT_FALSE(r.value->StartTLS(ca.Client("peer.test")));
      } else {
        r = co_await Dial(peer.Address(), "pxy", ca.Client("peer.test"));
      }
      if (r.err) {
        ADD_FAILURE() << r.err.Message();
        co_return;
      }
      IoResult w = co_await r.value->Write(data);
      EXPECT_FALSE(w.err) << w.err.Message();
      EXPECT_EQ(w.n, data.size());
      EXPECT_FALSE(r.value->Close());
      // The relay's pumps run on this loop until the peer has all of it.
      asio::steady_timer tick(co_await asio::this_coro::executor);
      // Waiting by timer keeps the loop turning. Joining the thread here would block the loop that
      // still has to relay the rest.
      while (!peer.done) {
        tick.expires_after(std::chrono::milliseconds(5));
        co_await tick.async_wait(asio::use_awaitable);
      }
    });
    peer.Wait();
    EXPECT_EQ(peer.received, data.size()) << "over relay " << overRelay;
    EXPECT_TRUE(peer.closeNotify) << "over relay " << overRelay << ": " << peer.end;
  }
}

// The name the host's certificate directory keeps a root under.
std::string hashedName(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  char name[16];
  // OpenSSL looks in a hashed directory for eight hex digits of the subject hash and a counter
  // from 0, so hash 0x1a2b3c is stored as 001a2b3c.0: 10 characters and the terminator, within the
  // 16.
  std::snprintf(name, sizeof name, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, nullptr));
  X509_free(cert);
  return name;
}

// Sets an environment variable for a scope (none: unset), then puts back
// what was there.
class scopedEnv {
 public:
  // The old value is copied because the pointer from getenv may not survive the change below.
  // Unset differs from empty: addHostRoots falls back to OpenSSL's default path only when the
  // variable is missing.
  scopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~scopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Tls, HostRootsFromTheHashedDirectoryOrTheBundle) {
  TestCa ca("host root ca");
  TestCa other("another host root");
  const TlsConfig server = ca.Server("DNS:localhost");
  namespace fs = std::filesystem;
  // Per process: other runs of this test (other checkouts) share the directory.
  const fs::path base = fs::path(::testing::TempDir()) / ("conn_host_roots." + std::to_string(::getpid()));
  fs::remove_all(base);
  // A directory per layout: the server's root or another one, under its
  // hashed name or a plain one, and a bundle holding the server's root
  // after another.
  auto dirWith = [&](const std::string& dir, const TestCa& root, bool hashed) {
    fs::create_directories(base / dir);
    std::ofstream(base / dir / (hashed ? hashedName(root.CertPem()) : "root.pem")) << root.CertPem();
    return (base / dir).string();
  };
  const std::string bundle = (base / "bundle.pem").string();
  fs::create_directories(base);
  std::ofstream(bundle) << other.CertPem() << ca.CertPem();
  // The server's root, then a block that is not a certificate: the bundle
  // does not parse, so it gives no roots.
  const std::string broken = (base / "broken.pem").string();
  std::ofstream(broken) << ca.CertPem() << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string untrusted = "tls: failed to verify certificate: self-signed certificate in certificate chain";
  struct Case {
    const char* what;
    std::string dir;
    std::optional<std::string> file;
    std::string want;  // the handshake's error, empty when it succeeds
  };
  const Case cases[] = {
      {"root in the hashed directory", dirWith("hashed", ca, true), std::nullopt, ""},
      {"another root in the hashed directory", dirWith("other", other, true), std::nullopt, untrusted},
      {"hashed directory and the bundle named", dirWith("other2", other, true), bundle, ""},
      {"no hashed roots: the bundle named", dirWith("plain", ca, false), bundle, ""},
      {"no hashed roots, the bundle without it", dirWith("plain2", ca, false),
       (base / "missing.pem").string(), untrusted},
      {"a bundle that does not parse", dirWith("plain3", ca, false), broken, untrusted},
  };
  for (const Case& c : cases) {
    scopedEnv dir(X509_get_default_cert_dir_env(), c.dir);
    scopedEnv file(X509_get_default_cert_file_env(), c.file);
    auto tls = HostRootsTlsConfig("localhost");
    ASSERT_FALSE(tls.err) << c.what << ": " << tls.err.Message();
    RunTask([&]() -> asio::awaitable<void> {
      Listener l(co_await asio::this_coro::executor);
      SpawnEchoServer(l, server);
      auto r = co_await Dial(l.Address(), "ctl", tls.value);
      if (r.err) {
        ADD_FAILURE() << c.what << ": " << r.err.Message();
        co_return;
      }
      std::string got;
      IoResult io = co_await roundTrip(*r.value, "hi", got);
      EXPECT_EQ(io.err.Message(), c.want) << c.what;
      if (c.want.empty()) {
        EXPECT_EQ(got, "hi") << c.what;
      }
      r.value->Close();
    });
  }
  fs::remove_all(base);
}

// Which roots are found on each file-system layout: the table writes each
// layout under a directory of its own, so it needs neither root nor the
// machine's /etc.
TEST(Tls, HostRootsWhereSystemsKeepThem) {
  namespace fs = std::filesystem;
  // Of this process alone: the tests of other builds may run beside it.
  const fs::path base = fs::path(::testing::TempDir()) / ("conn_root_layouts." + std::to_string(::getpid()));
  fs::remove_all(base);
  const std::string builtInFile = X509_get_default_cert_file();
  const std::string builtInDir = X509_get_default_cert_dir();
  const std::string debian = "/etc/ssl/certs/ca-certificates.crt";
  const std::string alpine = "/etc/ssl/cert.pem";
  struct Case {
    const char* what;
    std::vector<std::string> files;    // bundles written
    std::vector<std::string> dirs;     // directories made
    std::vector<std::string> noRead;   // bundles written without read permission
    std::map<std::string, std::string> env;
    std::string file;                  // the bundle found, under the layout's root; "@" a path as is
    std::vector<std::string> wantDirs; // under the layout's root
  };
  const bool root = ::geteuid() == 0;  // root reads a file without read permission
  std::vector<Case> cases = {
      {"Debian, Ubuntu, Arch, OpenWrt", {debian}, {}, {}, {}, debian, {"/etc/ssl/certs", builtInDir}},
      {"Fedora, RHEL", {"/etc/pki/tls/certs/ca-bundle.crt"}, {}, {}, {}, "/etc/pki/tls/certs/ca-bundle.crt",
       {"/etc/pki/tls/certs", builtInDir}},
      {"openSUSE", {"/etc/ssl/ca-bundle.pem"}, {}, {}, {}, "/etc/ssl/ca-bundle.pem", {builtInDir}},
      {"pki cacert.pem", {"/etc/pki/tls/cacert.pem"}, {}, {}, {}, "/etc/pki/tls/cacert.pem", {builtInDir}},
      {"CentOS extracted", {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}, {}, {}, {},
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", {builtInDir}},
      {"Alpine", {alpine}, {}, {}, {}, alpine, {builtInDir}},
      {"OpenWrt's ca-bundle: both, the first wins", {alpine, debian}, {}, {}, {}, debian,
       {"/etc/ssl/certs", builtInDir}},
      {"nothing: OpenSSL's own places", {}, {}, {}, {}, builtInFile, {builtInDir}},
      {"directories only", {}, {"/etc/ssl/certs", "/etc/pki/tls/certs"}, {}, {}, builtInFile,
       {"/etc/ssl/certs", "/etc/pki/tls/certs", builtInDir}},
      {"a directory where the first bundle would be", {alpine}, {debian}, {}, {}, alpine,
       {"/etc/ssl/certs", builtInDir}},
      {"an unreadable bundle", {alpine}, {}, {debian}, {}, root ? debian : alpine,
       {"/etc/ssl/certs", builtInDir}},
      {"the environment first", {debian}, {}, {},
       {{"SSL_CERT_FILE", "/somewhere/roots.pem"}, {"SSL_CERT_DIR", "/somewhere/certs:/other"}},
       "@/somewhere/roots.pem", {"@/somewhere/certs:/other"}},
      {"an empty variable counts as unset", {debian}, {}, {}, {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
       debian, {"/etc/ssl/certs", builtInDir}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path layout = base / std::to_string(++n);
    fs::create_directories(layout);
    for (const std::string& f : c.files) {
      fs::create_directories((layout / f.substr(1)).parent_path());
      std::ofstream(layout / f.substr(1)) << "roots\n";
    }
    for (const std::string& d : c.dirs) fs::create_directories(layout / d.substr(1));
    for (const std::string& f : c.noRead) {
      fs::create_directories((layout / f.substr(1)).parent_path());
      std::ofstream(layout / f.substr(1)) << "roots\n";
      fs::permissions(layout / f.substr(1), fs::perms::none);
    }
    auto under = [&](const std::string& p) { return p.starts_with('@') ? p.substr(1) : layout.string() + p; };
    std::vector<std::string> wantDirs;
    for (const std::string& d : c.wantDirs) {
      if (std::find(wantDirs.begin(), wantDirs.end(), under(d)) == wantDirs.end()) wantDirs.push_back(under(d));
    }
    const HostRootPaths got = FindHostRoots(layout.string(), [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.file, under(c.file)) << c.what;
    EXPECT_EQ(got.dirs, wantDirs) << c.what;
  }
  fs::remove_all(base);
}

// OpenWrt's layout with no SSL_CERT_* variables: the roots of ca-bundle
// verify the peer; without them nothing does.
TEST(Tls, HostRootsOnOpenWrtsLayoutVerifyThePeer) {
  namespace fs = std::filesystem;
  TestCa ca("router root ca");
  const TlsConfig server = ca.Server("DNS:localhost");
  const fs::path base = fs::path(::testing::TempDir()) / ("conn_openwrt_roots." + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "openwrt/etc/ssl/certs");
  std::ofstream(base / "openwrt/etc/ssl/certs/ca-certificates.crt") << ca.CertPem();
  fs::create_symlink("certs/ca-certificates.crt", base / "openwrt/etc/ssl/cert.pem");
  fs::create_directories(base / "empty");
  auto noEnv = [](const char*) -> const char* { return nullptr; };
  for (const auto& [layout, want] : {std::pair<std::string, std::string>{"openwrt", ""},
                                     {"empty", "tls: failed to verify certificate: self-signed certificate in "
                                               "certificate chain"}}) {
    auto tls = HostRootsTlsConfigAt(FindHostRoots((base / layout).string(), noEnv), "localhost");
    ASSERT_FALSE(tls.err) << tls.err.Message();
    RunTask([&]() -> asio::awaitable<void> {
      Listener l(co_await asio::this_coro::executor);
      SpawnEchoServer(l, server);
      auto r = co_await Dial(l.Address(), "ctl", tls.value);
      if (r.err) {
        ADD_FAILURE() << layout << ": " << r.err.Message();
        co_return;
      }
      std::string got;
      IoResult io = co_await roundTrip(*r.value, "hi", got);
      EXPECT_EQ(io.err.Message(), want) << layout;
      r.value->Close();
    });
  }
  fs::remove_all(base);
}

// Whether each handshake the server finished resumed a session, in order.
std::vector<bool>& resumed() {
  // Global because the info callback is a bare function pointer with no parameter for the test's
  // own data.
  static std::vector<bool> seen;
  return seen;
}

void noteHandshake(const SSL* ssl, int where, int) {
  // The callback also runs for other steps, so only the bit for a finished handshake counts. One
  // the client breaks off over the certificate leaves no entry.
  if (where & SSL_CB_HANDSHAKE_DONE) resumed().push_back(::SSL_session_reused(ssl) == 1);
}

TEST(Tls, LaterConnectionsResumeOnlyTheSessionVerifiedForTheirNameAndAddress) {
  TestCa ca("tls test ca");
  const TlsConfig server = ca.Server("DNS:localhost,IP:127.0.0.1");
  ::SSL_CTX_set_info_callback(server.ctx->native_handle(), noteHandshake);
  struct Dial {
    TlsConfig client;
    bool otherListener;
    std::string wantErr;  // empty: the round trip works
  };
  struct Case {
    const char* what;
    std::vector<Dial> dials;
    std::vector<bool> wantResumed;  // per handshake the server finished
  };
  const std::string mismatch = "tls: failed to verify certificate: hostname mismatch";
  // A context of its own for each case: a later case's listener may get a
  // port an earlier one had, and would find that case's session kept.
  constexpr std::size_t kCases = 6;
  for (std::size_t i = 0; i < kCases; ++i) {
    const TlsConfig shared = ca.Client("localhost");
    auto renamed = [&](const char* name) { return TlsConfig{shared.ctx, name, {}}; };
    const Case cases[kCases] = {
        {"same context, name and address", {{shared, false, ""}, {shared, false, ""}, {shared, false, ""}},
         {false, true, true}},
        {"another port", {{shared, false, ""}, {shared, true, ""}}, {false, false}},
        {"another name", {{shared, false, ""}, {renamed("127.0.0.1"), false, ""}}, {false, false}},
        {"another context with the same roots",
         {{ca.Client("localhost"), false, ""}, {ca.Client("localhost"), false, ""}}, {false, false}},
        // The session is never offered for a name it was not verified for:
        // the full handshake fails as it always has.
        {"a name the certificate lacks after a good one",
         {{shared, false, ""}, {renamed("wrong.example"), false, mismatch}}, {false}},
        {"a failed verification keeps nothing",
         {{renamed("wrong.example"), false, mismatch}, {renamed("wrong.example"), false, mismatch}}, {}},
    };
    const Case& c = cases[i];
    resumed().clear();
    RunTask([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Listener one(ex), two(ex);
      for (const Dial& d : c.dials) {
        Listener& l = d.otherListener ? two : one;
        SpawnEchoServer(l, server);
        auto r = co_await conn::Dial(l.Address(), "prx", d.client);
        if (r.err) {
          ADD_FAILURE() << c.what << ": " << r.err.Message();
          co_return;
        }
        std::string got;
        IoResult io = co_await roundTrip(*r.value, "ping", got);
        if (d.wantErr.empty()) {
          EXPECT_FALSE(io.err) << c.what << ": " << io.err.Message();
          EXPECT_EQ(got, "ping") << c.what;
        } else {
          EXPECT_EQ(io.err.Message(), d.wantErr) << c.what;
        }
        r.value->Close();
      }
      co_await testing::Yield();
    });
    EXPECT_EQ(resumed(), c.wantResumed) << c.what;
  }
  ::SSL_CTX_set_info_callback(server.ctx->native_handle(), nullptr);
}

// Settings made without a dialer (no address) never resume.
TEST(Tls, ASessionNeedsTheDialedAddress) {
  TestCa ca("tls test ca");
  const TlsConfig server = ca.Server("DNS:localhost");
  ::SSL_CTX_set_info_callback(server.ctx->native_handle(), noteHandshake);
  resumed().clear();
  const TlsConfig client = ca.Client("localhost");
  RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener l(ex);
    for (int i = 0; i < 2; ++i) {
      SpawnEchoServer(l, server);
      // Dialed plain, with TLS added by hand, so no dialer fills in the address. Context and name
      // match on both passes, which leaves the missing address as the reason the second handshake
      // is full.
      auto r = co_await conn::Dial(l.Address(), "prx", std::nullopt);
      if (r.err) {
        ADD_FAILURE() << r.err.Message();
        co_return;
      }
      EXPECT_FALSE(r.value->StartTLS(client));
      std::string got;
      IoResult io = co_await roundTrip(*r.value, "ping", got);
      EXPECT_FALSE(io.err) << io.err.Message();
      r.value->Close();
    }
    co_await testing::Yield();
  });
  EXPECT_EQ(resumed(), (std::vector<bool>{false, false}));
  ::SSL_CTX_set_info_callback(server.ctx->native_handle(), nullptr);
}

TEST(Tls, ConfigHelpers) {
  TestCa ca("tls test ca");
  auto good = TlsConfigFromPem(ca.CertPem(), "example.test");
  EXPECT_FALSE(good.err);
  EXPECT_TRUE(good.value.ctx);
  EXPECT_EQ(good.value.serverName, "example.test");

  // Text without a certificate is an error at once, not a client with an empty pool that would
  // refuse every server later.
  EXPECT_TRUE(TlsConfigFromPem("not a certificate", "x").err);
  EXPECT_TRUE(TlsConfigFromPem("", "x").err);

  const std::string path = ::testing::TempDir() + "conn_tls_roots.pem";
  std::ofstream(path) << ca.CertPem();
  auto fromFile = TlsConfigFromFile(path, "example.test");
  EXPECT_FALSE(fromFile.err) << fromFile.err.Message();
  std::remove(path.c_str());
  auto missing = TlsConfigFromFile(path, "example.test");
  EXPECT_EQ(missing.err.Message(), "open " + path + ": cannot read the file");

  auto host = HostRootsTlsConfig("example.test", ca.CertPem());
  EXPECT_FALSE(host.err) << host.err.Message();
  // Bad extra certificates fail the whole call, even when the host's roots load.
  EXPECT_TRUE(HostRootsTlsConfig("x", "garbage").err);

  // The certificate is valid, so it is the key that fails.
  EXPECT_TRUE(ServerTlsConfigFromPem(ca.CertPem(), "no key").err);
}

// Whatever the host's openssl.cnf says (this machine's puts P-384 first),
// every client context offers X25519, then P-256, then P-384, and ECDSA
// signatures before RSA ones.
TEST(Tls, ClientContextsOfferOurGroupsInOurOrder) {
  TestCa ca("tls test ca");
  const std::vector<int> want = {NID_X25519, NID_X9_62_prime256v1, NID_secp384r1};
  auto fromPem = TlsConfigFromPem(ca.CertPem(), "example.test");
  auto host = HostRootsTlsConfig("example.test");
  ASSERT_FALSE(fromPem.err);
  ASSERT_FALSE(host.err);
  const TlsConfig server = ca.Server("DNS:example.test");
  for (SSL_CTX* ctx : {fromPem.value.ctx->native_handle(), host.value.ctx->native_handle()}) {
    const testing::Offered offered = testing::OfferedBy(ctx, server);
    EXPECT_EQ(offered.groups, want);
    ASSERT_GE(offered.sigalgs.size(), 4u);
    EXPECT_EQ(offered.sigalgs[0], "id-ecPublicKey+SHA256");
    EXPECT_EQ(offered.sigalgs[3], "ED25519+UNDEF");
  }
}

}  // namespace
}  // namespace orvex::conn
