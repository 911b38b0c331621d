#include "client/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "client/testing_test.h"
#include "conn/testing/fixture.h"
#include "lib/chan/chan.h"
#include "lib/chan/spawn.h"
#include "lib/chan/timer.h"
#include "msg/conn.h"
#include "msg/frame.h"
#include "proto/protocol.h"
#include "util/errors.h"

namespace orvex::client {
namespace {

using namespace testing;

// A controller that hands what the model asks of it to the test: every
// Update and Shutdown waits until the test takes it, as with the real one.
class fakeController : public mvc::Controller {
 public:
  explicit fakeController(boost::asio::any_io_executor ex) : ex_(ex), hub_(ex) {}

  std::string GetWebInspectAddr() const override { return {}; }
  void Go(awaitable<void> task) override {
    chan::Spawn(ex_, std::move(task), [this](std::exception_ptr e) {
      if (e) crashes.push_back(util::DescribeException(e));
    });
  }
  awaitable<void> PlayRequest(mvc::Tunnel, std::string) override { co_return; }
  awaitable<void> Shutdown(std::string message) override { co_await shutdowns.Send(std::move(message)); }
  awaitable<mvc::StatePtr> State() override { co_return nullptr; }
  awaitable<void> Update(mvc::StatePtr state) override { co_await updates.Send(state->GetConnStatus()); }
  mvc::Updates& Updates() override { return hub_; }

  chan::Chan<std::string> shutdowns;
  chan::Chan<mvc::ConnStatus> updates;
  std::vector<std::string> crashes;

 private:
  boost::asio::any_io_executor ex_;
  mvc::Updates hub_;
};

// A file of its own holding text, removed with the value. CTest runs every
// test of this binary as a process of its own, in parallel: a shared name
// lets one test truncate or replace the trust root another is loading.
class tempFile {
 public:
  tempFile(const std::string& prefix, const std::string& text) {
    std::string tmpl = ::testing::TempDir() + prefix + ".XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw std::runtime_error("mkstemp " + tmpl);
    ::close(fd);
    path_ = tmpl;
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("write " + path_);
  }
  ~tempFile() { std::remove(path_.c_str()); }
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A tunnel server on loopback, the model dialing it, and the controller it
// reports to. Timings are short; the tests never wait on them, only on
// what the model does.
struct fixture {
  TestCa ca{"model test root"};
  conn::TlsConfig serverTls = ca.Server("IP:127.0.0.1");
  tempFile caFile{"model_test_ca", ca.CertPem()};
  Listener listener;
  fakeController ctl;
  config::Configuration config;
  ModelSettings settings;
  std::shared_ptr<ClientModel> model;

  explicit fixture(boost::asio::any_io_executor ex) : listener(ex), ctl(ex) {
    config.ServerAddr = listener.Address();
    config.AuthToken = "the-authtoken";
    config.ClientToken = "the-clienttoken";
    config.UserId = 42;
    settings.caFile = caFile.Path();
    settings.timings.reconnectFirst = 1ms;
    settings.timings.reconnectMax = 4ms;
    settings.timings.refusalPause = 1ms;
    // No heartbeat in the way unless a test asks for one.
    settings.timings.pingInterval = 1h;
  }
  // The same with the model started at once.
  struct startedTag {};
  fixture(boost::asio::any_io_executor ex, startedTag) : fixture(ex) { Start(); }

  // Throws when the model cannot be made, so that the test ends at once
  // instead of waiting for a connection that never comes.
  void Start() {
    auto m = newClientModel(listener.Executor(), config, ctl, settings);
    if (m.err) throw std::runtime_error("newClientModel: " + m.err.Message());
    model = m.value;
    ctl.Go(model->Run());
  }

  // The next control connection, its TLS started.
  awaitable<std::unique_ptr<conn::Conn>> Accept() {
    std::unique_ptr<conn::Conn> c = co_await listener.Accept();
    EXPECT_FALSE(c->ServTls(serverTls));
    co_return c;
  }

