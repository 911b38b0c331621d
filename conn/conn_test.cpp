#include "conn/conn.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netdb.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/testing/fixture.h"
#include "conn/tee.h"
#include "lib/chan/chan.h"
#include "lib/chan/crossing.h"
#include "lib/chan/loop_test.h"
#include "lib/chan/pipe.h"
#include "lib/chan/spawn.h"
#include "lib/chan/wait_group.h"
#include "lib/thread/thread.h"

namespace orvex::conn {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;
using testing::FullListener;
using testing::Listener;
using testing::LogCapture;
using testing::RunTask;
using testing::SpawnEchoServer;
using testing::Yield;

// Throws after recording the failure, because gtest's ASSERT macros use a plain return, which a
// coroutine may not contain. Callers can then use the result without a null check. The address is
// held by reference, so the call must be awaited in the expression that makes it.
asio::awaitable<std::unique_ptr<Conn>> dialOk(const std::string& address, std::string_view type,
                                              std::optional<TlsConfig> tls = std::nullopt) {
  auto r = co_await Dial(address, type, std::move(tls));
  EXPECT_FALSE(r.err) << r.err.Message();
  if (!r.value) throw std::runtime_error("dial failed");
  co_return std::move(r.value);
}

// Waits on the loop until the time point passes: the event some tests are
// about, not a pause to let something else happen.
asio::awaitable<void> waitUntil(Deadline t) {
  // The timer takes an absolute time point, so one that has already passed completes without a
  // pause.
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Conn, DialGivesIdentifierAddressesAndLogLine) {
  LogCapture logs;
  RunTask([&]() -> asio::awaitable<void> {
    Listener l(co_await asio::this_coro::executor);
    SpawnEchoServer(l, std::nullopt);
    auto c = co_await dialOk(l.Address(), "ctl");

    const std::string id = c->Id();
    std::smatch m;
    // Hexadecimal without leading zeros: "ctl:0" and "ctl:1f" match, "ctl:01f" does not. The match
    // keeps iterators into id, which is why id is a named string that outlives m.
    if (!std::regex_match(id, m, std::regex("ctl:(0|[1-9a-f][0-9a-f]{0,7})"))) {
      ADD_FAILURE() << "identifier " << id;
      co_return;
    }
    // Eight digits alone would reach ffffffff. This keeps the number within 31 bits:
    // "ctl:80000000" passes the pattern above and fails here.
    EXPECT_LE(std::stoul(m[1].str(), nullptr, 16), 0x7fffffffUL);
    EXPECT_EQ(c->LogPrefix(), "[" + id + "]");

    EXPECT_EQ(c->RemoteAddr().ToString(), l.Address());
    EXPECT_EQ(c->LocalAddr().endpoint.address().to_string(), "127.0.0.1");
    EXPECT_NE(c->LocalAddr().endpoint.port(), 0);
    EXPECT_EQ(logs.Ending("[DEBG] [" + id + "] New connection to: " + l.Address()).size(), 1u);

    IoResult w = co_await c->Write(std::string_view("hello"));
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.n, 5u);
    std::string got;
    IoResult r = co_await testing::ReadFull(*c, got, 5);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(got, "hello");
    c->Close();
  });
}

TEST(Conn, IdentifiersDiffer) {
  RunTask([&]() -> asio::awaitable<void> {
    Listener l(co_await asio::this_coro::executor);
    // Nothing here accepts the connections. A TCP connect completes once the listening side has
    // queued it, so both dials succeed, and both connections are alive when their identifiers are
    // compared.
    auto a = co_await dialOk(l.Address(), "prv");
    auto b = co_await dialOk(l.Address(), "prv");
    EXPECT_NE(a->Id(), b->Id());
  });
}

