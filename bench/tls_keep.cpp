// What OpenSSL keeps for each idle client connection made the way the
// client's proxy connections are (its context with our groups, kept
// sessions, the record buffers released while idle): N connections
// handshake in memory with a server, read what the server sent after the
// handshake (its session tickets), and stay open; the bytes OpenSSL then
// holds, per connection, are printed for the first (full) handshake and for
// the resumed ones, with the server's side freed.
//
//   bench_tls_keep --ca FILE --cert FILE --key FILE [--conns N] [--sizes 1]
//
// --sizes 1 also lists the last connection's blocks by where OpenSSL
// allocated them.

#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "conn/sessions.h"
#include "conn/tls.h"

namespace {

std::atomic<long long> live{0};
// With --sizes: each live block's size and where OpenSSL asked for it.
bool tracking = false;
struct block {
  std::size_t n;
  const char* file;
  int line;
};
std::map<void*, block>* blocks = nullptr;

void note(void* p, std::size_t n, const char* file, int line) {
  if (tracking && p) {
    tracking = false;
    (*blocks)[p] = block{n, file, line};
    tracking = true;
  }
}

void forget(void* p) {
  if (tracking && p) {
    tracking = false;
    blocks->erase(p);
    tracking = true;
  }
}

void* countedMalloc(std::size_t n, const char* file, int line) {
  void* p = std::malloc(n);
  if (p) live += static_cast<long long>(::malloc_usable_size(p));
  note(p, n, file, line);
  return p;
}

void countedFree(void* p, const char*, int) {
  if (p) live -= static_cast<long long>(::malloc_usable_size(p));
  forget(p);
  std::free(p);
}

void* countedRealloc(void* p, std::size_t n, const char* file, int line) {
  const long long before = p ? static_cast<long long>(::malloc_usable_size(p)) : 0;
  forget(p);
  void* q = std::realloc(p, n);
  if (q) live += static_cast<long long>(::malloc_usable_size(q)) - before;
  note(q, n, file, line);
  return q;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// Moves what each side wrote to the other until both have nothing to do.
void pump(SSL* client, SSL* server) {
  for (int i = 0; i < 100; ++i) {
    SSL_do_handshake(client);
    SSL_do_handshake(server);
    char buf[256];
    // After the handshake: the server's tickets reach the client here.
    if (SSL_is_init_finished(client)) SSL_read(client, buf, sizeof buf);
    if (SSL_is_init_finished(server)) SSL_read(server, buf, sizeof buf);
    ERR_clear_error();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) != 1) die("mem functions");
  std::string ca, cert, key;
  int conns = 100;
  bool sizes = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--ca") ca = argv[i + 1];
    else if (a == "--cert") cert = argv[i + 1];
    else if (a == "--key") key = argv[i + 1];
    else if (a == "--conns") conns = std::atoi(argv[i + 1]);
    else if (a == "--sizes") sizes = std::string(argv[i + 1]) == "1";
    else die("unknown argument " + a);
  }
  auto client = orvex::conn::TlsConfigFromPem(readFile(ca), "127.0.0.1");
  if (client.err) die(client.err.Message());
  auto server = orvex::conn::ServerTlsConfigFromPem(readFile(cert), readFile(key));
  if (server.err) die(server.err.Message());
  SSL_CTX* cctx = client.value.ctx->native_handle();
  SSL_CTX* sctx = server.value.ctx->native_handle();
  const std::string sessionKey = orvex::conn::SessionKey("127.0.0.1", "127.0.0.1:1");

  std::vector<SSL*> kept;
  std::vector<long long> after;
  const long long base = live;
  for (int i = 0; i < conns; ++i) {
    // The last connection's blocks, when asked for.
    if (sizes && i == conns - 1) {
      blocks = new std::map<void*, block>;
      tracking = true;
    }
    SSL* c = SSL_new(cctx);
    SSL* s = SSL_new(sctx);
    BIO* toServer = BIO_new(BIO_s_mem());
    BIO* toClient = BIO_new(BIO_s_mem());
    BIO_up_ref(toServer);
    BIO_up_ref(toClient);
    SSL_set_bio(c, toClient, toServer);
    SSL_set_bio(s, toServer, toClient);
    SSL_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_set_read_ahead(c, 1);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c), "127.0.0.1");
    SSL_set_verify(c, SSL_VERIFY_PEER, nullptr);
    orvex::conn::ResumeSession(c, &sessionKey);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    pump(c, s);
    if (!SSL_is_init_finished(c)) die("handshake");
    if (i > 0 && !SSL_session_reused(c)) die("not resumed");
    SSL_free(s);
    SSL_free_buffers(c);
    kept.push_back(c);
    after.push_back(live);
  }
  if (tracking) {
    tracking = false;
    std::map<std::string, std::pair<long long, int>> bySite;
    for (const auto& [p, b] : *blocks) {
      auto& e = bySite[std::string(b.file ? b.file : "?") + ":" + std::to_string(b.line)];
      e.first += static_cast<long long>(b.n);
      ++e.second;
    }
    for (const auto& [site, e] : bySite) std::printf("%8lld bytes in %3d blocks from %s\n", e.first, e.second, site.c_str());
  }
  const long long first = after[0] - base;
  const long long resumed = conns > 1 ? (after.back() - after[0]) / (conns - 1) : 0;
  std::printf("bytes OpenSSL keeps per idle client connection: full handshake %lld, resumed %lld (%d connections)\n",
              first, resumed, conns);
  for (SSL* c : kept) SSL_free(c);
  return 0;
}