  // Takes the Auth of a new control connection and answers it.
  awaitable<std::pair<std::unique_ptr<conn::Conn>, msg::Auth>> Authenticate(std::string clientId = "abc") {
    std::unique_ptr<conn::Conn> c = co_await Accept();
    msg::Auth auth = co_await Expect<msg::Auth>(*c);
    msg::AuthResp resp;
    resp.ClientId = clientId;
    EXPECT_FALSE(co_await msg::WriteMsg(*c, resp));
    // The update after authentication; the status is the one of the wait.
    co_await ctl.updates.Recv();
    co_return std::pair{std::move(c), auth};
  }

  template <msg::Record T>
  awaitable<T> Expect(conn::Conn& c) {
    auto m = co_await msg::ReadMsg(c);
    EXPECT_FALSE(m.err) << m.err.Message();
    if (m.err || !std::holds_alternative<T>(m.value)) {
      ADD_FAILURE() << "expected " << msg::kTypeName<T> << ", got " << msg::TypeName(m.value);
      co_return T{};
    }
    co_return std::get<T>(m.value);
  }

  // Waits until the client has closed c (what the server then reads).
  static awaitable<err::Error> ClosedByClient(conn::Conn& c) {
    for (;;) {
      auto m = co_await msg::ReadMsg(c);
      if (m.err) co_return m.err;
    }
  }
};

msg::NewTunnel newTunnel(std::string url, std::string protocol, bool isTls = false, std::string error = "") {
  msg::NewTunnel t;
  t.ReqId = "r1";
  t.Url = std::move(url);
  t.Protocol = std::move(protocol);
  t.LocalAddr = "127.0.0.1:8080";
  t.Error = std::move(error);
  t.IsTls = isTls;
  return t;
}

int countContaining(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

TEST(ClientModel, AuthCarriesEveryValueAndReconnectsWithThePreviousClientId) {
  LogCapture logs;
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    fixture f(ex, fixture::startedTag{});
    std::unique_ptr<conn::Conn> c = co_await f.Accept();
    msg::Auth a = co_await f.Expect<msg::Auth>(*c);
    EXPECT_EQ(a.Version, "4");
    EXPECT_EQ(a.MmVersion, "2.1");
    EXPECT_EQ(a.User, "the-authtoken");
    EXPECT_EQ(a.Password, "");
    EXPECT_EQ(a.OS, "linux");
    EXPECT_EQ(a.Arch, "mipsle");
    EXPECT_EQ(a.ClientId, "");
    EXPECT_EQ(a.UserId, 42u);
    EXPECT_EQ(a.AuthToken, "the-authtoken");
    EXPECT_EQ(a.ClientToken, "the-clienttoken");
    // Keys match whatever their letter case; the envelope's type is not
    // checked for the reply.
    EXPECT_FALSE((co_await c->Write(msg::EncodeFrame(R"({"Type":"Whatever","Payload":{"clientid":"abc"}})"))).err);
    EXPECT_EQ(co_await f.ctl.updates.Recv(), mvc::ConnStatus::Connecting);
    EXPECT_EQ(f.model->Id(), "abc");
    c->Close();

    EXPECT_EQ(co_await f.ctl.updates.Recv(), mvc::ConnStatus::Reconnecting);
    auto [c2, a2] = co_await f.Authenticate("def");
    EXPECT_EQ(a2.ClientId, "abc");
    c2->Close();
    EXPECT_EQ(co_await f.ctl.updates.Recv(), mvc::ConnStatus::Reconnecting);
    auto [c3, a3] = co_await f.Authenticate("ghi");
    EXPECT_EQ(a3.ClientId, "def");
  });
  auto lines = logs.Lines();
  EXPECT_EQ(countContaining(lines, "[INFO] [client] Authenticated with server, client id: abc"), 1);
  EXPECT_EQ(countContaining(lines, "] Waiting 0 seconds before reconnecting"), 2);
  EXPECT_EQ(countContaining(lines, "the-authtoken"), 0) << "tokens stay out of the log";
}

TEST(ClientModel, ServerErrorRetriesAndAnyOtherErrorShutsDown) {
  LogCapture logs;
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    fixture f(ex, fixture::startedTag{});
    for (std::string error : {"Server Error", "refused: account locked"}) {
      std::unique_ptr<conn::Conn> c = co_await f.Accept();
      co_await f.Expect<msg::Auth>(*c);
      msg::AuthResp resp;
      resp.Error = error;
      EXPECT_FALSE(co_await msg::WriteMsg(*c, resp));
      if (error == "Server Error") {
        EXPECT_EQ(co_await f.ctl.updates.Recv(), mvc::ConnStatus::Reconnecting);
      } else {
        EXPECT_EQ(co_await f.ctl.shutdowns.Recv(), "失败: refused: account locked");
      }
      EXPECT_TRUE(co_await fixture::ClosedByClient(*c));
    }
  });
  auto lines = logs.Lines();
  EXPECT_EQ(countContaining(lines, "[EROR] control recovering from failure 服务器错误"), 1);
  EXPECT_EQ(countContaining(lines, "control recovering from failure"), 1);
}