TEST(Conn, DialFailures) {
  RunTask([&]() -> asio::awaitable<void> {
    // A port nobody listens on: bound, then let go.
    std::string refused;
    {
      Listener l(co_await asio::this_coro::executor);
      refused = l.Address();
    }
    struct Case {
      std::string address;
      std::string want;  // the whole text, or its start when it ends in '*'
    };
    const Case cases[] = {
        {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
        {"127.0.0.1:", "dial tcp: address 127.0.0.1:: missing port in address"},
        {"[::1]", "dial tcp: address [::1]: missing port in address"},
        {"[::1:80", "dial tcp: address [::1:80: missing ']' in address"},
        {"::1:80", "dial tcp: address ::1:80: too many colons in address"},
        // Then the system's words, which an emulator may not translate.
        {refused, "dial tcp " + refused + ": connect: *"},
    };
    for (const Case& c : cases) {
      auto r = co_await Dial(c.address, "ctl", std::nullopt);
      EXPECT_FALSE(r.value) << c.address;
      if (c.want.back() == '*') {
        // Both sides lose the star's position: for a pattern of n characters the first n - 1 must
        // agree.
        EXPECT_EQ(r.err.Message().substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1));
        // The fixed part is n - 1 characters long, so a message longer than n carries at least two
        // characters of the system's own words.
        EXPECT_GT(r.err.Message().size(), c.want.size());
      } else {
        EXPECT_EQ(r.err.Message(), c.want) << c.address;
      }
    }
  });
}

// Out of descriptors, a dial names the cause in the system's words, with or
// without a connect limit, and dials work again once descriptors are free.
TEST(Conn, DialOutOfDescriptorsSaysSo) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens a pipe to check each pointer it follows;
  // with no descriptor left it reports sound objects as broken.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  for (bool limited : {false, true}) {
    RunTask([&]() -> asio::awaitable<void> {
      Listener l(co_await asio::this_coro::executor);
      SpawnEchoServer(l, std::nullopt);
      DialOptions options;
      if (limited) options.connect = 10s;
      testing::DescriptorsExhausted full;
      auto r = co_await Dial(l.Address(), "pxy", std::nullopt, options);
      full.Release();
      EXPECT_FALSE(r.value);
      EXPECT_EQ(r.err.Message(), "dial tcp " + l.Address() + ": socket: " + std::strerror(EMFILE)) << limited;
      auto again = co_await Dial(l.Address(), "pxy", std::nullopt, options);
      EXPECT_FALSE(again.err) << again.err.Message();
      if (again.value) again.value->Close();
    });
  }
}

// A loop whose resolver thread cannot start (no address space for its
// stack): the dial fails with the reason instead of throwing.
TEST(Conn, ADialWhoseResolverThreadCannotStartFails) {
  const std::size_t huge =
      (sizeof(std::size_t) == 8 ? (std::size_t(1) << 46) : std::size_t(0xF0000000)) / thread::kSanitizerScale;
  if (err::Error e = thread::SetDefaultStack(huge)) {
    // musl (the router's) refuses a default stack above a quarter of the
    // address space, and holds any default to 8 MiB: there a library thread
    // never lacks its stack.
    GTEST_SKIP() << "the C library refuses the default stack: " << e.Message();
  }
  for (bool limited : {false, true}) {
    RunTask([&]() -> asio::awaitable<void> {
      DialOptions options;
      if (limited) options.connect = 10s;
      for (std::string host : {"localhost", "127.0.0.1"}) {
        auto r = co_await Dial(host + ":1", "pxy", std::nullopt, options);
        EXPECT_FALSE(r.value);
        EXPECT_EQ(r.err.Message(), "dial tcp: lookup " + host + ": " + std::strerror(EAGAIN)) << limited;
      }
    });
  }
  ASSERT_FALSE(thread::SetDefaultStack(kResolverStack));
}

