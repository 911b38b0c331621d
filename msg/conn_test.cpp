#include "msg/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "msg/fake_conn_test.h"
#include "msg/frame.h"

namespace orvex::msg {
namespace {

using fake::FakeConn;
using fake::Frame;
using fake::Logged;
using fake::RunTask;

const std::string kPingBody = R"({"Type":"Ping","Payload":{}})";
const std::string kPingFrame = std::string("\x1C\0\0\0\0\0\0\0", 8) + kPingBody;

Auth secretAuth() {
  Auth a;
  a.Version = "4";
  a.MmVersion = "2.1";
  a.User = "acct-token-1";
  a.OS = "linux";
  a.AuthToken = "acct-token-1";
  a.ClientToken = "client-token-2";
  a.UserId = 12;
  return a;
}

TEST(WriteMsg, PingFrameAndLogLine) {
  FakeConn s;
  EXPECT_FALSE(RunTask(WriteMsg(s, Ping{})));
  EXPECT_EQ(s.output, kPingFrame);
  EXPECT_EQ(s.debug, std::vector<std::string>{Logged("Writing message: " + kPingBody)});
}

TEST(WriteMsg, AuthSecretsMaskedInTheLogOnly) {
  FakeConn s;
  EXPECT_FALSE(RunTask(WriteMsg(s, secretAuth())));
  const std::string body =
      R"({"Type":"Auth","Payload":{"Version":"4","MmVersion":"2.1","User":"acct-token-1",)"
      R"("Password":"","OS":"linux","Arch":"","ClientId":"","UserId":12,)"
      R"("AuthToken":"acct-token-1","ClientToken":"client-token-2"}})";
  EXPECT_EQ(s.output, Frame(body));
  ASSERT_EQ(s.debug.size(), 1u);
  EXPECT_EQ(s.debug[0],
            Logged(R"(Writing message: {"Type":"Auth","Payload":{"Version":"4","MmVersion":"2.1",)"
            R"("User":"********","Password":"","OS":"linux","Arch":"","ClientId":"",)"
            R"("UserId":12,"AuthToken":"********","ClientToken":"********"}})"));

  FakeConn r;
  r.input = s.output;
  auto m = RunTask(ReadMsg(r));
  ASSERT_FALSE(m.err) << m.err.Message();
  EXPECT_EQ(std::get<Auth>(m.value).ClientToken, "client-token-2");
  for (const auto& line : r.debug) {
    EXPECT_EQ(line.find("token-"), std::string::npos) << line;
  }
}

TEST(WriteMsg, NoLogWhenDebugIsOffAndWriteErrorReturned) {
  FakeConn s;
  s.debugEnabled = false;
  s.failWrite = 0;
  EXPECT_EQ(RunTask(WriteMsg(s, Ping{})).Message(), "write failed");
  EXPECT_TRUE(s.debug.empty());
}

TEST(ReadMsg, LogLinesOfOneMessage) {
  FakeConn s;
  s.input = kPingFrame;
  auto m = RunTask(ReadMsg(s));
  ASSERT_FALSE(m.err) << m.err.Message();
  EXPECT_TRUE(std::holds_alternative<Ping>(m.value));
  EXPECT_EQ(s.debug, (std::vector<std::string>{Logged("Waiting to read message"),
                                               Logged("Reading message with length: 28"),
                                               Logged("Read message " + kPingBody)}));
}

// Two frames, the second large enough to need many reads of a TLS record's
// size, delivered in every way: one byte per read, a record's worth per
// read, and split in two at every position.
TEST(ReadMsg, BodyReadUntilComplete) {
  StartProxy big;
  big.Url = std::string(40000, 'u');
  big.ClientAddr = "1.2.3.4:5";
  const std::string input =
      Frame(R"({"Type":"NewTunnel","Payload":{"Url":"tcp://x:1","IsTls":true}})") +
      Frame(Pack(big).value);
  auto check = [&](FakeConn& s, const std::string& what) {
    auto first = RunTask(ReadMsg(s));
    ASSERT_FALSE(first.err) << what << ": " << first.err.Message();
    EXPECT_EQ(std::get<NewTunnel>(first.value).Url, "tcp://x:1") << what;
    auto second = RunTask(ReadMsg(s));
    ASSERT_FALSE(second.err) << what << ": " << second.err.Message();
    EXPECT_EQ(std::get<StartProxy>(second.value).Url, big.Url) << what;
    EXPECT_EQ(s.pos, input.size());
  };
  for (std::size_t limit : {std::size_t{1}, std::size_t{16384}}) {
    FakeConn s;
    s.input = input;
    s.readLimit = limit;
    s.debugEnabled = limit != 1;
    check(s, "limit " + std::to_string(limit));
  }
  const std::size_t firstFrame = input.size() - Frame(Pack(big).value).size();
  for (std::size_t cut = 1; cut < firstFrame + 20; ++cut) {
    FakeConn s;
    s.input = input;
    s.cuts = {cut};
    s.debugEnabled = false;
    check(s, "cut " + std::to_string(cut));
  }
}

TEST(ReadMsg, StreamEndsEarly) {
  struct Case {
    std::string input;
    std::size_t readLimit;
    const char* want;
  } cases[] = {
      {"", 100, "EOF"},
      {std::string("\x1C\0\0", 3), 100, "unexpected EOF"},
      {std::string(kPingFrame, 0, 8), 100, "Expected to read 28 bytes, but only read 0"},
      {std::string(kPingFrame, 0, 8 + 10), 100, "Expected to read 28 bytes, but only read 10"},
      // The count is all that arrived, not what the last read returned.
      {std::string(kPingFrame, 0, 8 + 27), 1, "Expected to read 28 bytes, but only read 27"},
  };
  for (const auto& c : cases) {
    FakeConn s;
    s.input = c.input;
    s.readLimit = c.readLimit;
    EXPECT_EQ(RunTask(ReadMsg(s)).err.Message(), c.want) << c.input.size();
  }
}

// What a failed read is, told by its kind: the clean end, an end inside a
// frame, bytes that break the protocol, or the connection's own error.
TEST(ReadMsg, ErrorKinds) {
  using err::Kind;
  struct Case {
    const char* name;
    std::string input;
    Kind kind;
  } cases[] = {
      {"clean end", "", Kind::kEof},
      {"end in the length", std::string("\x1C\0\0", 3), Kind::kUnexpectedEof},
      {"end in the body", std::string(kPingFrame, 0, 8 + 10), Kind::kUnexpectedEof},
      {"negative length", std::string(8, '\xFF') + kPingBody, Kind::kProtocol},
      {"not JSON", Frame("{"), Kind::kProtocol},
      {"no body", std::string(8, '\0'), Kind::kProtocol},
      {"unknown type", Frame(R"({"Type":"Foo","Payload":{}})"), Kind::kProtocol},
  };
  for (const auto& c : cases) {
    FakeConn s;
    s.input = c.input;
    err::Error e = RunTask(ReadMsg(s)).err;
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.GetKind(), c.kind) << c.name << ": " << e.Message();
  }
  FakeConn failing;  // the connection's own error passes through as it is
  failing.input = kPingFrame;
  failing.failRead = 0;
  failing.readError = err::New(Kind::kReset, "connection reset by peer");
  EXPECT_EQ(RunTask(ReadMsg(failing)).err, failing.readError);
}

TEST(ReadMsg, ReadErrorsAndBadLengths) {
  {
    FakeConn s;  // an error inside the body, other than the end
    s.input = kPingFrame;
    s.readLimit = 4;
    s.failRead = 4;
    EXPECT_EQ(RunTask(ReadMsg(s)).err.Message(), "read failed");
  }
  {
    FakeConn s;  // negative: fails before any body read
    s.input = std::string(8, '\xFF') + kPingBody;
    EXPECT_EQ(RunTask(ReadMsg(s)).err.Message(), "Message length -1 out of range (0 to 262144 bytes)");
    EXPECT_EQ(s.pos, 8u);
  }
  {
    FakeConn s;
    s.input = std::string("\0\0\0\0\0\0\0\x01", 8);
    EXPECT_TRUE(RunTask(ReadMsg(s)).err);
    EXPECT_EQ(s.pos, 8u);
  }
  {
    FakeConn s;  // a zero length gives an empty body, which is not JSON
    s.input = std::string(8, '\0');
    EXPECT_EQ(RunTask(ReadMsg(s)).err.Message(), "unexpected end of JSON input");
  }
  {
    FakeConn s;
    s.input = Frame(R"({"Type":"Foo","Payload":{}})");
    EXPECT_EQ(RunTask(ReadMsg(s)).err.Message(), "Unsupported message type Foo");
  }
  {
    FakeConn s;  // a few empty reads are waited out, endless ones are not
    s.input = kPingFrame;
    s.emptyReads = 5;
    EXPECT_FALSE(RunTask(ReadMsg(s)).err);
    FakeConn t;
    t.input = kPingFrame;
    t.emptyReads = 1000;
    EXPECT_EQ(RunTask(ReadMsg(t)).err.Message(), "multiple Read calls return no data or error");
  }
}

TEST(ReadMsgInto, AnyTypeNameFillsTheRecord) {
  FakeConn s;
  s.input = Frame(R"({"Type":"Pong","Payload":{"clientid":"c7","Error":"","Url":"x"}})") +
            Frame(R"({"Type":"Pong","Payload":{}})");
  AuthResp resp;
  EXPECT_FALSE(RunTask(ReadMsgInto(s, resp)));
  EXPECT_EQ(resp.ClientId, "c7");
  Message m = Pong{};
  EXPECT_FALSE(RunTask(ReadMsgInto(s, m)));
  EXPECT_TRUE(std::holds_alternative<Pong>(m));
}

// Two tasks write at once on a stream that takes a few bytes per write and
// lets the other task run in between: every frame must still arrive whole.
TEST(WriteMsg, ConcurrentWritersKeepFramesWhole) {
  FakeConn s;
  s.writePiece = 3;
  s.debugEnabled = false;
  constexpr int kEach = 20;
  boost::asio::io_context io;
  auto writer = [&](std::string id) -> boost::asio::awaitable<void> {
    for (int i = 0; i < kEach; ++i) {
      RegProxy m;
      m.ClientId = id + std::to_string(i);
      EXPECT_FALSE(co_await WriteMsg(s, m));
    }
  };
  boost::asio::co_spawn(io, writer("a"), boost::asio::detached);
  boost::asio::co_spawn(io, writer("b"), boost::asio::detached);
  io.run();

  FakeConn in;
  in.input = s.output;
  in.debugEnabled = false;
  int next[2] = {0, 0};
  bool switched = false;
  char last = 0;
  for (int i = 0; i < 2 * kEach; ++i) {
    auto m = RunTask(ReadMsg(in));
    ASSERT_FALSE(m.err) << m.err.Message();
    const std::string& id = std::get<RegProxy>(m.value).ClientId;
    int w = id[0] - 'a';
    EXPECT_EQ(id.substr(1), std::to_string(next[w]++));
    switched = switched || (last && last != id[0]);
    last = id[0];
  }
  EXPECT_EQ(in.pos, in.input.size());
  EXPECT_TRUE(switched);  // the writers did run side by side
}

}  // namespace
}  // namespace orvex::msg

