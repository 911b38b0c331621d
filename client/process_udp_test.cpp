#include "client/process_udp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/testing_test.h"
#include "conn/testing/fixture.h"
#include "lib/chan/spawn.h"
#include "lib/chan/timer.h"
#include "lib/chan/wait_group.h"
#include "msg/udp.h"
#include "proto/udp.h"

namespace orvex::client {
namespace {

using namespace testing;
using udp = asio::ip::udp;

// A local UDP service: records every datagram with its sender and, unless
// silent, answers "echo:" and the datagram (or `answer` when set).
struct localService {
  udp::socket sock;
  // Looked at only after the datagram is recorded, so a silent service still lets LocalGot make
  // progress.
  bool silent = false;
  std::string answer;
  std::vector<std::pair<udp::endpoint, std::string>> got;

  // Port 0 lets the system pick a free port, so the address is known only once the socket is
  // bound.
  explicit localService(asio::any_io_executor ex) : sock(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string Address() const { return "127.0.0.1:" + std::to_string(sock.local_endpoint().port()); }

  static awaitable<void> serve(localService& s) {
    // 65536 bytes hold the largest possible UDP payload, so got records every datagram whole.
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      // as_tuple returns the error as a value instead of throwing, so closing the socket ends the
      // loop quietly.
      auto [ec, n] = co_await s.sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      s.got.emplace_back(from, std::string(buf.data(), n));
      if (s.silent) continue;
      std::string out = s.answer.empty() ? "echo:" + std::string(buf.data(), n) : s.answer;
      co_await s.sock.async_send_to(asio::buffer(out), from, asio::as_tuple(asio::use_awaitable));
    }
  }
};

// The tunnel server's end of a UDP tunnel's proxy connection, the client's
// end run by a forwarder, and the local service it forwards to.
struct udpFixture {
  Listener listener;
  localService local;
  // Declared before proc, which keeps a reference to *client: members are destroyed in reverse
  // order, so the forwarder goes first.
  std::unique_ptr<conn::Conn> server, client;
  std::unique_ptr<UdpProcesser> proc;
  chan::WaitGroup running;

  explicit udpFixture(asio::any_io_executor ex) : listener(ex), local(ex) {}

  // The default limit of an hour keeps the idle timeout out of tests that are not about it. An
  // empty localAddr means the fixture's own service.
  awaitable<void> Start(std::chrono::steady_clock::duration idle = 1h, std::string localAddr = "") {
    auto ex = co_await asio::this_coro::executor;
    chan::Spawn(ex, localService::serve(local));
    // The dial can finish before Accept is awaited, because a listening TCP socket queues
    // connections.
    auto c = co_await conn::Dial(listener.Address(), "pxy", std::nullopt);
    EXPECT_FALSE(c.err);
    client = std::move(c.value);
    server = co_await listener.Accept();
    mvc::Tunnel t{"udp://127.0.0.1:9000", std::make_shared<proto::Udp>(),
                  localAddr.empty() ? local.Address() : localAddr};
    proc = std::make_unique<UdpProcesser>(*client, t, idle);
    // Counted before the task is spawned, so a Wait cannot see zero while Run has yet to start.
    running.Add(1);
    chan::Spawn(ex, run(*proc, running));
  }

  static awaitable<void> run(UdpProcesser& p, chan::WaitGroup& running) {
    co_await p.Run();
    running.Done();
  }

  // src becomes the packet's remote source, the key under which the forwarder keeps a socket. The
  // destination is the same address as in the tunnel's public URL.
  awaitable<void> Send(const std::string& src, const std::string& payload) {
    auto addr = msg::ParseUdpAddr(src);
    EXPECT_FALSE(addr.err);
    std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
    msg::UdpPacket p = msg::NewUdpPacket(bytes, addr.value, msg::ParseUdpAddr("127.0.0.1:9000").value);
    EXPECT_FALSE(co_await msg::WriteMsgUDP(*server, p));
  }

  // Takes the next packet whichever source it is for, so a test with several sources awaits each
  // reply before the next send.
  awaitable<msg::UdpPacket> Reply() {
    msg::UdpPacket p;
    err::Error e = co_await msg::ReadMsgOfUDP(*server, p);
    EXPECT_FALSE(e) << e.Message();
    co_return p;
  }