// What the resolver thread runs, getaddrinfo, on a thread of ample stack:
// it takes at most half the stack given to the resolver thread.
TEST(Conn, ALookUpTakesHalfTheResolverStackAtMost) {
  if (thread::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer sizes and touches thread stacks itself";
  std::size_t used = 0;
  auto t = thread::Thread::Start(8 << 20, [&] {
    // Names from the hosts file only: no query leaves the machine.
    for (const char* host : {"localhost", "127.0.0.1", "::1"}) {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      if (::getaddrinfo(host, "443", &hints, &found) == 0) ::freeaddrinfo(found);
    }
    used = thread::StackUsed();
  });
  ASSERT_FALSE(t.err);
  t.value.Join();
  RecordProperty("stack_used", static_cast<int>(used));
  EXPECT_GT(used, 0u);
  EXPECT_LE(used, thread::StackSize(kResolverStack) / 2) << used;
}

// The resolver thread that a loop starts for its first look-up runs on the
// stack the process gives library threads.
TEST(Conn, ResolverThreadRunsOnItsStatedStack) {
  if (thread::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer sizes and touches thread stacks itself";
  ASSERT_FALSE(thread::SetDefaultStack(kResolverStack));
  RunTask([&]() -> asio::awaitable<void> {
    Listener l(co_await asio::this_coro::executor);
    SpawnEchoServer(l, std::nullopt);
    const std::string port = l.Address().substr(l.Address().rfind(':') + 1);
    // Names from the hosts file only: no query leaves the machine.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
      auto r = co_await Dial(host + ":" + port, "prv", std::nullopt);
      EXPECT_FALSE(r.err) << host << ": " << r.err.Message();
      if (r.value) r.value->Close();
    }
  });
}

TEST(Conn, DialGivesUpAtItsConnectLimitOrTheDeadline) {
  FullListener full;
  struct Case {
    Clock::duration connect, overall;
  };
  // The connect limit is the shorter one, then the overall deadline is, and in the last row 0s
  // means that no deadline is set, leaving the connect limit alone. All three must end after 300ms
  // with the same message.
  const Case cases[] = {{300ms, 1h}, {1h, 300ms}, {300ms, 0s}};
  for (const Case& c : cases) {
    RunTask([&]() -> asio::awaitable<void> {
      DialOptions options;
      options.connect = c.connect;
      // Taken before the dial starts any limit of its own, so the time measured cannot come out
      // shorter than the limit that ended it.
      const Clock::time_point start = Clock::now();
      if (c.overall > 0s) options.by = start + c.overall;
      auto r = co_await Dial(full.Address(), "pxy", std::nullopt, options);
      const Clock::duration took = Clock::now() - start;
      EXPECT_FALSE(r.value);
      EXPECT_EQ(r.err.Message(), "dial tcp " + full.Address() + ": i/o timeout");
      EXPECT_TRUE(IsTimeout(r.err)) << "the words around it keep the timeout's kind";
      EXPECT_GE(took, 300ms);
      // In the first two rows the other limit is an hour, so this shows that the shorter of the
      // two decided.
      EXPECT_LT(took, 1h);
    });
  }
}

TEST(Conn, AQuietDialLogsNothingAndKeepsItsDeadline) {
  LogCapture logs;
  RunTask([&]() -> asio::awaitable<void> {
    Listener l(co_await asio::this_coro::executor);
    SpawnEchoServer(l, std::nullopt);
    DialOptions options;
    options.quiet = true;
    const Clock::time_point start = Clock::now();
    // Set for the dial but expected to stay in force on the connection: the read below sets no
    // deadline of its own. Nothing is written, so the echo server has nothing to send, and only
    // this time point can end that read.
    options.by = start + 300ms;
    auto r = co_await Dial(l.Address(), "api", std::nullopt, options);
    if (r.err) {
      ADD_FAILURE() << r.err.Message();
      co_return;
    }
    std::array<char, 8> buf;
    EXPECT_TRUE(IsTimeout((co_await r.value->Read(buf)).err));
    EXPECT_GE(Clock::now() - start, 300ms);
    r.value->Warn("a caller's own line");
    r.value->Close();
  });
  // Compared after the task has ended, so that the dial, the timed-out read, the caller's own
  // warning and the close have all had their chance to log.
  EXPECT_EQ(logs.Lines(), std::vector<std::string>());
}

TEST(Conn, SetTypeRenamesUnderTheNewPrefix) {
  LogCapture logs;
  RunTask([&]() -> asio::awaitable<void> {
    Listener l(co_await asio::this_coro::executor);
    auto c = co_await dialOk(l.Address(), "ctl");
    const std::string old = c->Id();
    // Skips the four characters of "ctl:", so "ctl:1f" leaves "1f". The rename must keep this
    // number and change only the type before it.
    const std::string number = old.substr(4);
    c->SetType("pxy");
    EXPECT_EQ(c->Id(), "pxy:" + number);
    EXPECT_EQ(c->LogPrefix(), "[pxy:" + number + "]");
    // The line already carries the new prefix and names the old identifier at its end, which lets
    // a reader of the log join the two halves of the connection's history.
    EXPECT_EQ(logs.Ending("[INFO] [pxy:" + number + "] Renamed connection " + old).size(), 1u);
    c->Info("after %d", 1);
    EXPECT_EQ(logs.Ending("[INFO] [pxy:" + number + "] after 1").size(), 1u);
  });
}

TEST(Conn, CloseTwiceLogsOnceAndLaterOperationsFail) {
  LogCapture logs;
  RunTask([&]() -> asio::awaitable<void> {
    Listener l(co_await asio::this_coro::executor);
    auto c = co_await dialOk(l.Address(), "ctl");
    EXPECT_FALSE(c->Close());
    EXPECT_FALSE(c->Close());
    std::size_t closing = 0;
    // Counts each line that mentions closing, whatever its level or prefix. The exact check below
    // would not notice a second line worded differently.
    for (const std::string& line : logs.Lines()) closing += line.find("Closing") != std::string::npos;
    EXPECT_EQ(closing, 1u);
    EXPECT_EQ(logs.Ending("[DEBG] [" + c->Id() + "] Closing").size(), 1u);

    std::array<char, 8> buf;
    IoResult r = co_await c->Read(buf);
    EXPECT_EQ(r.err, ErrClosed());
    IoResult w = co_await c->Write(std::string_view("x"));
    EXPECT_EQ(w.err, ErrClosed());
    // The deadline is already due when it is set, yet the answer must be that the connection is
    // closed, not that it timed out.
    EXPECT_EQ(c->SetDeadline(Clock::now()), ErrClosed());
    EXPECT_EQ(c->CloseRead(), ErrClosed());
    EXPECT_EQ(c->RemoteAddr().ToString(), l.Address()) << "addresses outlive the close";
  });
}

// Each way an error is made, the kind it carries and its text. Only the
// kind decides: a text that reads like a closed connection is just a text.
TEST(Conn, ErrorKinds) {
  using err::Kind;
  const error_code sslCode(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER)),
                           asio::error::get_ssl_category());
  struct Case {
    const char* name;
    err::Error e;
    Kind kind;
    const char* text;  // nullptr: the library's wording
  };
  const std::string hostUnreachable = std::system_category().message(EHOSTUNREACH);
  const Case cases[] = {
      {"closed", ErrClosed(), Kind::kClosed, "use of closed network connection"},
      {"eof", Eof(), Kind::kEof, "EOF"},
      {"timeout", ErrTimeout(), Kind::kTimeout, "i/o timeout"},
      {"cancelled", FromCode(asio::error::operation_aborted), Kind::kClosed, "Operation canceled"},
      {"bad descriptor", FromCode(asio::error::bad_descriptor), Kind::kClosed, "Bad file descriptor"},
      {"truncated", FromCode(asio::ssl::error::stream_truncated), Kind::kClosed, "stream truncated"},
      {"refused", FromCode(asio::error::connection_refused), Kind::kRefused, "Connection refused"},
      {"reset", FromCode(asio::error::connection_reset), Kind::kReset, "Connection reset by peer"},
      {"eof mid-way", FromCode(asio::error::eof), Kind::kUnexpectedEof, "End of file"},
      {"tls", FromCode(sslCode), Kind::kTls, nullptr},
      // The C library's own text: glibc says "No route to host", musl (the
      // router's) "Host is unreachable".
      {"other code", FromCode(asio::error::host_unreachable), Kind::kOther, hostUnreachable.c_str()},
      {"pipe eof", chan::kEOF, Kind::kEof, "EOF"},
      {"pipe closed", chan::kErrClosedPipe, Kind::kPipeClosed, "io: read/write on closed pipe"},
      {"pipe cancelled", chan::kErrCanceled, Kind::kCanceled, "operation canceled"},
      {"tee cut", ErrTeeTimeout(), Kind::kPipeClosed, "time out"},
      {"closed by text only", err::New("read tcp 1.2.3.4:5: use of closed network connection"), Kind::kOther,
       "read tcp 1.2.3.4:5: use of closed network connection"},
      {"cancelled by text only", err::New("Operation canceled"), Kind::kOther, "Operation canceled"},
      {"timeout by text only", err::New("i/o timeout"), Kind::kOther, "i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.e);
    EXPECT_EQ(c.e.GetKind(), c.kind);
    if (c.text) {
      EXPECT_EQ(c.e.Message(), c.text);
    }
    EXPECT_EQ(IsClosedError(c.e), c.kind == Kind::kClosed);
    EXPECT_EQ(IsEof(c.e), c.kind == Kind::kEof);
    EXPECT_EQ(IsTimeout(c.e), c.kind == Kind::kTimeout);
  }
  EXPECT_FALSE(IsClosedError(err::Error()));
  EXPECT_FALSE(IsEof(err::Error()));
  EXPECT_FALSE(IsTimeout(err::Error()));
}

