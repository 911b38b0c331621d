// The far end of the benchmark: a TLS endpoint that counts what it receives.
//
//   bench_sink --cert FILE --key FILE plain
//   bench_sink --cert FILE --key FILE tunnel --url URL --local ADDR
//
// plain: every TLS connection is data, read to its end.
// tunnel: a stand-in for the tunnel server. A control connection gets an
// AuthResp and one NewTunnel (tcp, URL, ADDR) and has its Pings answered;
// each line "reqproxy N" on standard input sends N ReqProxy on it. A proxy
// connection's RegProxy gets a StartProxy for URL, and then it is data.
//
// Standard output, one line per event: "port P" once listening, "control"
// when a client authenticated, "started K" when the K-th proxy connection
// got its StartProxy, and "done BYTES NANOS" when a data connection ended,
// NANOS being the time from its first byte to its end.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/tls_io.h"
#include "msg/frame.h"
#include "msg/msg.h"
#include "msg/pack.h"

namespace orvex::bench {
namespace {

std::mutex outMu;
std::atomic<int> started{0};

void event(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct settings {
  bool tunnel = false;
  std::string url;
  std::string local;
};

bool readFrame(SSL* ssl, std::string& body) {
  char len[msg::kLengthSize];
  if (!sslReadFull(ssl, len, sizeof len)) return false;
  auto n = msg::DecodeLength(std::span<const char, msg::kLengthSize>(len, msg::kLengthSize));
  if (n.err) return false;
  body.resize(n.value);
  return sslReadFull(ssl, body.data(), body.size());
}

template <typename T>
bool writeMsg(SSL* ssl, const T& m) {
  auto frame = msg::PackFrame(m);
  if (frame.err) die(frame.err.Message());
  return sslWriteAll(ssl, frame.value.data(), frame.value.size());
}

void countData(SSL* ssl) {
  std::vector<char> buf(1 << 16);
  long long bytes = 0;
  std::chrono::steady_clock::time_point first;
  for (;;) {
    int r = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (r <= 0) break;
    if (bytes == 0) first = std::chrono::steady_clock::now();
    bytes += r;
  }
  long long nanos =
      bytes ? std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - first).count() : 0;
  event("done " + std::to_string(bytes) + " " + std::to_string(nanos));
}

void control(SSL* ssl, int fd, const settings& s) {
  msg::AuthResp resp;
  resp.Version = "4";
  resp.MmVersion = "2.1";
  resp.ClientId = "bench";
  msg::NewTunnel t;
  t.Url = s.url;
  t.Protocol = "tcp";
  t.LocalAddr = s.local;
  if (!writeMsg(ssl, resp) || !writeMsg(ssl, t)) return;
  event("control");
  std::string line;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    if (SSL_pending(ssl) == 0 && ::poll(fds, 2, -1) < 0) return;
    if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      std::string body;
      if (!readFrame(ssl, body)) return;
      auto m = msg::Unpack(body);
      if (!m.err && std::holds_alternative<msg::Ping>(m.value) && !writeMsg(ssl, msg::Pong{})) return;
    }
    if (fds[1].revents & POLLIN) {
      char c;
      if (::read(0, &c, 1) != 1) return;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("reqproxy ", 0) == 0) {
        int n = std::atoi(line.c_str() + 9);
        for (int i = 0; i < n; ++i)
          if (!writeMsg(ssl, msg::ReqProxy{})) return;
      }
      line.clear();
    }
  }
}

void serve(SSL_CTX* ctx, int fd, const settings& s) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    if (!s.tunnel) {
      countData(ssl);
    } else {
      std::string body;
      if (readFrame(ssl, body)) {
        auto m = msg::Unpack(body);
        if (!m.err && std::holds_alternative<msg::Auth>(m.value)) {
          control(ssl, fd, s);
        } else if (!m.err && std::holds_alternative<msg::RegProxy>(m.value)) {
          msg::StartProxy sp;
          sp.Url = s.url;
          sp.ClientAddr = "127.0.0.1:9";
          sp.ConnectionProtocol = "tcp";
          if (writeMsg(ssl, sp)) {
            event("started " + std::to_string(++started));
            countData(ssl);
          }
        }
      }
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace
}  // namespace orvex::bench

int main(int argc, char** argv) {
  using namespace orvex::bench;
  std::string cert, key;
  settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--cert") cert = next();
    else if (a == "--key") key = next();
    else if (a == "--url") s.url = next();
    else if (a == "--local") s.local = next();
    else if (a == "tunnel") s.tunnel = true;
    else if (a != "plain") die("unknown argument " + a);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) die("certificate " + cert);
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) die("key " + key);
  SSL_CTX_set_read_ahead(ctx, 1);
  int port = 0;
  int lfd = listenLoopback(0, &port);
  event("port " + std::to_string(port));
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    noDelay(fd);
    std::thread(serve, ctx, fd, s).detach();
  }
}
