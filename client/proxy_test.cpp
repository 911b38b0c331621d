#include "client/proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "client/data_loops.h"
#include "client/testing_test.h"
#include "conn/tee.h"
#include "conn/testing/fixture.h"
#include "lib/chan/spawn.h"
#include "lib/chan/timer.h"
#include "lib/chan/wait_group.h"
#include "proto/protocol.h"

namespace orvex::client {
namespace {

using namespace testing;

// The page for a tunnel http://a<b.localhost:8080 whose local service is
// 127.0.0.1:80&x"'>, written out by hand.
constexpr std::string_view kGoldenPage =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Web服务错误</title>\n"
    "<meta name=\"viewport\" content=\"initial-scale=1,maximum-scale=1,user-scalable=no\">\n"
    "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge,chrome=1\">\n"
    "<style>\n"
    "html, body { height: 100%; }\n"
    "body { margin: 0; padding: 0; width: 100%; display: table; font-weight: 100; font-family: \"Microsoft "
    "YaHei\",Arial,Helvetica,sans-serif; }\n"
    ".container { text-align: center; display: table-cell; vertical-align: middle; }\n"
    ".content { border: 1px solid #ebccd1; text-align: center; display: inline-block; background-color: #f2dede; "
    "color: #a94442; padding: 30px; }\n"
    ".title { font-size: 18px; }\n"
    ".credit { margin-top: 30px; text-align: right; color: #000; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<div class=\"container\">\n"
    "<div class=\"content\">\n"
    "<div class=\"title\">隧道 http://a&lt;b.localhost:8080 无效<br>无法连接到<strong>127.0.0.1:80&amp;x&#34;&#39;&gt;"
    "</strong>. 此端口尚未提供Web服务</div>\n"
    "<div class=\"credit\">Powered By https://velmor.example.net/</div>\n"
    "</div>\n"
    "</div>\n"
    "</body>\n"
    "</html>\n";

TEST(ProxyTest, ErrorPageAndReplyByteForByte) {
  // Between them the two addresses hold all five characters that HTML escaping replaces: < in the
  // URL, and &, \", ' and > in the local address.
  const std::string publicUrl = "http://a<b.localhost:8080";
  const std::string localAddr = "127.0.0.1:80&x\"'>";
  EXPECT_EQ(ErrorPage(publicUrl, localAddr), kGoldenPage);
  // Bare line feeds, the length in bytes (each Chinese character is three).
  EXPECT_EQ(BadGatewayReply(publicUrl, localAddr),
            "HTTP/1.0 502 Bad Gateway\nContent-Type: text/html\nContent-Length: " +
                std::to_string(kGoldenPage.size()) + "\n\n" + std::string(kGoldenPage));
}

// A handler that records the context it is given and passes the
// connection through.
class recordingProtocol final : public proto::Protocol {
 public:
  // The name decides what a failed local dial does: \"http\" gets the visitor a 502 reply, while
  // \"tcp\" only closes the connection.
  explicit recordingProtocol(std::string name) : name_(std::move(name)) {}
  std::string_view GetName() const override { return name_; }
  std::unique_ptr<conn::Conn> WrapConn(std::unique_ptr<conn::Conn> c, mvc::ConnectionContext ctx) override {
    contexts.push_back(ctx);
    // Hands back the very connection it was given, so the join runs on the private leg itself.
    return c;
  }
  std::vector<mvc::ConnectionContext> contexts;

 private:
  std::string name_;
};

// An inspecting handler: the leg in a tee whose copies are counted on the
// loop ex (set by the test before the visitor comes).
class teeProtocol final : public proto::Protocol {
 public:
  std::string_view GetName() const override { return "http"; }
  std::unique_ptr<conn::Conn> WrapConn(std::unique_ptr<conn::Conn> c, mvc::ConnectionContext) override {
    auto tee = std::make_unique<conn::Tee>(ex, std::move(c));
    chan::Spawn(ex, count(tee->ReadBuffer()));
    chan::Spawn(ex, count(tee->WriteBuffer()));
    return tee;
  }
  asio::any_io_executor ex;
  std::size_t watched = 0;

 private:
  awaitable<void> count(conn::TeeReader r) {
    for (;;) {
      err::Error e = co_await r.Fill();
      if (e) co_return;
      watched += r.Buffer().size();
      r.Buffer().consume(r.Buffer().size());
    }
  }
};

// The least controller a ClientModel can be built with. Go really spawns its task and Update
// counts the call; the other coroutines finish at once, with State giving null.
class countingController final : public mvc::Controller {
 public:
  explicit countingController(asio::any_io_executor ex) : ex_(ex), hub_(ex) {}
  std::string GetWebInspectAddr() const override { return {}; }
  void Go(awaitable<void> task) override { chan::Spawn(ex_, std::move(task)); }
  awaitable<void> PlayRequest(mvc::Tunnel, std::string) override { co_return; }
  awaitable<void> Shutdown(std::string) override { co_return; }
  awaitable<mvc::StatePtr> State() override { co_return nullptr; }
  awaitable<void> Update(mvc::StatePtr) override {
    ++updates;
    co_return;
  }
  mvc::Updates& Updates() override { return hub_; }
  int updates = 0;