TEST(Conn, CloseReadEndsOurReads) {
  RunTask([&]() -> asio::awaitable<void> {
    Listener l(co_await asio::this_coro::executor);
    auto c = co_await dialOk(l.Address(), "prv");
    // The far side is taken directly, without an echo server. It neither sends nor closes, so the
    // end of file below can come only from our own CloseRead.
    auto s = co_await l.Accept();
    EXPECT_FALSE(c->CloseRead());
    std::array<char, 8> buf;
    IoResult r = co_await c->Read(buf);
    EXPECT_EQ(r.err, Eof());
    // The writing half still works.
    EXPECT_FALSE((co_await c->Write(std::string_view("ok"))).err);
    std::string got;
    EXPECT_FALSE((co_await testing::ReadFull(*s, got, 2)).err);
    EXPECT_EQ(got, "ok");
  });
}

// The cases that run over plain TCP and over TLS alike.
class ConnOver : public ::testing::TestWithParam<bool> {
 protected:
  // A connection to a fresh echo server, and that server's listener.
  asio::awaitable<std::unique_ptr<Conn>> connect(Listener& l) {
    const bool tls = GetParam();
    // (Built beside the calls: GCC 12 mishandles a conditional's temporary
    // inside a co_await expression.)
    std::optional<TlsConfig> server, client;
    if (tls) {
      // The certificate is made out to localhost and the client is configured with that same name,
      // although the address dialed is numeric. Both configurations come from the one ca_, so the
      // client can verify the server.
      server = ca_.Server("DNS:localhost");
      client = ca_.Client("localhost");
    }
    SpawnEchoServer(l, server);
    auto c = co_await dialOk(l.Address(), "pxy", client);
    // One round trip, so that a TLS handshake is behind us.
    EXPECT_FALSE((co_await c->Write(std::string_view("."))).err);
    // Taking the echoed byte back also leaves the stream empty. The tests that expect a read to
    // wait would otherwise find this byte.
    std::string got;
    EXPECT_FALSE((co_await testing::ReadFull(*c, got, 1)).err);
    co_return c;
  }

