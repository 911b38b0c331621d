#include "proto/http.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "conn/tee.h"
#include "conn/testing/fixture.h"
#include "conn/testing/null_conn.h"
#include "lib/chan/spawn.h"

namespace orvex::proto {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;

using conn::testing::RunTask;

// Lets every ready task run until pred holds, or gives up after a number of
// loop turns that a working capture never needs.
awaitable<bool> until(const std::function<bool()>& pred, int turns = 20000) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < turns && !pred(); ++i) co_await asio::post(ex, asio::use_awaitable);
  co_return pred();
}

// The local service's end of the private leg, in memory: what the test
// feeds into `answers` is what reading the connection returns, and what is
// written to it lands in `received`.
// Log lines, kept apart from the connection, which goes away with the last
// task that uses it.
struct logLines {
  std::vector<std::pair<log::Level, std::string>> lines;

  bool Logged(log::Level level, const std::string& message) const {
    for (const auto& l : lines) {
      if (l.first == level && l.second == "[prv:1a2b] " + message) return true;
    }
    return false;
  }
};

class serviceConn final : public conn::testing::NullConn {
 public:
  explicit serviceConn(logLines& log) : NullConn("prv:1a2b"), log_(log) {}

  chan::Pipe answers = chan::NewPipe();
  std::string received;

  awaitable<conn::IoResult> Read(std::span<char> buf) override {
    err::Result<std::size_t> r = co_await answers.reader.Read(asio::buffer(buf.data(), buf.size()));
    if (r.err == chan::kEOF) r.err = conn::Eof();
    co_return conn::IoResult{r.value, r.err};
  }
  awaitable<conn::IoResult> Write(std::span<const char> buf) override {
    received.append(buf.data(), buf.size());
    co_return conn::IoResult{buf.size(), err::Error()};
  }
  err::Error Close() override {
    answers.reader.CloseWithError(conn::ErrClosed());
    return {};
  }
  bool Enabled(log::Level) const override { return true; }
  void Emit(log::Level level, std::uint32_t, std::string message) override {
    log_.lines.emplace_back(level, std::move(message));
  }

 private:
  logLines& log_;
};

// One inspected connection with the copy loop played by tasks of the test:
// the visitor's bytes go in through Send, the service's answers come back
// through Answer, and everything read back from the tee collects in
// `visitorGot`.
struct rig {
  asio::any_io_executor ex;
  std::shared_ptr<Http> h;
  logLines log;
  // Valid while the tee lives.
  serviceConn* service = nullptr;
  std::unique_ptr<conn::Conn> tee;
  chan::Chan<TxnPublication> listener;
  std::string visitorGot;
  err::Error visitorErr;
  err::Error sendErr;
  int sendsDone = 0, sendsStarted = 0;
  // Publications as they came, with whether the record had a response at
  // that moment.
  struct publication {
    HttpTxnPtr txn;
    bool hadResp = false;
  };
  std::deque<publication> got;
  bool receiving = false;

  // An eager rig's listener takes every publication at once; a lazy one's
  // only when the test asks for the next.
  static awaitable<std::unique_ptr<rig>> Make(conn::LeakyBuf& pool, HttpSettings settings = {}, bool eager = true) {
    auto r = std::make_unique<rig>();
    r->ex = co_await asio::this_coro::executor;
    r->h = std::make_shared<Http>(r->ex, pool, std::move(settings));
    r->listener = co_await r->h->Txns.Reg();
    auto svc = std::make_unique<serviceConn>(r->log);
    r->service = svc.get();
    r->tee = r->h->WrapConn(std::move(svc), ConnectionContext{{}, "ctx-1"});
    chan::Spawn(r->ex, readBack(*r));
    if (eager) {
      r->receiving = true;
      chan::Spawn(r->ex, [](rig& r) -> awaitable<void> {
        while (std::optional<TxnPublication> v = co_await r.listener.Recv()) {
          r.got.push_back({v->Txn, bool(v->Txn->Resp)});
        }
      }(*r));
    }
    co_return r;
  }