TEST(ClientModel, NewTunnelsGetTheirHandlersAndListInByteOrder) {
  LogCapture logs;
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    fixture f(ex, fixture::startedTag{});
    auto [c, auth] = co_await f.Authenticate();
    // Nothing can serve a protocol outside the registry, so no tunnel.
    EXPECT_FALSE(co_await msg::WriteMsg(*c, newTunnel("foo://x", "foo")));
    for (const msg::NewTunnel& t : {newTunnel("https://b.example", "https"), newTunnel("http://b.example", "http"),
                                    newTunnel("tcp://c.example:1", "tcp", true), newTunnel("tcp://C.example:2", "tcp"),
                                    newTunnel("udp://d.example:3", "udp")}) {
      EXPECT_FALSE(co_await msg::WriteMsg(*c, t));
      if (t.Protocol == "udp") co_await f.Expect<msg::TunnelAlready>(*c);
      EXPECT_EQ(co_await f.ctl.updates.Recv(), mvc::ConnStatus::Online);
    }
    // A later tunnel at the same address replaces the earlier one.
    msg::NewTunnel again = newTunnel("tcp://C.example:2", "tcp");
    again.LocalAddr = "127.0.0.1:9999";
    EXPECT_FALSE(co_await msg::WriteMsg(*c, again));
    EXPECT_EQ(co_await f.ctl.updates.Recv(), mvc::ConnStatus::Online);

    std::vector<mvc::Tunnel> tunnels = f.model->GetTunnels();
    std::vector<std::string> urls;
    std::vector<std::string> names;
    for (const auto& t : tunnels) {
      urls.push_back(t.PublicUrl);
      names.push_back(std::string(t.Protocol->GetName()));
    }
    // Plain byte order: upper case before lower case, "h" before "t".
    EXPECT_EQ(urls, (std::vector<std::string>{"http://b.example", "https://b.example", "tcp://C.example:2",
                                              "tcp://c.example:1", "udp://d.example:3"}));
    EXPECT_EQ(names, (std::vector<std::string>{"http", "http", "tcp", "tls", "udp"}));
    EXPECT_EQ(tunnels[0].Protocol, tunnels[1].Protocol) << "http and https share one handler";
    EXPECT_EQ(tunnels[2].LocalAddr, "127.0.0.1:9999");
    EXPECT_EQ(f.model->GetConnStatus(), mvc::ConnStatus::Online);

    // The table belongs to the connection; the status lasts until the wait
    // is over.
    c->Close();
    EXPECT_EQ(co_await f.ctl.updates.Recv(), mvc::ConnStatus::Reconnecting);
    EXPECT_TRUE(f.model->GetTunnels().empty());
  });
  auto lines = logs.Lines();
  EXPECT_EQ(countContaining(lines, "[INFO] [client] Tunnel established at "), 6);
  EXPECT_EQ(countContaining(lines, "Ignoring tunnel foo://x with unsupported protocol \"foo\""), 1);
}