  // Waits until the local service has seen n datagrams.
  awaitable<void> LocalGot(std::size_t n) {
    while (local.got.size() < n) co_await chan::Sleep(1ms);
  }
};

std::string text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The fixture always passes an idle limit of its own, so the default of 300 seconds is checked
// only here.
TEST(ProcessUdpTest, LimitsAreTheRealOnes) {
  EXPECT_EQ(kUdpReplyBuffer, 32767u);
  EXPECT_EQ(kUdpReplyIdle, 300s);
}

TEST(ProcessUdpTest, EachSourceHasItsOwnSocketAndGetsItsOwnAnswers) {
  std::vector<msg::UdpPacket> replies;
  std::string localAddr;
  std::vector<std::pair<udp::endpoint, std::string>> got;
  std::size_t sources = 0;
  RunTask([&]() -> awaitable<void> {
    udpFixture f(co_await asio::this_coro::executor);
    co_await f.Start();
    localAddr = f.local.Address();
    co_await f.Send("10.1.2.3:1000", "one");
    replies.push_back(co_await f.Reply());
    co_await f.Send("[2001:db8::1]:2000", "two");
    replies.push_back(co_await f.Reply());
    co_await f.Send("10.1.2.3:1000", "three");
    replies.push_back(co_await f.Reply());
    sources = f.proc->Sources();
    // Copied out now because the fixture, and the service's record with it, dies with this
    // coroutine.
    got = f.local.got;
    f.server->Close();
    co_await f.running.Wait();
  });
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(text(replies[0].Content), "echo:one");
  EXPECT_EQ(replies[0].DstStr, "10.1.2.3:1000");
  // A reply runs the other way: its source is the local service and its destination the remote
  // peer.
  EXPECT_EQ(replies[0].SrcStr, localAddr);
  EXPECT_EQ(text(replies[1].Content), "echo:two");
  EXPECT_EQ(replies[1].DstStr, "[2001:db8::1]:2000");
  EXPECT_EQ(replies[1].SrcStr, localAddr);
  EXPECT_EQ(text(replies[2].Content), "echo:three");
  EXPECT_EQ(replies[2].DstStr, "10.1.2.3:1000");
  ASSERT_EQ(got.size(), 3u);
  // Two sources, two local ports; the second datagram of a source reuses
  // its socket.
  EXPECT_NE(got[0].first.port(), got[1].first.port());
  EXPECT_EQ(got[0].first.port(), got[2].first.port());
  EXPECT_EQ(sources, 2u);
}

// An empty datagram is a datagram: it reaches the service and its answer
// comes back, first of its source or later (qemu-user refused the null
// buffer of an empty payload).
TEST(ProcessUdpTest, AnEmptyDatagramIsForwardedAndAnswered) {
  std::vector<msg::UdpPacket> replies;
  std::vector<std::pair<udp::endpoint, std::string>> got;
  RunTask([&]() -> awaitable<void> {
    udpFixture f(co_await asio::this_coro::executor);
    co_await f.Start();
    co_await f.Send("10.1.2.3:1000", "");
    replies.push_back(co_await f.Reply());
    co_await f.Send("10.1.2.3:1000", "after");
    replies.push_back(co_await f.Reply());
    co_await f.Send("10.1.2.3:1000", "");
    replies.push_back(co_await f.Reply());
    got = f.local.got;
    f.server->Close();
    co_await f.running.Wait();
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].second, "");
  EXPECT_EQ(got[1].second, "after");
  EXPECT_EQ(got[2].second, "");
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(text(replies[0].Content), "echo:");
  EXPECT_EQ(replies[0].DstStr, "10.1.2.3:1000");
  EXPECT_EQ(text(replies[1].Content), "echo:after");
  EXPECT_EQ(text(replies[2].Content), "echo:");
}

TEST(ProcessUdpTest, RepliesAreCutToTheBuffer) {
  msg::UdpPacket reply;
  RunTask([&]() -> awaitable<void> {
    udpFixture f(co_await asio::this_coro::executor);
    // 40000 bytes still fit in one UDP datagram, so the service can send them and the cut to 32767
    // happens on the forwarder's read. Set before Start, which launches the service.
    f.local.answer = std::string(40000, 'a');
    co_await f.Start();
    co_await f.Send("10.0.0.1:5", "big?");
    reply = co_await f.Reply();
    f.server->Close();
    co_await f.running.Wait();
  });
  EXPECT_EQ(reply.Content.size(), 32767u);
}

TEST(ProcessUdpTest, ASilentServiceTimesTheSocketOut) {
  std::vector<std::pair<udp::endpoint, std::string>> got;
  RunTask([&]() -> awaitable<void> {
    udpFixture f(co_await asio::this_coro::executor);
    f.local.silent = true;
    co_await f.Start(50ms);
    co_await f.Send("10.0.0.1:5", "a");
    co_await f.LocalGot(1);
    // The socket should still be there: LocalGot polls every millisecond, well inside the 50 ms
    // limit.
    EXPECT_EQ(f.proc->Sources(), 1u);
    // The reply task gives up on its own and removes the socket.
    while (f.proc->Sources() != 0) co_await chan::Sleep(5ms);
    // The same source again, now without a table entry, so the forwarder has to dial afresh.
    co_await f.Send("10.0.0.1:5", "b");
    co_await f.LocalGot(2);
    got = f.local.got;
    f.server->Close();
    co_await f.running.Wait();
  });
  ASSERT_EQ(got.size(), 2u);
  // A new socket, so a new local port.
  EXPECT_NE(got[0].first.port(), got[1].first.port());
}

TEST(ProcessUdpTest, ASourceWhoseFirstWriteFailedIsNotLost) {
  std::vector<msg::UdpPacket> replies;
  RunTask([&]() -> awaitable<void> {
    udpFixture f(co_await asio::this_coro::executor);
    co_await f.Start();
    // Larger than any datagram: the local write fails.
    co_await f.Send("10.0.0.1:5", std::string(70000, 'x'));
    // Only this datagram can produce an answer, so the single Reply below must be for it, which
    // shows that the source still works after the failed write.
    co_await f.Send("10.0.0.1:5", "small");
    replies.push_back(co_await f.Reply());
    f.server->Close();
    co_await f.running.Wait();
  });
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(text(replies[0].Content), "echo:small");
}

TEST(ProcessUdpTest, AnUnresolvableServiceDropsDatagramsAndKeepsReading) {
  // Both start at the value that fails the checks, so a body that stops early cannot pass.
  std::size_t sources = 1;
  bool endedBeforeClose = true;
  RunTask([&]() -> awaitable<void> {
    udpFixture f(co_await asio::this_coro::executor);
    // A service name that names nothing: no lookup leaves the machine.
    co_await f.Start(1h, "127.0.0.1:no-such-velmor-service");
    co_await f.Send("10.0.0.1:5", "a");
    co_await f.Send("10.0.0.2:5", "b");
    // A dropped datagram leaves no event to wait for, so the test just gives the read loop turns
    // to take both.
    co_await conn::testing::Yield(50);
    // Start counted one for the forwarder's task, so a count of zero would mean that Run had
    // already returned.
    endedBeforeClose = f.running.Count() == 0;
    sources = f.proc->Sources();
    f.server->Close();
    co_await f.running.Wait();
  });
  EXPECT_FALSE(endedBeforeClose);
  EXPECT_EQ(sources, 0u);
}

TEST(ProcessUdpTest, TheEndOfTheProxyConnectionClosesEverySocket) {
  std::size_t sourcesAfter = 1;
  RunTask([&]() -> awaitable<void> {
    udpFixture f(co_await asio::this_coro::executor);
    f.local.silent = true;
    co_await f.Start();  // the idle limit alone would keep them an hour
    co_await f.Send("10.0.0.1:5", "a");
    co_await f.Send("10.0.0.2:5", "b");
    co_await f.LocalGot(2);
    f.server->Close();
    // Run returns only when both reply tasks have ended. With an hour's idle limit and a service
    // that never answers, only the closing of their sockets can end them this soon.
    co_await f.running.Wait();
    sourcesAfter = f.proc->Sources();
  });
  EXPECT_EQ(sourcesAfter, 0u);
}

}  // namespace
}  // namespace orvex::client