  // The visitor's bytes, written to the tee in pieces of at most `piece`
  // bytes, after the sends started before.
  void Send(std::string data, std::size_t piece = 256) {
    int turn = sendsStarted++;
    chan::Spawn(ex, [](rig& r, std::string data, std::size_t piece, int turn) -> awaitable<void> {
      co_await until([&] { return r.sendsDone == turn; });
      for (std::size_t at = 0; at < data.size(); at += piece) {
        std::size_t n = std::min(piece, data.size() - at);
        conn::IoResult res = co_await r.tee->Write(std::span<const char>(data).subspan(at, n));
        if (res.err) r.sendErr = res.err;
      }
      ++r.sendsDone;
    }(*this, std::move(data), piece, turn));
  }

  // The service's bytes; with `close`, the service then ends its side.
  void Answer(std::string data, bool close = false) {
    chan::Spawn(ex, [](serviceConn& s, std::string data, bool close) -> awaitable<void> {
      co_await s.answers.writer.Write(asio::buffer(data));
      if (close) s.answers.writer.Close();
    }(*service, std::move(data), close));
  }

  awaitable<bool> AllSent() {
    co_return co_await until([this] { return sendsDone == sendsStarted; });
  }
  awaitable<bool> VisitorHas(std::size_t n) {
    co_return co_await until([this, n] { return visitorGot.size() >= n; });
  }

  // The next publication, or none when nothing comes while the loop runs.
  awaitable<HttpTxnPtr> Next() {
    publication p = co_await NextPublication();
    co_return p.txn;
  }

  awaitable<publication> NextPublication() {
    if (!receiving) {
      receiving = true;
      // Takes one publication into `got`; the rig outlives every task that
      // the loop still runs.
      chan::Spawn(ex, [](rig& r) -> awaitable<void> {
        std::optional<TxnPublication> v = co_await r.listener.Recv();
        if (v) r.got.push_back({v->Txn, bool(v->Txn->Resp)});
        r.receiving = false;
      }(*this));
    }
    co_await until([this] { return !got.empty(); });
    if (got.empty()) co_return publication{};
    publication p = got.front();
    got.pop_front();
    co_return p;
  }

  // True when no publication comes while everything ready runs.
  awaitable<bool> Quiet() {
    co_await until([] { return false; }, 200);
    co_return got.empty() && !listener.TryRecv().has_value();
  }

 private:
  static awaitable<void> readBack(rig& r) {
    std::vector<char> buf(256);
    for (;;) {
      conn::IoResult res = co_await r.tee->Read(buf);
      r.visitorGot.append(buf.data(), res.n);
      if (res.err) {
        r.visitorErr = res.err;
        co_return;
      }
    }
  }
};

// The record of a publication taken, letting go of the publication.
HttpTxnPtr txnOf(std::optional<TxnPublication> pub) { return pub ? pub->Txn : nullptr; }

std::string field(const http::fields& f, std::string_view name) {
  auto it = f.find(name);
  return it == f.end() ? "<none>" : std::string(it->value());
}

std::vector<std::string> names(const http::fields& f) {
  std::vector<std::string> out;
  for (const auto& x : f) out.emplace_back(x.name_string());
  return out;
}

// Whether the record marks its stored body as cut; none while the record
// has no place for the mark.
template <typename Message>
std::optional<bool> cutMark(const Message& m) {
  if constexpr (requires { m.BodyCut; }) {
    return m.BodyCut;
  } else {
    return std::nullopt;
  }
}

TEST(Http, NameAndLimits) {
  conn::LeakyBuf pool(4, conn::kLeakyBufSize);
  asio::io_context io;
  Http h(io.get_executor(), pool);
  EXPECT_EQ(h.GetName(), "http");
  EXPECT_EQ(kMaxStoredBody, 1u << 20);
  EXPECT_EQ(kMaxHeaderBytes, 64u * 1024);
}