TEST(ClientModel, FiveRefusedTunnelsAcrossReconnectsShutDown) {
  LogCapture logs;
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    fixture f(ex, fixture::startedTag{});
    const std::string refused = "错误:已有相同隧道正在运行,请检查是否在其他地方有运行velmor";
    auto [c, auth] = co_await f.Authenticate();
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(co_await msg::WriteMsg(*c, newTunnel("http://a", "http", false, "taken")));
    c->Close();
    EXPECT_EQ(co_await f.ctl.updates.Recv(), mvc::ConnStatus::Reconnecting);
    auto [c2, auth2] = co_await f.Authenticate();
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(co_await msg::WriteMsg(*c2, newTunnel("http://a", "http", false, "taken")));
    // Once the tunnel after them is up, the fourth refusal is behind us:
    // no shutdown was asked for yet.
    EXPECT_FALSE(co_await msg::WriteMsg(*c2, newTunnel("http://b", "http")));
    EXPECT_EQ(co_await f.ctl.updates.Recv(), mvc::ConnStatus::Online);
    EXPECT_FALSE(f.ctl.shutdowns.TryRecv());
    EXPECT_EQ(f.model->CountNewTunnelError(), 4);
    EXPECT_FALSE(co_await msg::WriteMsg(*c2, newTunnel("http://a", "http", false, "taken")));
    EXPECT_EQ(co_await f.ctl.shutdowns.Recv(), refused);
  });
  auto lines = logs.Lines();
  EXPECT_EQ(countContaining(lines, "[EROR] [client] 错误:已有相同隧道正在运行,请检查是否在其他地方有运行velmor"), 5);
  for (const std::string& line : lines) {
    if (line.find("[DEBG]") == std::string::npos) {
      EXPECT_EQ(line.find("taken"), std::string::npos) << "the server's text is shown: " << line;
    }
  }
}

TEST(ClientModel, BadFramesEndTheControlConnectionOnly) {
  struct badFrame {
    const char* name;
    std::string bytes;
    const char* failure;  // what the log line names, or empty for any text
  };
  auto length = [](std::int64_t n) {
    std::string b(8, '\0');
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
    return b;
  };
  const std::vector<badFrame> cases = {
      {"malformed JSON", msg::EncodeFrame(R"({"Type":"Pong","Payload":{)"), ""},
      {"unknown type", msg::EncodeFrame(R"({"Type":"Foo","Payload":{}})"), "Unsupported message type Foo"},
      {"negative length", length(-1), ""},
      {"huge length", length(std::int64_t{1} << 62), ""},
      {"zero length", length(0), ""},
  };
  LogCapture logs;
  RunTask([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    fixture f(ex, fixture::startedTag{});
    for (const badFrame& bad : cases) {
      SCOPED_TRACE(bad.name);
      auto [c, auth] = co_await f.Authenticate();
      EXPECT_FALSE((co_await c->Write(bad.bytes)).err);
      EXPECT_TRUE(co_await fixture::ClosedByClient(*c));
      EXPECT_EQ(co_await f.ctl.updates.Recv(), mvc::ConnStatus::Reconnecting);
    }
    EXPECT_TRUE(f.ctl.crashes.empty());
  });
  auto lines = logs.Lines();
  EXPECT_EQ(countContaining(lines, "[EROR] control recovering from failure "), static_cast<int>(cases.size()));
  EXPECT_EQ(countContaining(lines, "control recovering from failure Unsupported message type Foo"), 1);
}

TEST(ClientModel, OtherMessagesAreLoggedAndIgnored) {
  LogCapture logs;
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    fixture f(ex, fixture::startedTag{});
    auto [c, auth] = co_await f.Authenticate();
    msg::Auth echoed;
    echoed.AuthToken = "s3cret-token";
    EXPECT_FALSE(co_await msg::WriteMsg(*c, msg::Ping{}));
    EXPECT_FALSE(co_await msg::WriteMsg(*c, echoed));
    EXPECT_FALSE(co_await msg::WriteMsg(*c, msg::ReqProxy{}));
    EXPECT_FALSE(co_await msg::WriteMsg(*c, newTunnel("http://a", "http")));
    EXPECT_EQ(co_await f.ctl.updates.Recv(), mvc::ConnStatus::Online);
  });
  auto lines = logs.Lines();
  EXPECT_EQ(countContaining(lines, "[WARN] [ctl:"), 2);
  EXPECT_EQ(countContaining(lines, "] Ignoring unknown control message {\"Type\":\"Ping\",\"Payload\":{}} "), 1);
  EXPECT_EQ(countContaining(lines, "] Ignoring unknown control message {\"Type\":\"Auth\""), 1);
  EXPECT_EQ(countContaining(lines, "s3cret-token"), 0);
  EXPECT_EQ(countContaining(lines, "control recovering from failure"), 0);
}

