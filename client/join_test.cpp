#include "client/join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "client/data_loops.h"
#include "client/testing_test.h"
#include "conn/tee.h"
#include "conn/testing/fixture.h"
#include "conn/testing/null_conn.h"
#include "lib/chan/spawn.h"
#include "lib/chan/timer.h"
#include "lib/chan/wait_group.h"
#include "msg/conn.h"

namespace orvex::client {
namespace {

using namespace testing;

// A connection with a script: reads hand out `input` in pieces of
// readPiece bytes and then fail with readErr (end of stream by default);
// writes take at most writePiece bytes each and fail once `writeBudget`
// bytes have been taken.
class scriptConn final : public conn::testing::NullConn {
 public:
  scriptConn() : NullConn("prv:1") {}

  std::string input;
  std::size_t readPiece = 1000;
  err::Error readErr = conn::Eof();
  std::string written;
  std::size_t writePiece = SIZE_MAX;
  std::size_t writeBudget = SIZE_MAX;
  int deadlinesSet = 0;
  int reads = 0;

  awaitable<conn::IoResult> Read(std::span<char> buf) override {
    ++reads;
    if (pos_ >= input.size()) co_return conn::IoResult{0, readErr};
    std::size_t n = std::min({buf.size(), readPiece, input.size() - pos_});
    std::copy_n(input.data() + pos_, n, buf.data());
    pos_ += n;
    co_return conn::IoResult{n, {}};
  }
  awaitable<conn::IoResult> Write(std::span<const char> buf) override {
    std::size_t n = std::min({buf.size(), writePiece, writeBudget - written.size()});
    written.append(buf.data(), n);
    if (n < buf.size() && written.size() == writeBudget) co_return conn::IoResult{n, err::New("write failed")};
    co_return conn::IoResult{n, {}};
  }
  err::Error SetDeadline(conn::Deadline) override {
    ++deadlinesSet;
    return {};
  }