TEST(Http, GetAndItsAnswerArePublishedTwiceAsOneRecord) {
  conn::LeakyBuf pool(4, conn::kLeakyBufSize);
  RunTask([&]() -> awaitable<void> {
    auto r = co_await rig::Make(pool);
    auto second = co_await r->h->Txns.Reg();
    const std::string request =
        "GET /a?b=1 HTTP/1.1\r\n"
        "Host: h:8080\r\n"
        "user-agent: curl/8\r\n"
        "X-FORWARDED-FOR: 10.0.0.1\r\n"
        "Connection: close\r\n"
        "accept: */*\r\n"
        "\r\n";
    const std::string answer = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
    r->Send(request, 7);

    HttpTxnPtr first = co_await r->Next();
    EXPECT_TRUE(first);
    if (!first) co_return;
    EXPECT_FALSE(first->Resp.has_value());
    EXPECT_EQ(first->Duration.count(), 0);
    EXPECT_EQ(first->ConnUserCtx.value().ClientAddr, "ctx-1");
    const HttpRequest& req = first->Req;
    EXPECT_EQ(req.method(), http::verb::get);
    EXPECT_EQ(req.target(), "/a?b=1");
    EXPECT_EQ(req.version(), 11u);
    EXPECT_EQ(names(req), (std::vector<std::string>{"Host", "User-Agent", "X-Forwarded-For", "Connection", "Accept"}));
    EXPECT_EQ(field(req, "Host"), "h:8080");
    EXPECT_EQ(field(req, "Connection"), "close");
    EXPECT_EQ(RequestUrl(req).buffer(), "http://h:8080/a?b=1");
    EXPECT_EQ(req.BodyBytes(), "");
    // The second listener got the same record.
    HttpTxnPtr other = txnOf(co_await second.Recv());
    EXPECT_EQ(other, first);

    r->Answer(answer);
    HttpTxnPtr again = co_await r->Next();
    EXPECT_EQ(again, first);
    EXPECT_TRUE(first->Resp.has_value());
    if (first->Resp) {
      EXPECT_EQ(first->Resp->result_int(), 200u);
      EXPECT_EQ(first->Resp->reason(), "OK");
      EXPECT_EQ(names(*first->Resp), (std::vector<std::string>{"Content-Type", "Content-Length"}));
      EXPECT_EQ(first->Resp->BodyBytes(), "hello");
    }
    EXPECT_GT(first->Duration.count(), 0);
    other = txnOf(co_await second.Recv());
    EXPECT_EQ(other, first);

    // The bytes themselves pass unchanged.
    EXPECT_TRUE(co_await r->VisitorHas(answer.size()));
    EXPECT_EQ(r->visitorGot, answer);
    EXPECT_EQ(r->service->received, request);
    EXPECT_EQ(r->h->ReqMeter().Count(), 1);
    EXPECT_EQ(r->h->ReqTimer().Count(), 1);
    EXPECT_EQ(r->h->ReqTimer().Max(), first->Duration.count());
    EXPECT_EQ(r->h->ReqGauge().Value(), 0);
  });
}