TEST(ClientModel, TheServerMustProveItsNameToTheTrustedRoot) {
  struct trustCase {
    const char* name;
    bool embeddedRoot;        // no ca_file: the embedded root only
    const char* serverNames;  // what the server's certificate is for
  };
  const trustCase cases[] = {
      {"embedded root does not know a private server", true, "IP:127.0.0.1"},
      {"ca_file root, but a certificate for another name", false, "DNS:other.example"},
  };
  for (const trustCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs;
    RunTask([&]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
    fixture f(ex);
      if (tc.embeddedRoot) f.settings.caFile.clear();
      f.serverTls = f.ca.Server(tc.serverNames);
      f.Start();
      std::unique_ptr<conn::Conn> c = co_await f.Accept();
      auto m = co_await msg::ReadMsg(*c);
      EXPECT_TRUE(m.err) << "the client went on with an unproven server";
      EXPECT_EQ(co_await f.ctl.updates.Recv(), mvc::ConnStatus::Reconnecting);
    });
    auto lines = logs.Lines();
    EXPECT_EQ(countContaining(lines, "control recovering from failure "), 1);
    EXPECT_EQ(countContaining(lines, tc.embeddedRoot ? "Trusting root CAs: [assets/client/tls/orvexroot.crt]"
                                                     : "Trusting root CAs: [" + ::testing::TempDir()),
              1);
  }
}

// Each step of setting up a connection has a limit: a server that stops
// answering fails the attempt, which is logged and tried again.
TEST(ClientModel, AServerThatStopsAnsweringIsGivenUpAtEachStep) {
  enum class stall { kConnect, kHandshake, kAuthResp, kProxyHandshake };
  struct stallCase {
    const char* name;
    stall where;
    const char* logged;  // the failure line
  };
  const stallCase cases[] = {
      {"connect", stall::kConnect, "[EROR] control recovering from failure dial tcp 127.0.0.1:"},
      {"TLS handshake", stall::kHandshake, "[EROR] control recovering from failure i/o timeout"},
      {"AuthResp", stall::kAuthResp, "[EROR] control recovering from failure i/o timeout"},
      {"proxy connection's TLS handshake", stall::kProxyHandshake, "] Failed to write RegProxy: i/o timeout"},
  };
  constexpr auto kLimit = 200ms;
  for (const stallCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs;
    RunTask([&]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      fixture f(ex);
      conn::testing::FullListener full;
      switch (tc.where) {
        case stall::kConnect:
          f.config.ServerAddr = full.Address();
          f.settings.timings.dialTimeout = kLimit;
          break;
        case stall::kHandshake:
        case stall::kProxyHandshake:
          f.settings.timings.handshakeTimeout = kLimit;
          break;
        case stall::kAuthResp:
          f.settings.timings.authRespTimeout = kLimit;
          break;
      }
      const conn::Clock::time_point start = conn::Clock::now();
      f.Start();
      std::unique_ptr<conn::Conn> held;
      if (tc.where == stall::kHandshake) held = co_await f.listener.Accept();  // never answers the hello
      if (tc.where == stall::kAuthResp) {
        held = co_await f.Accept();
        co_await f.Expect<msg::Auth>(*held);
      }
      if (tc.where == stall::kProxyHandshake) {
        auto [c, auth] = co_await f.Authenticate();
        const conn::Clock::time_point asked = conn::Clock::now();
        EXPECT_FALSE(co_await msg::WriteMsg(*c, msg::ReqProxy{}));
        std::unique_ptr<conn::Conn> pxy = co_await f.listener.Accept();
        // Nothing comes but the hello; the client gives up and closes.
        std::array<char, 4096> buf;
        while (!(co_await pxy->Read(buf)).err) {
        }
        EXPECT_GE(conn::Clock::now() - asked, kLimit);
        co_return;
      }
      EXPECT_EQ(co_await f.ctl.updates.Recv(), mvc::ConnStatus::Reconnecting);
      EXPECT_GE(conn::Clock::now() - start, kLimit);
      // And the next attempt comes.
      if (tc.where != stall::kConnect) co_await f.listener.Accept();
    });
    EXPECT_EQ(countContaining(logs.Lines(), tc.logged), 1);
  }
}