 private:
  std::size_t pos_ = 0;
};

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return s;
}

TEST(JoinTest, LimitsAreTheRealOnes) {
  EXPECT_EQ(kJoinIdle, 300s);
  EXPECT_EQ(LeakyBufPool().BufSize(), 256u);
  EXPECT_EQ(CopyBufPool().BufSize(), 16u * 1024);
  EXPECT_EQ(WideBufSlots().Size(), 64u * 1024);
  EXPECT_EQ(WideBufSlots().Min(), 64u * 1024);
}

TEST(JoinTest, LeakyCopyCountsWhatReachedTheDestination) {
  const err::Error reset = err::New("connection reset by peer");
  struct Case {
    const char* name;
    std::size_t input;
    std::size_t writePiece;
    std::size_t writeBudget;
    err::Error readErr;
    std::int64_t want;
    std::string wantErr;
  } cases[] = {
      {"whole stream, no error", 1000, SIZE_MAX, SIZE_MAX, conn::Eof(), 1000, ""},
      {"empty stream", 0, SIZE_MAX, SIZE_MAX, conn::Eof(), 0, ""},
      {"write fails half-way", 1000, SIZE_MAX, 600, conn::Eof(), 600, "write failed"},
      {"destination takes less", 1000, 100, SIZE_MAX, conn::Eof(), 100, "short write"},
      {"read fails after some bytes", 700, SIZE_MAX, SIZE_MAX, reset, 700, "connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn::LeakyBuf pool(4, 256);
    scriptConn src, dst;
    src.input = pattern(c.input, 7);
    src.readErr = c.readErr;
    dst.writePiece = c.writePiece;
    dst.writeBudget = c.writeBudget;
    conn::CopyPool large(1 << 20, conn::kCopyBufSize, 2);
    CopyResult r;
    RunTask([&]() -> awaitable<void> { r = co_await leakyCopy(dst, src, 1h, pool, large, nullptr); });
    EXPECT_EQ(r.n, c.want);
    EXPECT_EQ(r.err ? r.err.Message() : "", c.wantErr);
    EXPECT_EQ(dst.written, src.input.substr(0, static_cast<std::size_t>(c.want)));
    // Both deadlines pushed before every read.
    EXPECT_EQ(src.deadlinesSet, src.reads);
    EXPECT_EQ(dst.deadlinesSet, src.reads);
    // The buffer went back to the pool; the small pool was not needed.
    EXPECT_EQ(large.Out(), 0u);
    EXPECT_EQ(large.Free(), 1u);
    EXPECT_EQ(pool.Free(), 0u);
  }
}

TEST(JoinTest, ReadsAreAtMostOneBuffer) {
  struct Case {
    const char* name;
    std::size_t wideBufs;   // wide buffers to take first
    std::size_t poolTotal;  // of the large pool
    std::size_t input;
    int wantReads;  // full buffers and the read that found the end
  } cases[] = {
      {"a wide buffer", 1, 1 << 20, 200000, 4 + 1},
      {"the pool's buffer", 0, 1 << 20, 40000, 3 + 1},
      {"the pool lent out: 256 bytes", 0, 0, 1024, 4 + 1},
      {"a pool too small for one buffer", 0, conn::kCopyBufSize - 1, 1000, 4 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn::LeakyBuf pool(4, conn::kLeakyBufSize);
    conn::CopyPool large(c.poolTotal, conn::kCopyBufSize, 2);
    conn::BufferSlots wide(1, 1, conn::kWideBufSize, conn::kWideBufSize);
    // The one wide buffer taken by someone else.
    void* other = c.wideBufs ? nullptr : wide.Take(conn::kWideBufSize);
    scriptConn src, dst;
    src.input = pattern(c.input, 3);
    src.readPiece = SIZE_MAX;
    RunTask([&]() -> awaitable<void> { co_await leakyCopy(dst, src, 1h, pool, large, &wide); });
    EXPECT_EQ(src.reads, c.wantReads);
    EXPECT_EQ(dst.written, src.input);
    EXPECT_EQ(large.Out(), 0u);
    EXPECT_EQ(wide.Taken(), other ? 1u : 0u);
    if (other) wide.Give(other);
  }
}

// A thread keeps the last large buffer it gave back to the process's pool
// for its next pass, lent from the pool until the thread ends.
TEST(JoinTest, AThreadKeepsOneBufferOfTheProcessPoolUntilItEnds) {
  conn::CopyPool& pool = CopyBufPool();
  const std::size_t before = pool.Out();
  std::size_t during = 0;
  std::string written, input = pattern(100000, 9);
  std::thread copier([&] {
    scriptConn src, dst;
    src.input = input;
    RunTask([&]() -> awaitable<void> { co_await leakyCopy(dst, src, 1h, LeakyBufPool(), pool, nullptr); });
    written = dst.written;
    during = pool.Out();
  });
  copier.join();
  EXPECT_EQ(written, input);
  EXPECT_EQ(during, before + 1);
  EXPECT_EQ(pool.Out(), before);
}

// A pair joined over loopback the way the proxy task does: the private leg
// (first) and the proxy connection (second), with the test holding the
// local service's and the visitor's ends.
struct joinedPair {
  Listener localListener;
  Listener visitorListener;
  std::unique_ptr<conn::Conn> prv, pxy;    // joined by the client
  std::unique_ptr<conn::Conn> local, visitor;  // the far ends

  explicit joinedPair(boost::asio::any_io_executor ex) : localListener(ex), visitorListener(ex) {}

  // With ca, the proxy connection is TLS, as the tunnel server's is.
  awaitable<void> Open(const conn::testing::TestCa* ca = nullptr) {
    auto p = co_await conn::Dial(localListener.Address(), "prv", std::nullopt);
    EXPECT_FALSE(p.err);
    prv = std::move(p.value);
    local = co_await localListener.Accept();
    std::optional<conn::TlsConfig> tls;
    if (ca) tls = ca->Client("127.0.0.1");
    auto x = co_await conn::Dial(visitorListener.Address(), "pxy", tls);
    EXPECT_FALSE(x.err);
    pxy = std::move(x.value);
    visitor = co_await visitorListener.Accept();
    if (ca) EXPECT_FALSE(visitor->ServTls(ca->Server("IP:127.0.0.1")));
  }
};

awaitable<void> writeAll(conn::Conn& c, std::string data) {
  conn::IoResult r = co_await c.Write(data);
  EXPECT_FALSE(r.err);
}

// Reads until the end of the stream; returns what was read.
awaitable<std::string> readToEnd(conn::Conn& c) {
  std::string out;
  std::vector<char> buf(65536);
  for (;;) {
    conn::IoResult r = co_await c.Read(buf);
    out.append(buf.data(), r.n);
    if (r.err) break;
  }
  co_return out;
}

awaitable<void> runJoin(conn::Conn& first, conn::Conn& second, conn::Clock::duration idle, JoinCounts& counts,
                        chan::WaitGroup& joined) {
  counts = co_await clientJoin(first, second, idle);
  joined.Done();
}

// Starts the join as a task of its own; `joined` is done when it returns.
void startJoin(boost::asio::any_io_executor ex, conn::Conn& first, conn::Conn& second, conn::Clock::duration idle,
               JoinCounts& counts, chan::WaitGroup& joined) {
  joined.Add(1);
  chan::Spawn(ex, runJoin(first, second, idle, counts, joined));
}

std::vector<std::string> copiedWarnings(LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) {
    if (line.find("[WARN]") != std::string::npos && line.find("Copied") != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(JoinTest, CopiesBothWaysAndEndsWhenOneSideCloses) {
  LogCapture log;
  const std::string request = pattern(300 * 1024 + 17, 1);
  const std::string answer = pattern(200 * 1024 + 5, 2);
  JoinCounts counts;
  std::string atLocal, atVisitor;
  RunTask([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    joinedPair p(ex);
    co_await p.Open();
    chan::WaitGroup joined;
    startJoin(ex, *p.prv, *p.pxy, 1h, counts, joined);
    // The visitor sends its request and keeps its side open.
    chan::Spawn(ex, writeAll(*p.visitor, request));
    co_await ReadFull(*p.local, atLocal, request.size());
    // The local service answers and closes: that ends the join at once,
    // though the visitor never closed.
    co_await writeAll(*p.local, answer);
    p.local->Close();
    atVisitor = co_await readToEnd(*p.visitor);
    co_await joined.Wait();
  });
  EXPECT_EQ(atLocal, request);
  EXPECT_EQ(atVisitor, answer);
  EXPECT_EQ(counts.toFirst, static_cast<std::int64_t>(request.size()));
  EXPECT_EQ(counts.toSecond, static_cast<std::int64_t>(answer.size()));
  EXPECT_TRUE(copiedWarnings(log).empty());
  // The direction that saw the end, and the one cut by its close, both at
  // debug level.
  auto lines = log.Lines();
  auto debugCopied = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("[DEBG]") != std::string::npos && l.find("Copied ") != std::string::npos &&
           l.find(" bytes to ") != std::string::npos;
  });
  EXPECT_EQ(debugCopied, 2);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("[INFO] [prv:") != std::string::npos &&
                                                            l.find("Joined with connection pxy:") != std::string::npos; }),
            1);
}