  // gtest builds a new fixture for each test, so each has its own authority, and it lives until
  // the test body and its RunTask are over.
  testing::TestCa ca_{"conn test ca"};
};

TEST_P(ConnOver, CloseWakesAPendingReadInAnotherTask) {
  RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener l(ex);
    auto c = co_await connect(l);
    bool done = false;
    IoResult result;
    // The lambda captures nothing and gets references as arguments. The closure is a temporary
    // that dies with this statement, while arguments are kept in the coroutine's frame; captures
    // would dangle once the task resumed.
    chan::Spawn(ex, [](Conn& c, bool& done, IoResult& result) -> asio::awaitable<void> {
      std::array<char, 64> buf;
      result = co_await c.Read(buf);
      done = true;
    }(*c, done, result));
    // Gives the spawned task its turn, so that the read is already waiting when Close is called.
    // Without it the test would cover a read begun after the close.
    co_await Yield();
    EXPECT_FALSE(done) << "the read should wait for data";
    EXPECT_FALSE(c->Close());
    while (!done) co_await Yield(1);
    EXPECT_EQ(result.n, 0u);
    EXPECT_EQ(result.err, ErrClosed());
    EXPECT_TRUE(IsClosedError(result.err));
  });
}

TEST_P(ConnOver, ReadAndWriteInFlightTogether) {
  RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener l(ex);
    auto c = co_await connect(l);
    // More than the socket buffers take at once, so that the write waits for
    // the echo to be read while the read waits for the echo.
    std::string sent(192 * 1024, '\0');
    // The step of 7 alone repeats every 256 bytes; the i / 251 term breaks that. Byte 0 is 0,
    // while byte 256 is 1792 + 1, which wraps to 1, so a lost or repeated block shows in the
    // comparison.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
    bool written = false;
    IoResult w;
    chan::Spawn(ex, [](Conn& c, const std::string& sent, bool& written, IoResult& w) -> asio::awaitable<void> {
      w = co_await c.Write(sent);
      written = true;
    }(*c, sent, written, w));
    std::string got;
    IoResult r = co_await testing::ReadFull(*c, got, sent.size());
    while (!written) co_await Yield(1);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.n, sent.size());
    EXPECT_FALSE(r.err);
    // Compared outside EXPECT_EQ, which would print both 192 KiB strings on a mismatch.
    EXPECT_TRUE(got == sent) << "echo differs";
    c->Close();
  });
}