// A POST with a chunked body and a pipelined GET, whatever the pieces the
// copy loop and the pipes cut them into.
TEST(Http, ParsesInputSplitAtEveryPosition) {
  const std::string request =
      "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
      "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string answers =
      "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  for (std::size_t split = 1; split <= request.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    conn::LeakyBuf pool(4, conn::kLeakyBufSize);
    RunTask([&]() -> awaitable<void> {
      auto r = co_await rig::Make(pool);
      // Split at one position, or byte after byte.
      if (split == request.size()) {
        r->Send(request, 1);
      } else {
        r->Send(request.substr(0, split));
        r->Send(request.substr(split));
      }
      r->Answer(answers.substr(0, split % answers.size()));
      r->Answer(answers.substr(split % answers.size()));
      std::vector<HttpTxnPtr> pubs;
      std::map<HttpTxn*, int> seen;
      for (int i = 0; i < 4; ++i) {
        rig::publication p = co_await r->NextPublication();
        pubs.push_back(p.txn);
        // The first publication of each has no response yet, the second has.
        EXPECT_EQ(p.hadResp, seen[p.txn.get()]++ == 1);
      }
      EXPECT_EQ(co_await r->Quiet(), true);
      HttpTxnPtr post = pubs[0], get = pubs[0] == pubs[1] ? pubs[2] : pubs[1];
      EXPECT_TRUE(post && get && post != get);
      if (!post || !get || post == get) co_return;
      EXPECT_EQ(post->Req.target(), "/up");
      EXPECT_EQ(post->Req.BodyBytes(), "hello world");
      EXPECT_EQ(get->Req.target(), "/next");
      EXPECT_TRUE(post->Resp && get->Resp);
      if (post->Resp && get->Resp) {
        EXPECT_EQ(post->Resp->result_int(), 201u);
        EXPECT_EQ(post->Resp->BodyBytes(), "ok");
        EXPECT_EQ(get->Resp->result_int(), 200u);
        EXPECT_EQ(get->Resp->BodyBytes(), "abc");
      }
      EXPECT_TRUE(co_await r->VisitorHas(answers.size()));
      EXPECT_EQ(r->visitorGot, answers);
      EXPECT_EQ(r->service->received, request);
    });
  }
}

TEST(Http, PipelinedRequestsAreCapturedInOrder) {
  conn::LeakyBuf pool(4, conn::kLeakyBufSize);
  RunTask([&]() -> awaitable<void> {
    auto r = co_await rig::Make(pool);
    // All three in one write: the reader of the first takes the others too.
    r->Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\nGET /3 HTTP/1.1\r\nHost: h\r\n\r\n",
            4096);
    r->Answer(
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA"
        "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nB"
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nC");
    std::vector<std::string> seen;
    for (int i = 0; i < 6; ++i) {
      rig::publication p = co_await r->NextPublication();
      if (!p.txn) break;
      std::string line(p.txn->Req.target());
      if (p.hadResp) {
        line += ' ';
        line += std::to_string(p.txn->Resp->result_int());
        line += ' ';
        line += p.txn->Resp->BodyBytes();
      }
      seen.push_back(std::move(line));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"/1", "/1 200 A", "/2", "/2 404 B", "/3", "/3 200 C"}));
    EXPECT_EQ(r->h->ReqMeter().Count(), 3);
  });
}

TEST(Http, HeadAnswerHasNoBodyAndTheNextRequestIsParsed) {
  conn::LeakyBuf pool(4, conn::kLeakyBufSize);
  RunTask([&]() -> awaitable<void> {
    auto r = co_await rig::Make(pool);
    r->Send("HEAD /big HTTP/1.1\r\nHost: h\r\n\r\n");
    r->Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
    r->Answer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    r->Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    std::vector<HttpTxnPtr> pubs;
    for (int i = 0; i < 4; ++i) pubs.push_back(co_await r->Next());
    EXPECT_TRUE(pubs[0] && pubs[2] && pubs[1] == pubs[0] && pubs[3] == pubs[2]);
    if (!pubs[1] || !pubs[3] || !pubs[1]->Resp || !pubs[3]->Resp) co_return;
    EXPECT_EQ(field(*pubs[1]->Resp, "Content-Length"), "1000");
    EXPECT_EQ(pubs[1]->Resp->BodyBytes(), "");
    EXPECT_EQ(pubs[3]->Req.target(), "/small");
    EXPECT_EQ(pubs[3]->Resp->BodyBytes(), "ok");
  });
}

