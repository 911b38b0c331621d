// The plain ends of the benchmark, where the bytes come from: as cheap as a
// thread per connection and blocking writes can make them, so that neither
// the client nor stunnel waits on the harness.
//
//   bench_source serve
//   bench_source send --connect PORT
//
// serve: the local service behind the tunnel, on 127.0.0.1. Lines on
// standard input set what later connections get: "stream TOTAL BACK" (it
// sends TOTAL bytes while reading BACK, then closes), "hold" (kept open and
// silent); "close" closes the held ones and answers "closed N"; "count"
// answers "accepted N", the connections accepted so far. The others are
// answered "ok".
// send: a visitor of a relay listening on PORT. A line "send N PER" opens N
// connections at once, sends PER bytes on each and closes it, and answers
// "sent" when all are through.
//
// Standard output: "port P" once listening (serve), then the answers.

#include <csignal>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/tls_io.h"

namespace orvex::bench {
namespace {

constexpr std::size_t kChunk = 1 << 20;  // as the Python senders of the single transfers

const std::vector<char>& block() {
  static const std::vector<char> b = [] {
    std::vector<char> v(kChunk);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(i);
    return v;
  }();
  return b;
}

bool sendBytes(int fd, long long total) {
  const std::vector<char>& b = block();
  while (total > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<long long>(total, static_cast<long long>(b.size())));
    if (!writeAll(fd, b.data(), n)) return false;
    total -= static_cast<long long>(n);
  }
  return true;
}

void readBytes(int fd, long long back) {
  std::vector<char> buf(kChunk);
  while (back > 0) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r <= 0) return;
    back -= r;
  }
}

// What a later connection gets, as the last command set it.
std::mutex modeMu;
bool holding = true;
long long streamTotal = 0;
long long streamBack = 0;
std::vector<int> held;
std::atomic<long long> accepted{0};

void stream(int fd, long long total, long long back) {
  std::thread reader;
  if (back > 0) reader = std::thread(readBytes, fd, back);
  sendBytes(fd, total);
  if (reader.joinable()) reader.join();
  ::close(fd);
}

void serveCommands() {
  forEachLine([](const std::string& line) {
    long long total = 0, back = 0;
    if (std::sscanf(line.c_str(), "stream %lld %lld", &total, &back) == 2) {
      std::lock_guard lock(modeMu);
      holding = false;
      streamTotal = total;
      streamBack = back;
      event("ok");
    } else if (line == "hold") {
      std::lock_guard lock(modeMu);
      holding = true;
      event("ok");
    } else if (line == "close") {
      std::vector<int> fds;
      {
        std::lock_guard lock(modeMu);
        fds.swap(held);
      }
      for (int fd : fds) ::close(fd);
      event("closed " + std::to_string(fds.size()));
    } else if (line == "count") {
      event("accepted " + std::to_string(accepted.load()));
    }
  });
  std::exit(0);
}

[[noreturn]] void serve() {
  int port = 0;
  int lfd = listenLoopback(0, &port);
  event("port " + std::to_string(port));
  std::thread(serveCommands).detach();
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    noDelay(fd);
    std::lock_guard lock(modeMu);
    ++accepted;
    if (holding) {
      held.push_back(fd);
    } else {
      std::thread(stream, fd, streamTotal, streamBack).detach();
    }
  }
}

[[noreturn]] void send(int port) {
  forEachLine([port](const std::string& line) {
    long long n = 0, per = 0;
    if (std::sscanf(line.c_str(), "send %lld %lld", &n, &per) == 2) {
      std::vector<int> fds;
      for (long long i = 0; i < n; ++i) {
        int fd = connectLoopback(port);
        noDelay(fd);
        fds.push_back(fd);
      }
      std::vector<std::thread> senders;
      for (int fd : fds) {
        senders.emplace_back([fd, per] {
          sendBytes(fd, per);
          ::close(fd);
        });
      }
      for (auto& t : senders) t.join();
      event("sent");
    }
  });
  std::exit(0);
}

}  // namespace
}  // namespace orvex::bench

int main(int argc, char** argv) {
  using namespace orvex::bench;
  // A peer gone early is a short transfer, which the harness reports.
  std::signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") serve();
  if (mode == "send" && argc == 4 && std::string(argv[2]) == "--connect") send(std::atoi(argv[3]));
  die("usage: bench_source serve | send --connect PORT");
}
