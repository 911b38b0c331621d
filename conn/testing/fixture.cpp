/*
 * Runs coroutine tests on an event loop of their own and supplies what they talk to: loopback
 * servers, throwaway certificates, captured log lines and a process out of descriptors. A test
 * passes its task to RunTask; inside it, a Listener feeds SpawnEchoServer and ReadFull collects
 * what comes back. A TestCa signs the server's certificate and gives the client the matching root,
 * so both ends of a handshake come from one object. The logger and the descriptor limit belong to
 * the whole process, so the objects that change them put them back.
 */
#include "conn/testing/fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/chan/spawn.h"
#include "log/logger.h"

namespace orvex::err {
// Sits in Error's own namespace because GoogleTest finds PrintTo by argument-dependent lookup.
void PrintTo(const Error& e, std::ostream* os) { *os << (e ? "\"" + e.Message() + "\"" : "no error"); }
}  // namespace orvex::err

namespace orvex::conn::testing {

using tcp = asio::ip::tcp;

// The loop stops as soon as the task ends, even if other coroutines, such as an echo server
// waiting in Read, are still pending. An exception from the task is kept and rethrown to the
// caller once the loop has returned.
void RunTask(const std::function<asio::awaitable<void>()>& task) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, task(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  // A bound against a hang, never reached by a passing test.
  io.run_for(std::chrono::seconds(60));
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(done) << "the test task did not end";
}

// Each post queues the rest of this coroutine behind the handlers that are already ready, so one
// turn lets those run first.
asio::awaitable<void> Yield(int turns) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < turns; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Port 0 lets the kernel pick a free port, so tests running side by side do not collide; Port()
// reads the choice back.
Listener::Listener(asio::any_io_executor ex)
    : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

std::string Listener::Address() const { return "127.0.0.1:" + std::to_string(Port()); }

unsigned short Listener::Port() const { return acceptor_.local_endpoint().port(); }

asio::awaitable<std::unique_ptr<Conn>> Listener::Accept() {
  tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
  co_return wrapConn(std::move(s), "srv");
}

// Non-blocking mode makes accept return an error at once when no connection waits. A waiting one
// is taken off the queue and closed on return, so a later Accept does not get it.
bool Listener::Pending() {
  acceptor_.non_blocking(true);
  boost::system::error_code ec;
  tcp::socket s = acceptor_.accept(ec);
  acceptor_.non_blocking(false);
  return !ec;
}

void Listener::Close() { acceptor_.close(); }

FullListener::FullListener() {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 0) != 0) {
    throw std::runtime_error("full listener: bind or listen failed");
  }
  // The bind asked for port 0; this overwrites a with the port really given, which the connects
  // below need.
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // A queue of length 0 still holds one connection; more make sure it is
  // full. Nothing is ever accepted.
  for (int& fd : filler_) {
    // Non-blocking, because a connect to a full queue would otherwise hang here. The sockets stay
    // open to hold their places until the destructor.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
}

FullListener::~FullListener() {
  for (int fd : filler_) ::close(fd);
  ::close(listen_);
}

std::string FullListener::Address() const { return "127.0.0.1:" + std::to_string(port_); }

// Serves one connection, then ends. The listener and config are parameters, not captures: the
// closure dies with this statement, while parameters live in the coroutine's frame. The listener
// is held by reference and must outlive the accept.
void SpawnEchoServer(Listener& l, std::optional<TlsConfig> tls) {
  chan::Spawn(l.Executor(), [](Listener& l, std::optional<TlsConfig> tls) -> asio::awaitable<void> {
    std::unique_ptr<Conn> c = co_await l.Accept();
    if (tls) {
      EXPECT_FALSE(c->ServTls(*tls));
    }
    std::array<char, 4096> buf;
    for (;;) {
      IoResult r = co_await c->Read(buf);
      // Bytes can arrive together with an error, so they are echoed before the error ends the
      // loop.
      if (r.n > 0) {
        IoResult w = co_await c->Write(std::span<const char>(buf.data(), r.n));
        if (w.err) break;
      }
      if (r.err) break;
    }
    c->Close();
  }(l, std::move(tls)));
}

// Appends to out without clearing it and returns the count read, with the error if one came before
// n bytes. With n 0 it reads nothing and succeeds.
asio::awaitable<IoResult> ReadFull(Conn& c, std::string& out, std::size_t n) {
  std::array<char, 4096> buf;
  std::size_t got = 0;
  while (got < n) {
    // Never asks for more than is still missing, so bytes after the n-th stay in the connection.
    // For n = 5000, a first read of 4096 leaves 904 to ask for.
    std::size_t want = std::min(buf.size(), n - got);
    IoResult r = co_await c.Read(std::span<char>(buf.data(), want));
    out.append(buf.data(), r.n);
    got += r.n;
    if (r.err) co_return IoResult{got, r.err};
  }
  co_return IoResult{got, {}};
}

// ---- Certificates -----------------------------------------------------------

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("openssl: ") + what); }

// The value is in OpenSSL's configuration syntax. Both certificates go into the context because
// some extensions are computed from them: "hash" digests the subject's public key, so the key must
// be set before this is called.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("extension");
  // Adds a copy, so the extension is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuerKey (itself when issuer is null).
X509* makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
               const std::string& altNames) {
  static long serial = 1;
  X509* cert = X509_new();
  // The field counts from zero: 2 means version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  // Serials grow across the whole process, so two certificates from one CA never share one.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from an hour ago until a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (issuer) {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, signer, NID_ext_key_usage, "serverAuth");
    addExt(cert, signer, NID_subject_alt_name, altNames.c_str());
  } else {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(cert, signer, NID_subject_key_identifier, "hash");
  }
  // Signing comes last, since the signature covers every field and extension set above.
  if (X509_sign(cert, issuerKey, EVP_sha256()) == 0) fail("sign");
  return cert;
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