namespace orvex::msg {
namespace {

// The real connection type over loopback TCP, where a large body arrives in
// several reads.
TEST(ReadMsg, OverLoopbackTcp) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  StartProxy big;
  big.Url = std::string(200000, 'v');
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto dialed = co_await conn::Dial(address, "pxy", std::nullopt);
        EXPECT_FALSE(dialed.err) << dialed.err.Message();
        if (dialed.err) co_return;
        auto server = conn::wrapConn(co_await acceptor.async_accept(asio::use_awaitable), "ctl");
        // The writer runs beside the reader: the body is larger than the
        // socket buffers may be.
        conn::Conn& client = *dialed.value;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              EXPECT_FALSE(co_await WriteMsg(client, big));
              EXPECT_FALSE(co_await WriteMsg(client, Ping{}));
              client.Close();
            },
            asio::detached);
        auto first = co_await ReadMsg(*server);
        EXPECT_FALSE(first.err) << first.err.Message();
        if (!first.err) {
          EXPECT_EQ(std::get<StartProxy>(first.value).Url, big.Url);
        }
        auto second = co_await ReadMsg(*server);
        EXPECT_TRUE(!second.err && std::holds_alternative<Ping>(second.value));
        auto end = co_await ReadMsg(*server);
        EXPECT_EQ(end.err.Message(), "EOF");
        server->Close();
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace orvex::msg
