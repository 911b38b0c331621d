#pragma once

// What the connection tests share: a loop that runs one test task, loopback
// listeners on free ports, certificates made per run, and captured log lines.

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "conn/conn.h"

namespace orvex::err {
// How a failed expectation shows an error: its text in quotes.
void PrintTo(const Error& e, std::ostream* os);
}  // namespace orvex::err

namespace orvex::conn::testing {

namespace asio = boost::asio;

// Runs task on a fresh loop until it ends, then stops the loop (tasks still
// waiting are dropped). An exception of the task or of anything spawned
// beside it fails the test; so does a task that has not ended after a
// generous bound, instead of hanging the run.
void RunTask(const std::function<asio::awaitable<void>()>& task);

// Lets every task that is ready run until it waits (a few loop turns).
asio::awaitable<void> Yield(int turns = 8);

// A listener on 127.0.0.1 on a port the system chose.
class Listener {
 public:
  explicit Listener(asio::any_io_executor ex);
  std::string Address() const;  // "127.0.0.1:port"
  unsigned short Port() const;
  asio::any_io_executor Executor() { return acceptor_.get_executor(); }
  // The next connection, wrapped with the type "srv".
  asio::awaitable<std::unique_ptr<Conn>> Accept();
  // True when a connection is waiting to be accepted (nothing waits).
  bool Pending();
  void Close();

 private:
  asio::ip::tcp::acceptor acceptor_;
};

// A listener on 127.0.0.1 whose accept queue is full: the system drops
// further SYNs, so a connect to it waits as one to a host that is gone.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  std::string Address() const;  // "127.0.0.1:port"

 private:
  int listen_ = -1;
  int filler_[3] = {-1, -1, -1};
  int port_ = 0;
};

// Accepts one connection, starts TLS as a server when tls is given, and
// echoes what it reads until the stream ends.
void SpawnEchoServer(Listener& l, std::optional<TlsConfig> tls);

// Reads exactly n bytes (or until an error).
asio::awaitable<IoResult> ReadFull(Conn& c, std::string& out, std::size_t n);

// A certification authority made for the test run, and certificates it signs.
class TestCa {
 public:
  explicit TestCa(const std::string& name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& CertPem() const { return certPem_; }
  // A client configuration trusting this authority.
  TlsConfig Client(const std::string& serverName) const;
  // A server configuration with a certificate for these subject alternative
  // names ("DNS:localhost,IP:127.0.0.1").
  TlsConfig Server(const std::string& altNames) const;

 private:
  void* key_;   // EVP_PKEY*
  void* cert_;  // X509*
  std::string certPem_;
};

// Captures the root logger's lines (DEBUG and up) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines();
  // Lines that end with the text.
  std::vector<std::string> Ending(const std::string& text);

 private:
  std::string path_;
  int fd_;
};

// What a client made with clientCtx offers in its ClientHello, as a server
// with the settings server reads it: the key exchange groups in order, and
// the signature schemes as "sign+hash" short names in order.
struct Offered {
  std::vector<int> groups;
  std::vector<std::string> sigalgs;
};
Offered OfferedBy(SSL_CTX* clientCtx, const TlsConfig& server);

// While held, the process can open no more descriptors: the limit of open
// files sits at the lowest free one, so the next socket, accept or open
// fails with EMFILE. Release, or the end of the scope, puts it back.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted();
  ~DescriptorsExhausted() { Release(); }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
  void Release();

 private:
  rlimit saved_{};
  bool held_ = false;
};

}  // namespace orvex::conn::testing