EVP_PKEY* newKey() {
  // P-256: quick to make and to use, also under an emulator.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) fail("key");
  return key;
}

}  // namespace

TestCa::TestCa(const std::string& name) {
  EVP_PKEY* key = newKey();
  X509* cert = makeCert(key, name, nullptr, key, {});
  key_ = key;
  cert_ = cert;
  certPem_ = certPem(cert);
}

TestCa::~TestCa() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

TlsConfig TestCa::Client(const std::string& serverName) const {
  auto cfg = TlsConfigFromPem(certPem_, serverName);
  if (cfg.err) throw std::runtime_error(cfg.err.Message());
  return cfg.value;
}

TlsConfig TestCa::Server(const std::string& altNames) const {
  EVP_PKEY* key = newKey();
  X509* cert = makeCert(key, "test server", static_cast<X509*>(cert_),
                        static_cast<EVP_PKEY*>(key_), altNames);
  // The server's own certificate must come first in the chain, followed by its issuer.
  auto cfg = ServerTlsConfigFromPem(certPem(cert) + certPem_, keyPem(key));
  X509_free(cert);
  EVP_PKEY_free(key);
  // Thrown only after the certificate and key are freed, so a failure here does not leak them.
  if (cfg.err) throw std::runtime_error(cfg.err.Message());
  return cfg.value;
}

// ---- Logs -------------------------------------------------------------------

LogCapture::LogCapture() {
  std::string tmpl = ::testing::TempDir() + "connlog.XXXXXX";
  // mkstemp replaces the X's in place, so the path is taken from tmpl afterwards.
  fd_ = ::mkstemp(tmpl.data());
  if (fd_ < 0) throw std::runtime_error("mkstemp");
  path_ = tmpl;
  log::ResetForTest();
  log::SetOutputsForTest(fd_, fd_);
  log::LogTo("stdout", "DEBUG");
}

LogCapture::~LogCapture() {
  // The logger lets go of the descriptor before it is closed; otherwise later lines could land in
  // whatever file reuses its number.
  log::ResetForTest();
  ::close(fd_);
  ::unlink(path_.c_str());
}

// Flushes first, then reads the file from its start, so each call returns all lines so far, not
// just new ones.
std::vector<std::string> LogCapture::Lines() {
  log::FlushForTest();
  std::ifstream in(path_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> LogCapture::Ending(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : Lines()) {
    // The length test comes first because the unsigned subtraction would wrap on a shorter line.
    // For "a: done" and "done", 7 - 4 compares from offset 3. An empty text matches every line.
    if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) {
      out.push_back(line);
    }
  }
  return out;
}

// Reports the groups and signature algorithms in a client's ClientHello, as the server side parsed
// it. Each side takes one handshake step in memory; the client never reads the reply, so the
// handshake stays unfinished.
Offered OfferedBy(SSL_CTX* clientCtx, const TlsConfig& server) {
  using sslPtr = std::unique_ptr<SSL, decltype(&::SSL_free)>;
  sslPtr client(::SSL_new(clientCtx), ::SSL_free);
  sslPtr serv(::SSL_new(server.ctx->native_handle()), ::SSL_free);
  // Two memory pipes: what the client writes the server reads.
  BIO* toServer = ::BIO_new(::BIO_s_mem());
  // Each BIO serves both SSL objects, and SSL_set_bio takes over a reference per use, hence the
  // extra one for each.
  BIO* toClient = ::BIO_new(::BIO_s_mem());
  ::BIO_up_ref(toServer);
  ::BIO_up_ref(toClient);
  ::SSL_set_bio(client.get(), toClient, toServer);
  ::SSL_set_bio(serv.get(), toServer, toClient);
  ::SSL_set_connect_state(client.get());
  ::SSL_set_accept_state(serv.get());
  // The ClientHello, and the server's reading of it.
  ::SSL_do_handshake(client.get());
  ::SSL_do_handshake(serv.get());
  Offered out;
  // A null array asks for the count alone; the second call fills the sized vector.
  const int n = ::SSL_get1_groups(serv.get(), nullptr);
  if (n > 0) {
    out.groups.resize(static_cast<std::size_t>(n));
    ::SSL_get1_groups(serv.get(), out.groups.data());
  }
  // Index -1 returns just the number of algorithms.
  const int m = ::SSL_get_sigalgs(serv.get(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < m; ++i) {
    int sign = 0, hash = 0;
    ::SSL_get_sigalgs(serv.get(), i, &sign, &hash, nullptr, nullptr, nullptr);
    // A scheme without a separate digest shows it as UNDEF, as in "ED25519+UNDEF".
    out.sigalgs.push_back(std::string(::OBJ_nid2sn(sign)) + "+" + ::OBJ_nid2sn(hash));
  }
  ::ERR_clear_error();
  // The unfinished handshake may leave entries in the thread's error queue, which later OpenSSL
  // calls would otherwise find.
  return out;
}

DescriptorsExhausted::DescriptorsExhausted() {
  ::getrlimit(RLIMIT_NOFILE, &saved_);
  // Every descriptor below the lowest free one is in use.
  int lowest = ::dup(0);
  ::close(lowest);
  rlimit tight = saved_;
  // The limit is one above the highest number allowed. If 0 to 6 are open, lowest is 7, and a
  // limit of 7 refuses the next descriptor while open ones keep working. Leaving the hard limit
  // alone lets Release raise the soft one again.
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  held_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  EXPECT_TRUE(held_) << "setrlimit(RLIMIT_NOFILE)";
}

// Clearing held_ makes a second call do nothing.
void DescriptorsExhausted::Release() {
  if (held_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  held_ = false;
}

}  // namespace orvex::conn::testing