TEST(JoinTest, AResetIsAWarning) {
  LogCapture log;
  RunTask([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    joinedPair p(ex);
    co_await p.Open();
    chan::WaitGroup joined;
    JoinCounts counts;
    startJoin(ex, *p.prv, *p.pxy, 1h, counts, joined);
    co_await writeAll(*p.visitor, "hello");
    std::string got;
    co_await ReadFull(*p.local, got, 5);
    // Unread bytes at close make the kernel send a reset.
    co_await writeAll(*p.prv, "unread");
    p.local->Close();
    co_await joined.Wait();
  });
  auto warnings = copiedWarnings(log);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("before failing with error"), std::string::npos) << warnings[0];
}

TEST(JoinTest, ASilentPairIsCutAfterTheIdleLimit) {
  LogCapture log;
  JoinCounts counts{-1, -1};
  std::string atVisitor, atLocal;
  RunTask([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    joinedPair p(ex);
    co_await p.Open();
    chan::WaitGroup joined;
    startJoin(ex, *p.prv, *p.pxy, 150ms, counts, joined);
    // Both far ends see the end of their stream once the limit has passed.
    atVisitor = co_await readToEnd(*p.visitor);
    atLocal = co_await readToEnd(*p.local);
    co_await joined.Wait();
  });
  EXPECT_EQ(counts.toFirst, 0);
  EXPECT_EQ(counts.toSecond, 0);
  EXPECT_EQ(atVisitor, "");
  EXPECT_EQ(atLocal, "");
  auto warnings = copiedWarnings(log);
  ASSERT_FALSE(warnings.empty());
  for (const std::string& w : warnings) {
    EXPECT_NE(w.find("before failing with error i/o timeout"), std::string::npos) << w;
  }
}