TEST_P(ConnOver, ReadDeadlinePassesThenConnectionStillWorks) {
  RunTask([&]() -> asio::awaitable<void> {
    Listener l(co_await asio::this_coro::executor);
    auto c = co_await connect(l);
    std::array<char, 16> buf;
    EXPECT_FALSE(c->SetReadDeadline(Clock::now() + 20ms));
    IoResult r = co_await c->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.Message(), "i/o timeout");
    EXPECT_TRUE(IsTimeout(r.err));
    EXPECT_FALSE(IsClosedError(r.err));

    // Still overdue: fails at once, also for a write with the same deadline.
    EXPECT_TRUE(IsTimeout((co_await c->Read(buf)).err));
    EXPECT_FALSE(c->SetDeadline(Clock::now() - 1s));
    // The socket has room, so only the overdue deadline can fail this write. Nothing of it may go
    // out: a leaked "x" would make the echo checked below begin with "xagai" instead of "again".
    EXPECT_TRUE(IsTimeout((co_await c->Write(std::string_view("x"))).err));

    // Lifts the limit from both directions. A deadline that has passed stays in force until it is
    // replaced, as the repeated read above shows.
    EXPECT_FALSE(c->SetDeadline(kNoDeadline));
    EXPECT_FALSE((co_await c->Write(std::string_view("again"))).err);
    std::string got;
    IoResult again = co_await testing::ReadFull(*c, got, 5);
    EXPECT_FALSE(again.err) << again.err.Message();
    EXPECT_EQ(got, "again");
    c->Close();
  });
}

TEST_P(ConnOver, PushedDeadlineDoesNotFire) {
  RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener l(ex);
    auto c = co_await connect(l);
    // Far enough that the pushes below come before it, even on a loaded
    // machine or under an emulator.
    const Deadline first = Clock::now() + 500ms;
    // Set before the read is spawned, so that the read begins its wait under this deadline and the
    // pushes have to reach a wait already under way.
    EXPECT_FALSE(c->SetDeadline(first));
    bool done = false;
    IoResult result;
    std::string got;
    chan::Spawn(ex, [](Conn& c, bool& done, IoResult& result, std::string& got) -> asio::awaitable<void> {
      result = co_await testing::ReadFull(c, got, 4);
      done = true;
    }(*c, done, result, got));
    co_await Yield();
    // As a copy loop does on every pass.
    for (int i = 0; i < 10000; ++i) EXPECT_FALSE(c->SetDeadline(Clock::now() + 1h));
    EXPECT_LT(Clock::now(), first) << "pushed too late to test anything";
    // Goes 50ms beyond the first deadline, which gives a timer left over from it time to fire and
    // be noticed.
    co_await waitUntil(first + 50ms);
    EXPECT_FALSE(done) << "the first deadline cut the read: " << result.err.Message();
    EXPECT_FALSE((co_await c->Write(std::string_view("pong"))).err);
    while (!done) co_await Yield(1);
    EXPECT_FALSE(result.err) << result.err.Message();
    EXPECT_EQ(got, "pong");
    c->Close();
  });
}