 private:
  asio::any_io_executor ex_;
  mvc::Updates hub_;
};

// The Samples fields say how often a histogram was updated, while bytesIn and bytesOut are byte
// totals, so one join of 18 bytes gives 1 and 18.
struct seen {
  std::string atLocal, atVisitor;
  int updates = 0;
  std::int64_t bytesIn = 0, bytesOut = 0, bytesInSamples = 0, bytesOutSamples = 0;
  std::int64_t conns = 0, setups = 0, connTimes = 0;
};

awaitable<void> runPrivate(ClientModel& m, std::unique_ptr<conn::Conn> pxy, mvc::Tunnel t, chan::WaitGroup& done) {
  co_await startPrivateConnection(m, std::move(pxy), std::move(t), "1.2.3.4:5678");
  done.Done();
}

awaitable<std::string> readToEnd(conn::Conn& c) {
  std::string out;
  std::vector<char> buf(4096);
  for (;;) {
    conn::IoResult r = co_await c.Read(buf);
    // Appended before the error is looked at, so bytes that arrive together with the end of the
    // stream are kept. Whatever the error, it ends the read.
    out.append(buf.data(), r.n);
    if (r.err) co_return out;
  }
}

// Runs startPrivateConnection for a visitor that sends `request`; the local
// service, when up, reads it, answers and closes.
seen runVisitor(std::shared_ptr<proto::Protocol> handler, bool localUp, const std::string& request,
                const std::string& answer, std::string* localAddrOut = nullptr, DataLoops* loops = nullptr) {
  seen out;
  RunTask([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    countingController ctl(ex);
    config::Configuration config;
    config.ServerAddr = "127.0.0.1:1";
    ModelSettings settings;
    settings.dataLoops = loops;
    if (auto* tee = dynamic_cast<teeProtocol*>(handler.get())) tee->ex = ex;
    auto model = newClientModel(ex, config, ctl, settings);
    EXPECT_FALSE(model.err);
    Listener local(ex), server(ex);
    std::string localAddr = local.Address();
    // A port held but not listened on refuses connections; a closed
    // listener's port could be handed to a test running in parallel.
    asio::ip::tcp::socket held(ex);
    if (!localUp) {
      held.open(asio::ip::tcp::v4());
      held.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      localAddr = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
    }
    if (localAddrOut) *localAddrOut = localAddr;
    mvc::Tunnel tunnel{"http://web.localhost:8080", handler, localAddr};

    auto pxy = co_await conn::Dial(server.Address(), "pxy", std::nullopt);
    EXPECT_FALSE(pxy.err);
    std::unique_ptr<conn::Conn> visitor = co_await server.Accept();
    chan::WaitGroup done;
    done.Add(1);
    chan::Spawn(ex, runPrivate(*model.value, std::move(pxy.value), tunnel, done));
    EXPECT_FALSE((co_await visitor->Write(request)).err);
    if (localUp) {
      std::unique_ptr<conn::Conn> svc = co_await local.Accept();
      co_await ReadFull(*svc, out.atLocal, request.size());
      EXPECT_FALSE((co_await svc->Write(answer)).err);
      svc->Close();
    }
    out.atVisitor = co_await readToEnd(*visitor);
    co_await done.Wait();
    ClientMetrics& m = model.value->Metrics();
    // A pair joined on a data loop reports when its join is over, after its
    // proxy task has ended.
    if (loops && localUp) {
      for (int i = 0; i < 500 && m.connTimer.Count() == 0; ++i) co_await chan::Sleep(std::chrono::milliseconds(10));
    }
    out.updates = ctl.updates;
    out.bytesIn = m.bytesInCount.Count();
    out.bytesOut = m.bytesOutCount.Count();
    out.bytesInSamples = m.bytesIn.Count();
    out.bytesOutSamples = m.bytesOut.Count();
    out.conns = m.connMeter.Count();
    out.setups = m.proxySetupTimer.Count();
    out.connTimes = m.connTimer.Count();
  });
  return out;
}

TEST(ProxyTest, APrivateLegIsJoinedWithTheContextAndCounted) {
  auto handler = std::make_shared<recordingProtocol>("tcp");
  seen s = runVisitor(handler, true, "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\nhello");
  EXPECT_EQ(s.atLocal, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(s.atVisitor, "HTTP/1.0 200 OK\r\n\r\nhello");
  // An assertion rather than an expectation, because the lines below index the first element.
  ASSERT_EQ(handler->contexts.size(), 1u);
  EXPECT_EQ(handler->contexts[0].ClientAddr, "1.2.3.4:5678");
  EXPECT_EQ(handler->contexts[0].Tunnel.PublicUrl, "http://web.localhost:8080");
  EXPECT_EQ(handler->contexts[0].Tunnel.Protocol.get(), handler.get());
  // The recorded context holds the handler itself: let the cycle go.
  handler->contexts.clear();
  // In means towards the local service, the join's first connection: 14 characters of request line
  // and two CRLF pairs make 18. The answer is 15 + 4 + 5 = 24.
  EXPECT_EQ(s.bytesIn, 18);
  EXPECT_EQ(s.bytesOut, 24);
  EXPECT_EQ(s.bytesInSamples, 1);
  EXPECT_EQ(s.bytesOutSamples, 1);
  EXPECT_EQ(s.conns, 1);
  EXPECT_EQ(s.setups, 1);
  EXPECT_EQ(s.connTimes, 1);
  // One when the leg opened, one when the join ended.
  EXPECT_EQ(s.updates, 2);
}

// With data loops the pair is copied on one of them: the same bytes, the
// same counts and the same updates, all reported back to the model's loop.
TEST(ProxyTest, APairIsCopiedOnADataLoopAndReportedBack) {
  DataLoops loops(2);
  ASSERT_EQ(loops.Size(), 2u);
  auto handler = std::make_shared<recordingProtocol>("tcp");
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\n" + std::string(100000, 'x');
  for (int i = 0; i < 3; ++i) {
    seen s = runVisitor(handler, true, request, answer, nullptr, &loops);
    EXPECT_EQ(s.atLocal, request);
    EXPECT_EQ(s.atVisitor, answer);
    EXPECT_EQ(s.bytesIn, static_cast<std::int64_t>(request.size()));
    EXPECT_EQ(s.bytesOut, static_cast<std::int64_t>(answer.size()));
    EXPECT_EQ(s.connTimes, 1);
    EXPECT_EQ(s.updates, 2);
  }
  handler->contexts.clear();
  EXPECT_EQ(loops.Handed(), 3u);
}

// An inspected leg cannot leave the loop its capture runs on: the pair is
// copied there, and the copies reach the tee's readers.
TEST(ProxyTest, AnInspectedPairStaysOnTheModelsLoop) {
  DataLoops loops(2);
  auto handler = std::make_shared<teeProtocol>();
  seen s = runVisitor(handler, true, "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\nhello", nullptr, &loops);
  EXPECT_EQ(s.atVisitor, "HTTP/1.0 200 OK\r\n\r\nhello");
  EXPECT_EQ(s.bytesOut, 24);
  EXPECT_EQ(loops.Handed(), 0u);
  EXPECT_EQ(handler->watched, 18u + 24u);
}

TEST(ProxyTest, ALocalServiceDownGivesAnHttpVisitorThe502Page) {
  // Created before the run so that the warning logged during it is captured.
  LogCapture log;
  auto handler = std::make_shared<recordingProtocol>("http");
  std::string localAddr;
  seen s = runVisitor(handler, false, "GET / HTTP/1.1\r\nHost: web.localhost\r\n\r\n", "", &localAddr);
  EXPECT_EQ(s.atVisitor, BadGatewayReply("http://web.localhost:8080", localAddr));
  // The dial fails before WrapConn is reached, so the handler never sees a connection.
  EXPECT_TRUE(handler->contexts.empty());
  // None of these counts can be negative, so a sum of zero means that each is zero.
  EXPECT_EQ(s.conns + s.setups + s.connTimes + s.bytesInSamples + s.updates, 0);
  bool found = false;
  for (const std::string& line : log.Lines()) {
    // Matches the level, the connection's tag and the message up to the colon. The dial error
    // after it is left out because its text depends on the system.
    if (line.find("[WARN] [pxy:") != std::string::npos &&
        line.find("Failed to open private leg " + localAddr + ": ") != std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found);
}

// The same failure with a handler not named \"http\": the visitor gets no bytes, only the end of
// the connection, as an HTTP reply would be noise in another protocol.
TEST(ProxyTest, ALocalServiceDownClosesATcpVisitor) {
  auto handler = std::make_shared<recordingProtocol>("tcp");
  seen s = runVisitor(handler, false, "hello", "");
  EXPECT_EQ(s.atVisitor, "");
  EXPECT_EQ(s.conns + s.setups + s.updates, 0);
}

}  // namespace
}  // namespace orvex::client