TEST(ClientModel, MissingCaFileKeepsTheModelFromStarting) {
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    fixture f(ex);
    f.settings.caFile = ::testing::TempDir() + "no-such-ca.pem";
    auto m = newClientModel(ex, f.config, f.ctl, f.settings);
    EXPECT_TRUE(m.err);
    EXPECT_NE(m.err.Message().find("no-such-ca.pem"), std::string::npos) << m.err.Message();
    co_return;
  });
}

// ---- heartbeat ----

TEST(Heartbeat, UnansweredPingMakesTheConnectionStale) {
  LogCapture logs;
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    fixture f(ex);
    // As on the real timeline, the grace runs out before the next Ping.
    f.settings.timings.pingInterval = 40ms;
    f.settings.timings.pongCheck = 5ms;
    f.settings.timings.pongGrace = 20ms;
    f.Start();
    std::unique_ptr<conn::Conn> c = co_await f.Accept();
    co_await f.Expect<msg::Auth>(*c);
    // The heartbeat starts only once the client has read the answer, so a
    // time taken before it is written bounds its start from below; a time
    // taken after the update may already lie well past it when the loop
    // was held up in between.
    const auto answered = std::chrono::steady_clock::now();
    msg::AuthResp resp;
    resp.ClientId = "abc";
    EXPECT_FALSE(co_await msg::WriteMsg(*c, resp));
    co_await f.ctl.updates.Recv();
    co_await f.Expect<msg::Ping>(*c);
    // No Pong: the client closes the connection and starts over.
    EXPECT_TRUE(co_await fixture::ClosedByClient(*c));
    EXPECT_GE(std::chrono::steady_clock::now() - answered, 60ms) << "stale before ping + grace";
    EXPECT_EQ(co_await f.ctl.updates.Recv(), mvc::ConnStatus::Reconnecting);
    co_await f.Authenticate();
  });
  auto lines = logs.Lines();
  EXPECT_EQ(countContaining(lines, "[INFO] [client] Last ping: "), 1);
  EXPECT_EQ(countContaining(lines, "[INFO] [client] Connection stale, haven't gotten PongMsg in 0 seconds"), 1);
  EXPECT_EQ(countContaining(lines, "control recovering from failure "), 1);
}

TEST(Heartbeat, PongsKeepTheConnectionAnsweredOrNot) {
  for (bool unasked : {false, true}) {
    SCOPED_TRACE(unasked ? "Pongs sent unasked" : "every Ping answered");
    LogCapture logs;
    RunTask([unasked]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
    fixture f(ex);
      // A Pong must reach the control loop within the grace, so the grace
      // is far beyond what a loaded machine or an emulator holds a process
      // up for, and still runs out before the next Ping.
      f.settings.timings.pingInterval = 400ms;
      f.settings.timings.pongCheck = 5ms;
      f.settings.timings.pongGrace = 300ms;
      f.Start();
      auto [c, auth] = co_await f.Authenticate();
      if (unasked) {
        // Pongs of the server's own accord, more often than the grace.
        chan::Spawn(co_await boost::asio::this_coro::executor, [](conn::Conn& c) -> awaitable<void> {
          for (;;) {
            err::Error e = co_await msg::WriteMsg(c, msg::Pong{});
            if (e) co_return;
            co_await chan::Sleep(10ms);
          }
        }(*c));
      }
      // Three Pings, each one's grace running out before the next: without
      // Pongs the connection would have gone stale at the first.
      for (int i = 0; i < 3; ++i) {
        co_await f.Expect<msg::Ping>(*c);
        if (!unasked) {
          EXPECT_FALSE(co_await msg::WriteMsg(*c, msg::Pong{}));
        }
      }
      c->Close();
      EXPECT_EQ(co_await f.ctl.updates.Recv(), mvc::ConnStatus::Reconnecting);
    });
    EXPECT_EQ(countContaining(logs.Lines(), "Connection stale"), 0);
  }
}

}  // namespace
}  // namespace orvex::client
