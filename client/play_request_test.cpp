#include "client/play_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/model.h"
#include "client/testing_test.h"
#include "conn/testing/fixture.h"
#include "lib/chan/chan.h"
#include "lib/chan/spawn.h"
#include "lib/chan/wait_group.h"
#include "proto/http.h"

namespace orvex::client {
namespace {

using namespace testing;

// A controller the model never needs for a replay.
class idleController final : public mvc::Controller {
 public:
  explicit idleController(asio::any_io_executor ex) : ex_(ex), hub_(ex) {}
  std::string GetWebInspectAddr() const override { return {}; }
  // The one call with a real effect: the task does run on the loop. The coroutines below finish at
  // once, and Update publishes nothing to the hub.
  void Go(awaitable<void> task) override { chan::Spawn(ex_, std::move(task)); }
  awaitable<void> PlayRequest(mvc::Tunnel, std::string) override { co_return; }
  awaitable<void> Shutdown(std::string) override { co_return; }
  awaitable<mvc::StatePtr> State() override { co_return nullptr; }
  awaitable<void> Update(mvc::StatePtr) override { co_return; }
  mvc::Updates& Updates() override { return hub_; }

 private:
  asio::any_io_executor ex_;
  mvc::Updates hub_;
};

// A model with its handlers, a listener on its HTTP handler's hub taken
// before anything is replayed, and a local service to replay against.
struct rig {
  idleController ctl;
  std::shared_ptr<ClientModel> model;
  chan::Chan<proto::TxnPublication> txns;
  Listener local;

  explicit rig(asio::any_io_executor ex) : ctl(ex), local(ex) {
    config::Configuration config;
    // No test here calls Run, the control loop, so no server has to listen at this address.
    config.ServerAddr = "127.0.0.1:1";
    auto m = newClientModel(ex, config, ctl);
    // A constructor cannot return the error; throwing keeps a rig without a model from reaching a
    // test.
    if (m.err) throw std::runtime_error("newClientModel: " + m.err.Message());
    model = m.value;
  }

  // Registering has to be awaited, which the constructor cannot do, so a test calls this itself
  // before its replay.
  awaitable<void> Listen() { txns = co_await http().Txns.Reg(); }

  proto::Http& http() { return dynamic_cast<proto::Http&>(*model->ProtoMap().at("http")); }

  // The protocol name picks the handler that wraps the leg; at() throws for a name the model does
  // not have.
  mvc::Tunnel Tunnel(const std::string& protocol) {
    return mvc::Tunnel{"http://web.example", model->ProtoMap().at(protocol), local.Address()};
  }