TEST(Http, WebSocketUpgradeStopsParsingAndFramesPass) {
  struct upgradeCase {
    const char* name;
    std::string value;
    bool upgrades;
  };
  const upgradeCase cases[] = {{"lower case", "websocket", true}, {"capitals are not an upgrade", "WebSocket", false}};
  for (const upgradeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    conn::LeakyBuf pool(4, conn::kLeakyBufSize);
    RunTask([&]() -> awaitable<void> {
      auto r = co_await rig::Make(pool);
      const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
      r->Send("GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: " + tc.value + "\r\n\r\n");
      r->Answer(answer);
      HttpTxnPtr a = co_await r->Next(), b = co_await r->Next();
      EXPECT_TRUE(a && a == b && a->Resp && a->Resp->result_int() == 101);
      EXPECT_EQ(r->log.Logged(log::Level::kInfo, "Upgrading to websocket"), tc.upgrades);

      // What follows looks like HTTP but belongs to the new protocol: after
      // an upgrade it passes unparsed; otherwise it is one more request.
      const std::string frameUp = "GET /frame HTTP/1.1\r\nHost: h\r\n\r\n";
      const std::string frameDown = std::string("\x81\x05hello", 7);
      r->Send(frameUp);
      r->Answer(frameDown);
      EXPECT_TRUE(co_await r->AllSent());
      EXPECT_TRUE(co_await r->VisitorHas(answer.size() + frameDown.size()));
      if (tc.upgrades) {
        EXPECT_TRUE(co_await r->Quiet());
      } else {
        HttpTxnPtr c = co_await r->Next();
        EXPECT_TRUE(c && c->Req.target() == "/frame");
      }
      EXPECT_EQ(r->visitorGot, answer + frameDown);
    });
  }
}

TEST(Http, ServiceClosingWithoutAnswerIsLoggedAndPublishedOnce) {
  conn::LeakyBuf pool(4, conn::kLeakyBufSize);
  RunTask([&]() -> awaitable<void> {
    auto r = co_await rig::Make(pool);
    r->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    HttpTxnPtr t = co_await r->Next();
    EXPECT_TRUE(t);
    r->service->answers.writer.Close();
    EXPECT_TRUE(co_await until([&] { return bool(r->visitorErr); }));
    EXPECT_TRUE(conn::IsEof(r->visitorErr));
    EXPECT_TRUE(co_await until([&] {
      return r->log.Logged(log::Level::kWarning, "Error reading response from server: EOF");
    }));
    EXPECT_TRUE(co_await r->Quiet());
    EXPECT_FALSE(t && t->Resp);
  });
}

// The capture stops at what it cannot parse; the connection goes on, both
// ways, as if nobody watched.
TEST(Http, UnparsableTrafficKeepsFlowing) {
  struct garbage {
    const char* name;
    std::string first;   // the visitor's first bytes
    std::string answer;  // the service's first bytes
    int publications;
    std::string warning;
  };
  const garbage cases[] = {
      {"non-HTTP answer", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "SSH-2.0-OpenSSH_9.2\r\n", 1,
       "Error reading response from server: bad version"},
      {"non-HTTP request", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), "hello", 0, ""},
      {"header beyond the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Too Large\r\n\r\n", 0, ""},
  };
  for (const garbage& tc : cases) {
    SCOPED_TRACE(tc.name);
    conn::LeakyBuf pool(4, conn::kLeakyBufSize);
    RunTask([&]() -> awaitable<void> {
      auto r = co_await rig::Make(pool);
      r->Send(tc.first);
      r->Answer(tc.answer);
      for (int i = 0; i < tc.publications; ++i) EXPECT_TRUE(co_await r->Next());
      EXPECT_TRUE(co_await r->VisitorHas(tc.answer.size()));
      if (!tc.warning.empty()) {
        EXPECT_TRUE(co_await until([&] { return r->log.Logged(log::Level::kWarning, tc.warning); }));
      }
      // Later traffic, a great deal of it, in both directions.
      std::string up, down;
      for (int i = 0; i < 200; ++i) {
        up += "GET /later HTTP/1.1\r\nHost: h\r\n\r\n";
        down += "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      }
      r->Send(up);
      r->Answer(down);
      EXPECT_TRUE(co_await r->AllSent());
      EXPECT_TRUE(co_await r->VisitorHas(tc.answer.size() + down.size()));
      EXPECT_EQ(r->service->received, tc.first + up);
      EXPECT_EQ(r->visitorGot, tc.answer + down);
      // Requests after a lost answer are still reported, once each, until
      // the capture gives up; none is reported twice.
      int later = 0;
      while (HttpTxnPtr t = co_await r->Next()) {
        EXPECT_FALSE(t->Resp.has_value());
        ++later;
      }
      EXPECT_LE(later, 1);
    });
  }
}

