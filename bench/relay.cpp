// The smallest relay that does what the client's data path must: for each
// connection accepted on 127.0.0.1, a TLS connection to the sink, and then a
// read of at most 256 bytes followed by one TLS write of them, until the
// end of the stream. Blocking, one connection at a time.
//
//   bench_relay --connect PORT --ca FILE
//
// Prints "port P" once listening.

#include <string>

#include "bench/tls_io.h"

int main(int argc, char** argv) {
  using namespace orvex::bench;
  int target = 0;
  std::string ca;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--connect") target = std::atoi(argv[i + 1]);
    else if (a == "--ca") ca = argv[i + 1];
    else die("unknown argument " + a);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) die("ca " + ca);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int port = 0;
  int lfd = listenLoopback(0, &port);
  std::printf("port %d\n", port);
  std::fflush(stdout);
  char buf[256];
  for (;;) {
    int in = ::accept(lfd, nullptr, nullptr);
    if (in < 0) continue;
    int out = connectLoopback(target);
    noDelay(out);
    SSL* ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, out);
    if (SSL_connect(ssl) != 1) die("handshake");
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0) break;
      if (SSL_write(ssl, buf, static_cast<int>(n)) != n) break;
    }
    // The server's session tickets were never read: closing now would reset
    // the connection and drop what the sink has not read yet. End the
    // writing side, let the sink finish, then close.
    ::shutdown(out, SHUT_WR);
    while (::read(out, buf, sizeof buf) > 0) {
    }
    SSL_free(ssl);
    ::close(out);
    ::close(in);
  }
}
