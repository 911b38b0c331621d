// The smallest relay that does what the client's data path must: for each
// connection accepted on 127.0.0.1, a TLS connection to the sink, and then,
// in both directions, reads of at most 256 bytes (--read N: N bytes) each
// followed by one write of them, until either side ends. Writes wait until
// done; one poll for both reads; one connection at a time.
//
//   bench_relay --connect PORT --ca FILE [--read N]
//
// Prints "port P" once listening.

#include <fcntl.h>
#include <poll.h>

#include <string>
#include <vector>

#include "bench/tls_io.h"

namespace {

// The TLS side is non-blocking so that a read finds nothing instead of
// waiting; a write waits here until it is done.
bool writeTls(SSL* ssl, int fd, const char* p, int n) {
  while (n > 0) {
    int w = SSL_write(ssl, p, n);
    if (w > 0) {
      p += w;
      n -= w;
      continue;
    }
    int e = SSL_get_error(ssl, w);
    if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
    pollfd f{fd, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    ::poll(&f, 1, -1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvex::bench;
  int target = 0;
  std::string ca;
  std::size_t readSize = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--connect") target = std::atoi(argv[i + 1]);
    else if (a == "--ca") ca = argv[i + 1];
    else if (a == "--read") readSize = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else die("unknown argument " + a);
  }
  if (readSize == 0) die("--read must be positive");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) die("ca " + ca);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int port = 0;
  int lfd = listenLoopback(0, &port);
  std::printf("port %d\n", port);
  std::fflush(stdout);
  std::vector<char> bytes(readSize);
  char* buf = bytes.data();
  for (;;) {
    int in = ::accept(lfd, nullptr, nullptr);
    if (in < 0) continue;
    noDelay(in);
    int out = connectLoopback(target);
    noDelay(out);
    SSL* ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, out);
    if (SSL_connect(ssl) != 1) die("handshake");
    ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
    for (bool open = true; open;) {
      pollfd fds[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
      if (SSL_pending(ssl) == 0 && ::poll(fds, 2, -1) < 0) break;
      if (fds[0].revents) {
        ssize_t n = ::read(in, buf, readSize);
        if (n <= 0 || !writeTls(ssl, out, buf, static_cast<int>(n))) open = false;
      }
      if (open && (SSL_pending(ssl) > 0 || fds[1].revents)) {
        int n = SSL_read(ssl, buf, static_cast<int>(readSize));
        // The session tickets are read here too and give no bytes.
        if (n > 0) {
          if (!writeAll(in, buf, static_cast<std::size_t>(n))) open = false;
        } else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) {
          open = false;
        }
      }
    }
    // What the sink has not read yet must not be lost to a reset: end the
    // writing side, let the sink finish, then close.
    ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) & ~O_NONBLOCK);
    ::shutdown(out, SHUT_WR);
    while (::read(out, buf, readSize) > 0) {
    }
    SSL_free(ssl);
    ::close(out);
    ::close(in);
  }
}