TEST(Http, InterimAnswerPassesBeforeTheBodyAndIsNotTheResponse) {
  conn::LeakyBuf pool(4, conn::kLeakyBufSize);
  RunTask([&]() -> awaitable<void> {
    auto r = co_await rig::Make(pool);
    r->Send("PUT /f HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_TRUE(co_await r->AllSent());
    // The client waits for 100 Continue before it sends the body.
    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    r->Answer(cont);
    EXPECT_TRUE(co_await r->VisitorHas(cont.size()));
    r->Send("data");
    HttpTxnPtr t = co_await r->Next();
    EXPECT_TRUE(t && !t->Resp && t->Req.BodyBytes() == "data");
    r->Answer("HTTP/1.1 204 No Content\r\n\r\n");
    HttpTxnPtr u = co_await r->Next();
    EXPECT_EQ(u, t);
    EXPECT_TRUE(u && u->Resp && u->Resp->result_int() == 204);
  });
}

TEST(Http, AnswerBeforeTheWholeRequestWaitsForTheFirstPublication) {
  conn::LeakyBuf pool(4, conn::kLeakyBufSize);
  RunTask([&]() -> awaitable<void> {
    auto r = co_await rig::Make(pool);
    r->Send("POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n12345");
    EXPECT_TRUE(co_await r->AllSent());
    const std::string refusal = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\n\r\nno!";
    r->Answer(refusal);
    // The answer reaches the visitor, but nothing is published before the
    // request is complete.
    EXPECT_TRUE(co_await r->VisitorHas(refusal.size()));
    EXPECT_TRUE(co_await r->Quiet());
    r->Send("67890");
    rig::publication p = co_await r->NextPublication();
    HttpTxnPtr first = p.txn;
    EXPECT_TRUE(first && !p.hadResp && first->Req.BodyBytes() == "1234567890");
    HttpTxnPtr second = co_await r->Next();
    EXPECT_EQ(second, first);
    EXPECT_TRUE(second && second->Resp && second->Resp->BodyBytes() == "no!");
    EXPECT_GE(second->Duration.count(), 0);
  });
}

// The answer is there at once, but a listener's task runs long after it took
// the first publication: the record must still have no response when it
// looks, and the second publication comes only once it has let go.
TEST(Http, ResponseWaitsUntilEveryListenerHasLetGoOfTheFirstPublication) {
  conn::LeakyBuf pool(4, conn::kLeakyBufSize);
  RunTask([&]() -> awaitable<void> {
    auto r = co_await rig::Make(pool);
    chan::Chan<TxnPublication> late = co_await r->h->Txns.Reg();
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    r->Send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
    r->Answer(answer);
    rig::publication p = co_await r->NextPublication();
    EXPECT_TRUE(p.txn && !p.hadResp);
    std::optional<TxnPublication> held = co_await late.Recv();
    EXPECT_TRUE(held && held->Txn == p.txn);
    if (!held || !held->Txn) co_return;
    // Everything else runs first: the answer reaches the visitor and its
    // parser has long finished with it.
    EXPECT_TRUE(co_await r->VisitorHas(answer.size()));
    co_await until([] { return false; }, 500);
    EXPECT_FALSE(held->Txn->Resp.has_value());
    EXPECT_TRUE(r->got.empty());
    held.reset();
    rig::publication q = co_await r->NextPublication();
    EXPECT_EQ(q.txn, p.txn);
    EXPECT_TRUE(q.hadResp);
    EXPECT_EQ(txnOf(co_await late.Recv()), p.txn);
  });
}

TEST(Http, SlowListenerSlowsTheConnection) {
  conn::LeakyBuf pool(4, conn::kLeakyBufSize);
  RunTask([&]() -> awaitable<void> {
    auto r = co_await rig::Make(pool, {}, false);
    const std::string a1 = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1";
    const std::string a2 = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2";
    for (const char* path : {"/1", "/2", "/3"}) r->Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    r->Answer(a1);
    r->Answer(a2);
    // Nobody takes the publications: the hub holds the first, the response
    // reader waits to publish the second, so the request reader waits to
    // hand /2 over, and the copies of /3 and of the second answer wait in
    // the tee (/3 has reached the service already: a write goes to the
    // connection before its copy goes to the pipe).
    co_await until([] { return false; }, 500);
    EXPECT_EQ(r->sendsDone, 2);
    EXPECT_EQ(r->visitorGot, a1);
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) {
      HttpTxnPtr t = co_await r->Next();
      if (t) seen.push_back(std::string(t->Req.target()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"/1", "/1", "/2", "/2", "/3"}));
    EXPECT_TRUE(co_await r->AllSent());
    EXPECT_EQ(r->visitorGot, a1 + a2);
  });
}

