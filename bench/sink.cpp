// The far end of the benchmark: a TLS endpoint that counts what it receives.
//
//   bench_sink --cert FILE --key FILE plain
//   bench_sink --cert FILE --key FILE tunnel --url URL --local ADDR
//              [--http-url URL --http-local ADDR]
//   bench_sink http
//
// plain: every TLS connection is data, read to its end; while reading it
// sends the number of bytes last set by a line "send N" on standard input
// (0 to begin with), so data can flow both ways.
// tunnel: a stand-in for the tunnel server. A control connection gets an
// AuthResp and a NewTunnel (tcp, URL, ADDR), with --http-url also an http
// one, and has its Pings answered; each line "reqproxy N" on standard input
// sends N ReqProxy on it, "send N" works as above, and "latency N" sends one
// ReqProxy whose proxy connection is given the http tunnel and then plays a
// visitor: N small requests, one after another on the kept-alive
// connection, each timed from its write to the end of its answer. Any other
// proxy connection's RegProxy gets a StartProxy for URL, and then it is data.
// http: a plain HTTP/1.1 service on 127.0.0.1 that answers every request
// with a 2-byte body and keeps the connection.
//
// Standard output, one line per event: "port P" once listening, "control"
// when a client authenticated, "started K" when the K-th proxy connection
// got its StartProxy, "done BYTES NANOS" when a data connection ended,
// NANOS being the time from its first byte to its end (both directions
// done), and "latency P50 P99" in microseconds.

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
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

std::atomic<int> started{0};
std::atomic<long long> sendBack{0};
std::atomic<int> latencyNext{0};

struct settings {
  bool tunnel = false;
  std::string url;
  std::string local;
  std::string httpUrl;
  std::string httpLocal;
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

// Reads to the end of the stream and, at the same time, writes `back`
// bytes; both on a non-blocking socket so neither direction waits for the
// other.
void countData(SSL* ssl, int fd, long long back) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<char> buf(1 << 16);
  std::vector<char> out(16384);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i);
  long long bytes = 0;
  bool reading = true;
  std::chrono::steady_clock::time_point first;
  bool begun = false;
  while (reading || back > 0) {
    short events = 0;
    bool progress = false;
    if (reading) {
      int r = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (r > 0) {
        if (!begun) first = std::chrono::steady_clock::now(), begun = true;
        bytes += r;
        progress = true;
      } else {
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ) events |= POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE) events |= POLLOUT;
        else reading = false;
      }
    }
    if (back > 0) {
      if (!begun) first = std::chrono::steady_clock::now(), begun = true;
      int w = SSL_write(ssl, out.data(), static_cast<int>(std::min<long long>(back, out.size())));
      if (w > 0) {
        back -= w;
        progress = true;
      } else {
        int e = SSL_get_error(ssl, w);
        if (e == SSL_ERROR_WANT_WRITE) events |= POLLOUT;
        else if (e == SSL_ERROR_WANT_READ) events |= POLLIN;
        else back = 0;
      }
    }
    if (!progress && events) {
      pollfd p{fd, events, 0};
      ::poll(&p, 1, 1000);
    }
  }
  long long nanos =
      begun ? std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - first).count() : 0;
  event("done " + std::to_string(bytes) + " " + std::to_string(nanos));
}

// The visitor of the latency run: n requests on one connection, each
// answered before the next is sent.
void latency(SSL* ssl, int n) {
  std::vector<double> micros;
  std::string in;
  char buf[4096];
  for (int i = 0; i < n; ++i) {
    const std::string req = "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: bench.test\r\n\r\n";
    auto t0 = std::chrono::steady_clock::now();
    if (!sslWriteAll(ssl, req.data(), req.size())) break;
    bool whole = false;
    while (!whole) {
      std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t body = 0;
        std::size_t cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) body = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        if (in.size() >= end + 4 + body) {
          in.erase(0, end + 4 + body);
          whole = true;
          break;
        }
      }
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r <= 0) break;
      in.append(buf, static_cast<std::size_t>(r));
    }
    if (!whole) break;
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (micros.empty()) {
    event("latency 0 0");
    return;
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  event("latency " + std::to_string(at(0.50)) + " " + std::to_string(at(0.99)));
}

// The numbers of lines "send N", "latency N" and "reqproxy N".
bool command(const std::string& line, const char* verb, long long& n) {
  std::string prefix = std::string(verb) + " ";
  if (line.rfind(prefix, 0) != 0) return false;
  n = std::atoll(line.c_str() + prefix.size());
  return true;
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
  if (!s.httpUrl.empty()) {
    msg::NewTunnel h;
    h.Url = s.httpUrl;
    h.Protocol = "http";
    h.LocalAddr = s.httpLocal;
    if (!writeMsg(ssl, h)) return;
  }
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
      long long n = 0;
      if (command(line, "reqproxy", n)) {
        for (long long i = 0; i < n; ++i)
          if (!writeMsg(ssl, msg::ReqProxy{})) return;
      } else if (command(line, "send", n)) {
        sendBack = n;
        event("ok");
      } else if (command(line, "latency", n)) {
        latencyNext = static_cast<int>(n);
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
      countData(ssl, fd, sendBack);
    } else {
      std::string body;
      if (readFrame(ssl, body)) {
        auto m = msg::Unpack(body);
        if (!m.err && std::holds_alternative<msg::Auth>(m.value)) {
          control(ssl, fd, s);
        } else if (!m.err && std::holds_alternative<msg::RegProxy>(m.value)) {
          const int requests = latencyNext.exchange(0);
          msg::StartProxy sp;
          sp.Url = requests ? s.httpUrl : s.url;
          sp.ClientAddr = "127.0.0.1:9";
          sp.ConnectionProtocol = requests ? "http" : "tcp";
          if (writeMsg(ssl, sp)) {
            if (requests) {
              latency(ssl, requests);
            } else {
              event("started " + std::to_string(++started));
              countData(ssl, fd, sendBack);
            }
          }
        }
      }
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

// Plain mode's standard input: only "send N".
void readCommands() {
  forEachLine([](const std::string& line) {
    long long n = 0;
    if (command(line, "send", n)) {
      sendBack = n;
      event("ok");
    }
  });
}

void answerHttp(int fd) {
  static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
  std::string in;
  char buf[4096];
  for (;;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<std::size_t>(r));
    }
    in.erase(0, end + 4);
    if (::write(fd, kAnswer.data(), kAnswer.size()) != static_cast<ssize_t>(kAnswer.size())) break;
  }
  ::close(fd);
}

// Listens on a loopback port of the system's choice, says which, and gives
// each connection a thread of its own running serve(fd).
template <typename Serve>
[[noreturn]] void serveEach(Serve serve) {
  int port = 0;
  int lfd = listenLoopback(0, &port);
  event("port " + std::to_string(port));
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    noDelay(fd);
    std::thread(serve, fd).detach();
  }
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
    else if (a == "--http-url") s.httpUrl = next();
    else if (a == "--http-local") s.httpLocal = next();
    else if (a == "tunnel") s.tunnel = true;
    else if (a == "http") serveEach(answerHttp);
    else if (a != "plain") die("unknown argument " + a);
  }
  if (!s.tunnel) std::thread(readCommands).detach();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) die("certificate " + cert);
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) die("key " + key);
  SSL_CTX_set_read_ahead(ctx, 1);
  serveEach([ctx, s](int fd) { serve(ctx, fd, s); });
}