TEST_P(ConnOver, ShortenedDeadlineCutsAPendingRead) {
  RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener l(ex);
    auto c = co_await connect(l);
    EXPECT_FALSE(c->SetReadDeadline(Clock::now() + 1h));
    bool done = false;
    IoResult result;
    chan::Spawn(ex, [](Conn& c, bool& done, IoResult& result) -> asio::awaitable<void> {
      std::array<char, 16> buf;
      result = co_await c.Read(buf);
      done = true;
    }(*c, done, result));
    co_await Yield();
    EXPECT_FALSE(done);
    // The read began its wait with an hour to go. If it kept the limit it started with, the loop
    // below would spin for that hour.
    EXPECT_FALSE(c->SetReadDeadline(Clock::now() + 10ms));
    while (!done) co_await Yield(1);
    EXPECT_TRUE(IsTimeout(result.err)) << result.err.Message();
    c->Close();
  });
}

// A wait for readability waits only after a read found nothing, and then
// ends when data comes, or as a read would end: closed by us, cut by the
// read deadline, or cancelled with the task that waits. The connection
// works on afterwards (but after the close).
TEST_P(ConnOver, WaitReadableAfterADryReadEndsAsAReadWould) {
  enum class Wake { kData, kClose, kDeadline, kCancel };
  const struct {
    const char* name;
    Wake wake;
  } cases[] = {{"data", Wake::kData}, {"close", Wake::kClose}, {"deadline", Wake::kDeadline},
               {"cancel", Wake::kCancel}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunTask([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Listener l(ex);
      auto c = co_await connect(l);
      std::array<char, 16> buf;
      // Returns at once although the stream is empty, because the wait takes effect only after a
      // read has come up dry. A caller thus has to try ReadNow first.
      EXPECT_FALSE(co_await c->WaitReadable()) << "no read has found nothing yet";
      // No bytes and no error means that nothing is there yet, as opposed to the end of the
      // stream. This dry read is what makes the next wait a real one.
      IoResult dry = co_await c->ReadNow(buf);
      EXPECT_EQ(dry.n, 0u);
      EXPECT_FALSE(dry.err);

      bool done = false;
      err::Error result;
      // Declared outside the task and kept until it is done, since the slot bound below belongs to
      // this signal.
      asio::cancellation_signal cancel;
      asio::co_spawn(ex,
                     [](Conn& c, bool& done, err::Error& result) -> asio::awaitable<void> {
                       result = co_await c.WaitReadable();
                       done = true;
                     }(*c, done, result),
                     asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      co_await Yield();
      EXPECT_FALSE(done) << "nothing has come yet";
      switch (tc.wake) {
        case Wake::kData:
          EXPECT_FALSE((co_await c->Write(std::string_view("x"))).err);
          break;
        case Wake::kClose:
          c->Close();
          break;
        case Wake::kDeadline:
          c->SetReadDeadline(Clock::now() + 10ms);
          break;
        case Wake::kCancel:
          // Terminal is the kind of cancellation that a coroutine started by co_spawn accepts by
          // default; the milder kinds would be filtered out and the wait would go on.
          cancel.emit(asio::cancellation_type::terminal);
          break;
      }
      while (!done) co_await Yield(1);
      switch (tc.wake) {
        case Wake::kData:
          EXPECT_FALSE(result) << result.Message();
          break;
        case Wake::kClose:
          EXPECT_EQ(result, ErrClosed());
          break;
        case Wake::kDeadline:
          EXPECT_TRUE(IsTimeout(result)) << result.Message();
          break;
        case Wake::kCancel:
          // Only the kind is compared here, whereas the close case demands ErrClosed() itself. A
          // cancelled operation counts as closed, as in the table of ErrorKinds.
          EXPECT_TRUE(IsClosedError(result)) << result.Message();
          break;
      }
      // Leaves this case's coroutine only; the loop goes on with the next case and a new
      // connection.
      if (tc.wake == Wake::kClose) co_return;
      // Needed after the deadline case, whose expired limit would fail the next wait as well.
      c->SetReadDeadline(kNoDeadline);
      // In the data case the "x" that ended the wait is still unread, since waiting consumes
      // nothing. The other cases send theirs now, so each expects exactly one.
      if (tc.wake != Wake::kData) EXPECT_FALSE((co_await c->Write(std::string_view("x"))).err);
      std::string got;
      // Readable does not promise bytes: over TLS the socket may hold only part of a record, or
      // one without application data. ReadNow then gives nothing and the wait is repeated.
      while (got.empty()) {
        EXPECT_FALSE(co_await c->WaitReadable());
        IoResult r = co_await c->ReadNow(buf);
        EXPECT_FALSE(r.err) << r.err.Message();
        // got stays empty on an error, so without this the loop would not end.
        if (r.err) break;
        got.append(buf.data(), r.n);
      }
      EXPECT_EQ(got, "x");
      c->Close();
    });
  }
}

// Each TEST_P runs once with false and once with true, under names ending in /Tcp and /Tls.
INSTANTIATE_TEST_SUITE_P(Streams, ConnOver, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Tcp"; });

struct movedRead {
  std::string got;
  bool timedOut = false;
  std::thread::id thread;
};

// Runs on the other loop with the moved connection, which it owns and ends
// there.
asio::awaitable<void> readMoved(std::unique_ptr<Conn> c, chan::Crossing<movedRead> report) {
  movedRead out;
  out.thread = std::this_thread::get_id();
  // Bytes that came before the move are found on the new loop.
  err::Error ready = co_await c->WaitReadable();
  EXPECT_FALSE(ready) << ready.Message();
  IoResult r = co_await testing::ReadFull(*c, out.got, 5);
  EXPECT_FALSE(r.err) << r.err.Message();
  // The read deadline set before the move still cuts a read.
  std::array<char, 16> buf;
  IoResult late = co_await c->Read(buf);
  out.timedOut = IsTimeout(late.err);
  c->Close();
  c.reset();
  co_await report.Send(std::move(out));
}

// The far end: reads the ping, answers once told to, then waits for the
// client's close.
asio::awaitable<void> serveMoved(std::unique_ptr<Conn> srv, chan::Chan<bool> go, chan::WaitGroup& done) {
  std::string ping;
  EXPECT_FALSE((co_await testing::ReadFull(*srv, ping, 4)).err);
  co_await go.Recv();
  EXPECT_FALSE((co_await srv->Write(std::string_view("after"))).err);
  std::array<char, 16> buf;
  IoResult end = co_await srv->Read(buf);
  EXPECT_TRUE(end.err);
  srv->Close();
  done.Done();
}

// A TLS connection moved to another loop between two reads goes on there:
// what had arrived is read, the deadline stays, and it closes there.
TEST(Conn, MovesToAnotherLoopWithItsStateAndDeadlines) {
  chan::testing::OtherLoop far;
  testing::TestCa ca("move test ca");
  RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener l(ex);
    auto c = co_await dialOk(l.Address(), "pxy", ca.Client("127.0.0.1"));
    std::unique_ptr<Conn> srv = co_await l.Accept();
    EXPECT_FALSE(srv->ServTls(ca.Server("IP:127.0.0.1")));
    chan::Chan<bool> go;
    chan::WaitGroup served;
    served.Add(1);
    chan::Spawn(ex, serveMoved(std::move(srv), go, served));
    EXPECT_FALSE((co_await c->Write(std::string_view("ping"))).err);
    // The client has looked and found nothing: its next read would wait.
    std::array<char, 16> buf;
    IoResult none = co_await c->ReadNow(buf);
    EXPECT_EQ(none.n, 0u);
    EXPECT_FALSE(none.err);
    co_await go.Send(true);
    co_await waitUntil(Clock::now() + 50ms);
    c->SetReadDeadline(Clock::now() + 300ms);
    EXPECT_FALSE(c->MoveTo(far.ctx.get_executor()));
    chan::Crossing<movedRead> report(ex);
    chan::Spawn(far.ctx, readMoved(std::move(c), report));
    movedRead got = co_await report.Recv();
    EXPECT_EQ(got.got, "after");
    EXPECT_TRUE(got.timedOut);
    EXPECT_NE(got.thread, std::this_thread::get_id());
    co_await served.Wait();
  });
}

}  // namespace
}  // namespace orvex::conn