TEST(Http, BodiesNotStoredAreConsumedWithAPooledBuffer) {
  conn::LeakyBuf pool(4, conn::kLeakyBufSize);
  RunTask([&]() -> awaitable<void> {
    HttpSettings settings;
    settings.storeBodies = false;
    auto r = co_await rig::Make(pool, settings);
    const std::string body(5000, 'x');
    r->Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + body);
    HttpTxnPtr t = co_await r->Next();
    r->Answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(co_await r->Next(), t);
    EXPECT_TRUE(t && t->Resp);
    if (!t || !t->Resp) co_return;
    EXPECT_EQ(t->Req.BodyBytes(), "");
    EXPECT_EQ(t->Resp->BodyBytes(), "");
    EXPECT_GT(t->Duration.count(), 0);
    EXPECT_EQ(r->service->received.size(), 5000u + 50u);
    // Both body reads gave their buffer back.
    EXPECT_EQ(pool.Free(), 1u);
  });
}

TEST(Http, StoredBodiesAreBoundedAndTheRestStillPasses) {
  conn::LeakyBuf pool(4, conn::kLeakyBufSize);
  RunTask([&]() -> awaitable<void> {
    HttpSettings settings;
    settings.maxStoredBody = 1000;
    auto r = co_await rig::Make(pool, settings);
    std::string up(4321, 'u'), down(7000, 'd');
    up[1000] = 'X';
    const std::string request = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4321\r\n\r\n" + up;
    const std::string answer = "HTTP/1.1 200 OK\r\n\r\n" + down;  // to the end of the stream
    r->Send(request);
    HttpTxnPtr t = co_await r->Next();
    r->Answer(answer, true);
    EXPECT_EQ(co_await r->Next(), t);
    EXPECT_TRUE(t && t->Resp);
    if (!t || !t->Resp) co_return;
    EXPECT_EQ(t->Req.BodyBytes(), up.substr(0, 1000));
    EXPECT_EQ(t->Resp->BodyBytes(), down.substr(0, 1000));
    EXPECT_NE(cutMark(t->Req), std::optional<bool>(false));
    EXPECT_NE(cutMark(*t->Resp), std::optional<bool>(false));
    EXPECT_TRUE(co_await r->VisitorHas(answer.size()));
    EXPECT_EQ(r->visitorGot, answer);
    EXPECT_EQ(r->service->received, request);
  });
}

TEST(Http, RequestBodyCutShortIsLoggedAndPublished) {
  conn::LeakyBuf pool(4, conn::kLeakyBufSize);
  RunTask([&]() -> awaitable<void> {
    auto r = co_await rig::Make(pool);
    r->Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabcd");
    EXPECT_TRUE(co_await r->AllSent());
    // The visitor goes away: the copy loop closes the connection and, once
    // both directions are over, drops the tee, which ends the request pipe.
    r->tee->Close();
    EXPECT_TRUE(co_await until([&] { return bool(r->visitorErr); }));
    r->tee.reset();
    HttpTxnPtr t = co_await r->Next();
    EXPECT_TRUE(t && t->Req.BodyBytes() == "abcd");
    EXPECT_TRUE(r->log.Logged(log::Level::kWarning, "Failed to extract request body: unexpected EOF"));
  });
}