  // The distinct transactions among the next n publications, in the order
  // they first appeared.
  awaitable<std::vector<proto::HttpTxnPtr>> Txns(int n) {
    std::vector<proto::HttpTxnPtr> out;
    for (int i = 0; i < n; ++i) {
      std::optional<proto::TxnPublication> t = co_await txns.Recv();
      if (!t) break;
      if (std::find(out.begin(), out.end(), t->Txn) == out.end()) out.push_back(t->Txn);
    }
    co_return out;
  }
};

// The tunnel and payload live in this frame, but m and done are references, so the caller must
// wait on done before letting go of either.
awaitable<void> replayThenDone(ClientModel& m, mvc::Tunnel t, std::string payload, chan::WaitGroup& done) {
  co_await m.PlayRequest(std::move(t), std::move(payload));
  done.Done();
}

awaitable<void> replayWithLimitThenDone(log::Logger& log, mvc::Tunnel t, std::string payload,
                                        conn::Clock::duration limit, chan::WaitGroup& done) {
  co_await playRequest(log, std::move(t), std::move(payload), limit);
  done.Done();
}

// Reads until the stream ends or fails; that error.
awaitable<err::Error> readToEnd(conn::Conn& c, std::string& out) {
  std::vector<char> buf(4096);
  for (;;) {
    conn::IoResult r = co_await c.Read(buf);
    // Appended before the error is looked at, so bytes that arrive together with the end are kept.
    out.append(buf.data(), r.n);
    if (r.err) co_return r.err;
  }
}

mvc::ConnectionContext contextOf(const proto::HttpTxn& t) {
  return t.ConnUserCtx.value();
}

TEST(PlayRequest, TheLimitIsTheCapturesOwn) {
  EXPECT_EQ(kReplayLimit, 120s);
  // PlayRequest takes its limit from teeTimeout and not from kReplayLimit, so only this equality
  // makes the constant true of a model with default timings.
  EXPECT_EQ(Timings{}.teeTimeout, conn::Clock::duration(kReplayLimit));
  EXPECT_EQ(kReplayClientAddr, "127.0.0.1");
}

TEST(PlayRequest, TwoPipelinedRequestsReachTheServiceAsTheyAreAndAreCapturedInOrder) {
  RunTask([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rig r(ex);
    co_await r.Listen();
    const mvc::Tunnel tunnel = r.Tunnel("http");
    const std::string payload =
        "GET /a?x=1 HTTP/1.1\r\nHost: web.example\r\n\r\n"
        "POST /b HTTP/1.1\r\nHost: web.example\r\nContent-Length: 5\r\n\r\nhello";
    chan::WaitGroup done;
    // Counted before the task is spawned; otherwise Wait could find a count of zero and return
    // while the replay still runs.
    done.Add(1);
    chan::Spawn(ex, replayThenDone(*r.model, tunnel, payload, done));

    std::unique_ptr<conn::Conn> svc = co_await r.local.Accept();
    std::string got;
    co_await ReadFull(*svc, got, payload.size());
    EXPECT_EQ(got, payload);
    const std::string answers =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
        "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
    EXPECT_FALSE((co_await svc->Write(answers)).err);
    // The replay reads until its stream ends, so without this close it would stay until the limit.
    svc->Close();

    // Each transaction is published twice: after its request and after its
    // response.
    std::vector<proto::HttpTxnPtr> txns = co_await r.Txns(4);
    co_await done.Wait();
    // An ASSERT macro leaves by a plain return, which a coroutine does not allow; hence the
    // explicit check before indexing.
    if (txns.size() != 2) {
      ADD_FAILURE() << "transactions: " << txns.size();
      co_return;
    }
    EXPECT_EQ(txns[0]->Req.target(), "/a?x=1");
    EXPECT_EQ(txns[1]->Req.target(), "/b");
    EXPECT_EQ(txns[1]->Req.BodyBytes(), "hello");
    for (const auto& [txn, status] : {std::pair{txns[0], 200u}, std::pair{txns[1], 201u}}) {
      EXPECT_TRUE(txn->Resp && txn->Resp->result_int() == status);
      mvc::ConnectionContext ctx = contextOf(*txn);
      EXPECT_EQ(ctx.ClientAddr, "127.0.0.1");
      EXPECT_EQ(ctx.Tunnel, tunnel);
    }
  });
}

TEST(PlayRequest, ATcpTunnelSendsTheBytesAndReadsTheAnswerUncaptured) {
  RunTask([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rig r(ex);
    co_await r.Listen();
    const std::string payload = "GET / HTTP/1.0\r\n\r\n";
    chan::WaitGroup done;
    done.Add(1);
    chan::Spawn(ex, replayThenDone(*r.model, r.Tunnel("tcp"), payload, done));

    std::unique_ptr<conn::Conn> svc = co_await r.local.Accept();
    std::string got;
    co_await ReadFull(*svc, got, payload.size());
    EXPECT_EQ(got, payload);
    // More than one read's worth, so the replay reads on until the end.
    EXPECT_FALSE((co_await svc->Write("HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'x'))).err);
    svc->Close();
    co_await done.Wait();
    // TryRecv does not wait, so it is asked only once the whole replay is over.
    EXPECT_FALSE(r.txns.TryRecv()) << "a tcp tunnel's leg is not inspected";
  });
}

TEST(PlayRequest, AServiceThatIsDownIsLoggedOnTheModelAndNothingElseHappens) {
  // Declared outside the task, like addr, because the lines are examined after the loop has
  // finished.
  LogCapture logs;
  std::string addr;
  RunTask([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rig r(ex);
    co_await r.Listen();
    // A port held but not listened on refuses connections. A closed
    // listener's port would not do: a test running beside this one may be
    // given it and would take the replay for its own traffic.
    asio::ip::tcp::socket held(ex);
    held.open(asio::ip::tcp::v4());
    // Port 0 lets the system choose a free port, which local_endpoint then reports.
    held.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    addr = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
    mvc::Tunnel tunnel{"http://web.example", r.model->ProtoMap().at("http"), addr};
    std::string payload = "GET / HTTP/1.1\r\nHost: web.example\r\n\r\n";
    // Awaited directly: with no service to play, the test has nothing to do meanwhile.
    co_await r.model->PlayRequest(std::move(tunnel), std::move(payload));
    // Lets other ready tasks run first, so that a publication still on its way would be seen.
    co_await conn::testing::Yield();
    EXPECT_FALSE(r.txns.TryRecv()) << "no leg, so no transaction";
  });
  // The error's own text varies with the platform; its start does not.
  const std::string want = "[WARN] [client] Failed to open private leg to " + addr + ": dial tcp ";
  std::vector<std::string> lines = logs.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(want) != std::string::npos; }),
            1);
}

TEST(PlayRequest, TheLimitEndsTheWaitOnAServiceThatKeepsTheLegOpen) {
  LogCapture logs;
  const conn::Clock::duration limit = 100ms;
  RunTask([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rig r(ex);
    co_await r.Listen();
    const std::string payload = "GET /keep HTTP/1.1\r\nHost: web.example\r\n\r\n";
    chan::WaitGroup done;
    done.Add(1);
    // Taken before the spawn, hence before the deadline is set, so the elapsed time cannot fall
    // short of the limit however slow the machine is.
    const conn::Clock::time_point start = conn::Clock::now();
    // Calls playRequest itself, since the model's PlayRequest offers no way to pass 100 ms.
    chan::Spawn(ex, replayWithLimitThenDone(*r.model, r.Tunnel("http"), payload, limit, done));

    std::unique_ptr<conn::Conn> svc = co_await r.local.Accept();
    std::string got;
    co_await ReadFull(*svc, got, payload.size());
    // A whole answer, and the connection kept open for the next request.
    EXPECT_FALSE((co_await svc->Write(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))).err);
    // One transaction, published after its request and again after its response, so two
    // publications give one entry.
    std::vector<proto::HttpTxnPtr> txns = co_await r.Txns(2);
    EXPECT_EQ(txns.size(), 1u);
    EXPECT_TRUE(!txns.empty() && txns[0]->Resp) << "the answer is captured before the limit";

    // The service waits; the client closes the leg when the limit is up.
    std::string more;
    // The service has not closed its end, so an end of stream here can only come from the replay
    // closing the leg.
    err::Error end = co_await readToEnd(*svc, more);
    EXPECT_TRUE(conn::IsEof(end)) << end.Message();
    EXPECT_EQ(more, "");
    co_await done.Wait();
    EXPECT_GE(conn::Clock::now() - start, limit) << "closed before the limit";
  });
  EXPECT_EQ(logs.Ending("The local service did not end its answer within 100 ms; closing the replay leg").size(), 1u);
}

}  // namespace
}  // namespace orvex::client