awaitable<void> copyInto(conn::Conn& dst, conn::Conn& src, conn::LeakyBuf& pool, conn::CopyPool& large,
                         conn::BufferSlots* wide, CopyResult& r, chan::WaitGroup& done) {
  r = co_await leakyCopy(dst, src, 1h, pool, large, wide);
  done.Done();
}

// Sleeps in short steps until cond holds or a generous bound passed.
awaitable<bool> eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) co_return true;
    co_await chan::Sleep(10ms);
  }
  co_return cond();
}

// Both directions over loopback: a buffer is held only while bytes move
// (here: while the far ends do not read, so the writes wait), none by a
// copy whose source is silent, and every byte arrives in order.
TEST(JoinTest, BuffersAreHeldOnlyWhileDataFlows) {
  struct Case {
    const char* name;
    bool wideBufs;
    std::size_t poolTotal;
  } cases[] = {
      {"wide buffers", true, 4 << 20},
      {"from the pool", false, 4 << 20},
      {"the pool lent out: the small buffers", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool large = c.poolTotal > 0;
    conn::BufferSlots wideSlots(1, 4, conn::kWideBufSize, conn::kWideBufSize);
    conn::BufferSlots* wide = c.wideBufs ? &wideSlots : nullptr;
    conn::LeakyBuf small(4, conn::kLeakyBufSize);
    // Two idle small buffers to begin with: a held one is missing from Free().
    small.Put(std::vector<char>(conn::kLeakyBufSize));
    small.Put(std::vector<char>(conn::kLeakyBufSize));
    conn::CopyPool pool(c.poolTotal, conn::kCopyBufSize, 4);
    auto held = [&] { return wide ? wideSlots.Taken() : large ? pool.Out() : 2 - small.Free(); };
    const std::string up = pattern(16 << 20, 5);
    const std::string down = pattern(16 << 20, 6);
    CopyResult toVisitor, toLocal;
    std::size_t heldIdle = 99, heldBusy = 99, heldAfter = 99;
    std::string atVisitor, atLocal;
    RunTask([&]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      joinedPair p(ex);
      co_await p.Open();
      chan::WaitGroup done;
      done.Add(2);
      chan::Spawn(ex, copyInto(*p.pxy, *p.prv, small, pool, wide, toVisitor, done));
      chan::Spawn(ex, copyInto(*p.prv, *p.pxy, small, pool, wide, toLocal, done));
      co_await chan::Sleep(50ms);
      heldIdle = held();
      // Neither far end reads: both copies end up waiting in a write.
      chan::Spawn(ex, writeAll(*p.local, up));
      chan::Spawn(ex, writeAll(*p.visitor, down));
      co_await eventually([&] { return held() == 2; });
      heldBusy = held();
      co_await ReadFull(*p.visitor, atVisitor, up.size());
      co_await ReadFull(*p.local, atLocal, down.size());
      // Everything moved: both copies wait for their sources again.
      co_await eventually([&] { return held() == 0; });
      heldAfter = held();
      p.local->Close();
      p.visitor->Close();
      co_await done.Wait();
      p.prv->Close();
      p.pxy->Close();
    });
    EXPECT_EQ(heldIdle, 0u);
    EXPECT_EQ(heldBusy, 2u);
    EXPECT_EQ(heldAfter, 0u);
    EXPECT_TRUE(atVisitor == up) << atVisitor.size();
    EXPECT_TRUE(atLocal == down) << atLocal.size();
    EXPECT_EQ(toVisitor.n, static_cast<std::int64_t>(up.size()));
    EXPECT_EQ(toLocal.n, static_cast<std::int64_t>(down.size()));
    EXPECT_EQ(pool.Out(), 0u);
  }
}