TEST(Http, RequestUrlIsAbsolute) {
  struct urlCase {
    std::string target, host, want;
  };
  const urlCase cases[] = {
      {"/a?b=1", "h:8080", "http://h:8080/a?b=1"},
      {"/", "example.com", "http://example.com/"},
      {"/p%20q?x=%zz&y", "h", "http://h/p%20q?x=%25zz&y"},
      {"http://other:81/x?y=2", "h", "http://other:81/x?y=2"},
      {"/a", "", "http:///a"},
      {"/a", "bad host", "http://bad%20host/a"},
  };
  for (const urlCase& tc : cases) {
    HttpRequest req;
    req.target(tc.target);
    if (!tc.host.empty()) req.insert("Host", tc.host);
    EXPECT_EQ(RequestUrl(req).buffer(), tc.want) << tc.target << " with Host " << tc.host;
  }
}

// A body reader over a script of reads.
class scriptedBody final : public BodyReader {
 public:
  explicit scriptedBody(std::vector<err::Result<std::size_t>> reads) : reads_(std::move(reads)) {}
  std::size_t largestAsk = 0;
  awaitable<err::Result<std::size_t>> Read(std::span<char> buf) override {
    largestAsk = std::max(largestAsk, buf.size());
    err::Result<std::size_t> r = reads_.at(next_++);
    r.value = std::min(r.value, buf.size());
    std::fill_n(buf.data(), r.value, 'b');
    co_return r;
  }

 private:
  std::vector<err::Result<std::size_t>> reads_;
  std::size_t next_ = 0;
};

err::Result<std::size_t> bytes(std::size_t n, err::Error e = {}) {
  err::Result<std::size_t> r(n);
  r.err = std::move(e);
  return r;
}

awaitable<void> extractAndDiscard(conn::LeakyBuf& pool) {
  scriptedBody whole({bytes(3), bytes(2, conn::Eof())});
  ExtractedBody b = co_await extractBody(whole);
  EXPECT_EQ(b.bytes, "bbbbb");
  EXPECT_FALSE(b.cut);
  EXPECT_EQ(b.total, 5u);
  EXPECT_FALSE(b.err);

  scriptedBody broken({bytes(4), bytes(0, err::New("unexpected EOF"))});
  b = co_await extractBody(broken);
  EXPECT_EQ(b.bytes, "bbbb");
  EXPECT_EQ(b.err, err::New("unexpected EOF"));

  scriptedBody longer({bytes(4096), bytes(4096), bytes(100), bytes(0, conn::Eof())});
  b = co_await extractBody(longer, 5000);
  EXPECT_EQ(b.bytes.size(), 5000u);
  EXPECT_TRUE(b.cut);
  EXPECT_EQ(b.total, 5100u);  // 4096, then 904 into what is left of the limit, then 100
  EXPECT_FALSE(b.err);

  scriptedBody exact({bytes(10), bytes(0, conn::Eof())});
  b = co_await extractBody(exact, 10);
  EXPECT_EQ(b.bytes.size(), 10u);
  EXPECT_FALSE(b.cut);

  scriptedBody drained({bytes(256), bytes(256), bytes(0, conn::Eof())});
  err::Error e = co_await emptyRead(drained, pool);
  EXPECT_FALSE(e);
  EXPECT_EQ(drained.largestAsk, conn::kLeakyBufSize);
  scriptedBody failing({bytes(256), bytes(0, err::New("io: read/write on closed pipe"))});
  e = co_await emptyRead(failing, pool);
  EXPECT_EQ(e, err::New("io: read/write on closed pipe"));
  EXPECT_EQ(pool.Free(), 1u);
}

TEST(Http, ExtractBodyAndEmptyRead) {
  conn::LeakyBuf pool(4, conn::kLeakyBufSize);
  RunTask([&] { return extractAndDiscard(pool); });
}

}  // namespace
}  // namespace orvex::proto