awaitable<void> drain(conn::TeeReader r) { co_await r.Drain(); }

// Traffic in one direction only keeps the pair open, since every pass
// pushes both deadlines; it also keeps an inspected leg's tee alive.
TEST(JoinTest, TrafficOneWayKeepsThePairOpen) {
  LogCapture log;
  const auto idle = 400ms;  // a pass held up by a loaded machine still comes in time
  const int sends = 12;  // one every idle/4: three times the limit in all
  JoinCounts counts;
  std::string atLocal;
  bool endedEarly = false;
  RunTask([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    joinedPair p(ex);
    co_await p.Open();
    auto tee = std::make_unique<conn::Tee>(ex, std::move(p.prv), idle);
    // Nobody parses the copies here; they are taken and dropped.
    chan::Spawn(ex, drain(tee->ReadBuffer()));
    chan::Spawn(ex, drain(tee->WriteBuffer()));
    chan::WaitGroup joined;
    startJoin(ex, *tee, *p.pxy, idle, counts, joined);
    for (int i = 0; i < sends; ++i) {
      co_await chan::Sleep(idle / 4);
      co_await writeAll(*p.visitor, "x");
      std::string got;
      co_await ReadFull(*p.local, got, 1);
      atLocal += got;
    }
    endedEarly = joined.Count() == 0;
    p.visitor->Close();
    co_await joined.Wait();
  });
  EXPECT_FALSE(endedEarly);
  EXPECT_EQ(atLocal, std::string(sends, 'x'));
  EXPECT_EQ(counts.toFirst, sends);
  EXPECT_EQ(counts.toSecond, 0);
  EXPECT_TRUE(copiedWarnings(log).empty());
}

// One pair joined on a data loop: the visitor's request reaches the local
// service, its answer the visitor, and the counts come back.
awaitable<void> visitOnLoop(boost::asio::any_io_executor loop, const conn::testing::TestCa& ca,
                            const std::string& request, const std::string& answer, chan::WaitGroup& done,
                            int& good) {
  auto ex = co_await boost::asio::this_coro::executor;
  joinedPair p(ex);
  co_await p.Open(&ca);
  EXPECT_FALSE(p.prv->MoveTo(loop));
  EXPECT_FALSE(p.pxy->MoveTo(loop));
  chan::Crossing<JoinReport> reports(loop);
  chan::Spawn(loop, JoinThere(std::move(p.prv), std::move(p.pxy), 1h, ex, reports, JoinReport{}));
  chan::Spawn(ex, writeAll(*p.visitor, request));
  std::string atLocal;
  co_await ReadFull(*p.local, atLocal, request.size());
  co_await writeAll(*p.local, answer);
  p.local->Close();
  std::string atVisitor = co_await readToEnd(*p.visitor);
  JoinReport report = co_await reports.Recv();
  EXPECT_FALSE(report.crash);
  const JoinCounts counts = report.counts;
  p.visitor->Close();
  const bool ok = atLocal == request && atVisitor == answer &&
                  counts.toFirst == static_cast<std::int64_t>(request.size()) &&
                  counts.toSecond == static_cast<std::int64_t>(answer.size());
  EXPECT_TRUE(ok);
  if (ok) ++good;
  done.Done();
}

// Many TLS pairs at once on two data loops, as the proxy task hands them
// over: every byte arrives, every count comes back, and (under TSan)
// nothing is shared but through the crossing.
TEST(JoinTest, PairsJoinedOnDataLoopsReportBack) {
  constexpr int kPairs = 24;
  DataLoops loops(2);
  ASSERT_EQ(loops.Size(), 2u);
  conn::testing::TestCa ca("join test ca");
  const std::string request = pattern(70000, 5);
  const std::string answer = pattern(150000, 6);
  int good = 0;
  RunTask([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    chan::WaitGroup done;
    done.Add(kPairs);
    for (int i = 0; i < kPairs; ++i) {
      const DataLoops::Pick pick = loops.Choose();
      chan::Spawn(ex, visitOnLoop(pick.ex, ca, request, answer, done, good));
    }
    co_await done.Wait();
  });
  EXPECT_EQ(good, kPairs);
}

// One TLS connection's first write (and so its handshake) on a data loop;
// back home, the connection carries both ways as before.
awaitable<void> firstWriteOnLoop(boost::asio::any_io_executor loop, const conn::testing::TestCa& ca,
                                 chan::WaitGroup& done, int& good) {
  auto ex = co_await boost::asio::this_coro::executor;
  joinedPair p(ex);
  co_await p.Open(&ca);
  const std::string first = pattern(30000, 7);
  chan::Spawn(ex, writeAll(*p.visitor, "back"));
  std::string atVisitor, atClient;
  chan::WaitGroup read;
  read.Add(1);
  chan::Spawn(ex, [](conn::Conn& v, std::string& into, std::size_t n, chan::WaitGroup& read) -> awaitable<void> {
    co_await ReadFull(v, into, n);
    read.Done();
  }(*p.visitor, atVisitor, first.size(), read));
  err::Error e = co_await WriteFirstOn(loop, p.pxy, first);
  EXPECT_FALSE(e) << e.Message();
  EXPECT_TRUE(p.pxy);
  co_await read.Wait();
  // Home again: it reads here, and it writes here under its own lock.
  co_await ReadFull(*p.pxy, atClient, 4);
  EXPECT_EQ(atClient, "back");
  err::Error again = co_await msg::WriteMsg(*p.pxy, msg::Ping{});
  EXPECT_FALSE(again);
  p.pxy->Close();
  p.prv->Close();
  p.visitor->Close();
  p.local->Close();
  if (atVisitor == first && atClient == "back") ++good;
  done.Done();
}

TEST(JoinTest, FirstWritesOnDataLoopsComeBackWithTheirConnections) {
  constexpr int kConns = 16;
  DataLoops loops(2);
  ASSERT_EQ(loops.Size(), 2u);
  conn::testing::TestCa ca("first write test ca");
  int good = 0;
  RunTask([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    chan::WaitGroup done;
    done.Add(kConns);
    for (int i = 0; i < kConns; ++i) {
      const DataLoops::Pick pick = loops.Choose();
      chan::Spawn(ex, firstWriteOnLoop(pick.ex, ca, done, good));
    }
    co_await done.Wait();
  });
  EXPECT_EQ(good, kConns);
}

// A connection that cannot move makes its first write where it is.
TEST(JoinTest, AFirstWriteOfAConnectionThatCannotMoveIsMadeHere) {
  DataLoops loops(1);
  ASSERT_EQ(loops.Size(), 1u);
  std::unique_ptr<conn::Conn> c = std::make_unique<scriptConn>();
  auto* script = static_cast<scriptConn*>(c.get());
  err::Error e;
  RunTask([&]() -> awaitable<void> { e = co_await WriteFirstOn(loops.Choose().ex, c, "RegProxy"); });
  EXPECT_FALSE(e);
  ASSERT_EQ(c.get(), script);
  EXPECT_EQ(script->written, "RegProxy");
}

}  // namespace
}  // namespace orvex::client
