#include "client/views/web/http.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "client/views/web/fixture_test.h"
#include "lib/text/base64.h"

// GCC 12 takes Asio's aligned_alloc and free of coroutine frames for a
// mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvex::client::views::web {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using asio::awaitable;
using testing::Captured;
using testing::Respond;
using testing::WebTest;

// The declared length of 7 is exactly that of "a=1&b=2". The query uses a name that the body does
// not, so a record that mixed the two up would show it.
constexpr std::string_view kPost =
    "POST /submit?x=1 HTTP/1.1\r\n"
    "Host: app.local\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 7\r\n"
    "\r\n"
    "a=1&b=2";

// kPost as our client writes it, which is what a replay sends.
constexpr std::string_view kPostOut =
    "POST /submit?x=1 HTTP/1.1\r\n"
    "Host: app.local\r\n"
    "User-Agent: velmor-http-client/1.1\r\n"
    "Content-Length: 7\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "Accept-Encoding: gzip\r\n"
    "\r\n"
    "a=1&b=2";

// The body is 11 bytes long, as declared. Content-Type stands before Content-Length here, while
// the record is expected to list the two in alphabetical order.
constexpr std::string_view kOk =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

// Adds one HTTP tunnel to the web fixture, to which the captured transactions are tied, and
// helpers for publishing an exchange, asking for a replay and reading a page's data.
class FeedTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    // The URL and the local address appear literally in the expected ConnCtx and UiState texts
    // below, so a change here has to be made there too.
    tunnel_ = {"http://app.example", std::make_shared<testing::FakeProtocol>("http"), "127.0.0.1:8080"};
  }

  // The result has a request but no response. Sent alone, it stands for a request still waiting;
  // passed to exchange, it gets completed.
  proto::HttpTxnPtr get(std::string path) {
    return Captured("GET " + path + " HTTP/1.1\r\nHost: app.local\r\n\r\n", tunnel_, "203.0.113.9:4444");
  }

  // Both publications of txn, the way the capture makes them.
  awaitable<void> exchange(proto::HttpTxnPtr txn, std::string_view response = kOk) {
    // Both sends carry the same pointer, and the response has to be filled in between them: the
    // view builds its record on the first and pushes a message on the second.
    co_await txns_->In().Send(txn);
    Respond(*txn, response);
    co_await txns_->In().Send(txn);
  }

  awaitable<Response> replay(std::string target, std::string formBody = {}, std::string type = {}) {
    Request req = Get(std::move(target));
    // Without a body the request stays a GET, so an id can come only from the query. With one it
    // becomes a POST, and an empty type stands for the form content type.
    if (!formBody.empty()) {
      req.method(http::verb::post);
      req.set(http::field::content_type, type.empty() ? "application/x-www-form-urlencoded" : type);
      req.body() = std::move(formBody);
    }
    co_return co_await Fetch(std::move(req));
  }

  // The built-in data of a page.
  static json::value payload(const std::string& page) {
    const std::string open = "window.data = JSON.parse(";
    std::size_t at = page.find(open);
    EXPECT_NE(at, std::string::npos);
    at += open.size();
    // The first ");" behind the marker is taken as the end of the literal, so the data of a test
    // must not contain that pair of characters.
    std::size_t end = page.find(");", at);
    // The literal is a JavaScript string that is also a JSON string.
    json::value literal = json::parse(page.substr(at, end - at));
    return json::parse(literal.as_string());
  }

  mvc::Tunnel tunnel_;
};

TEST_F(FeedTest, BuildsOnTheFirstPublicationAndPushesOnTheSecond) {
  Start();
  Run([this]() -> awaitable<void> {
    // The page is open before either send, so the message pushed on the second one has a socket to
    // go to.
    auto page = co_await OpenPage();
    proto::HttpTxnPtr txn = Captured(kPost, tunnel_, "203.0.113.9:4444");
    co_await txns_->In().Send(txn);
    Respond(*txn, kOk);
    co_await txns_->In().Send(txn);
    json::value m = json::parse(co_await ReadMessage(*page));

    std::string id(m.at("Id").as_string());
    // The tests put ids into queries and form bodies without escaping them, which works because an
    // id is 16 lowercase hex digits and nothing else.
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(m.at("Duration").as_int64(), txn->Duration.count());
    EXPECT_GT(m.at("Duration").as_int64(), 0);
    // Start is sent in whole seconds since the epoch, whereas Duration above is the plain count in
    // the transaction's own unit.
    EXPECT_EQ(m.at("Start").as_int64(),
              std::chrono::duration_cast<std::chrono::seconds>(txn->Start.time_since_epoch()).count());
    EXPECT_EQ(json::serialize(m.at("ConnCtx")),
              R"({"Tunnel":{"PublicUrl":"http://app.example","Protocol":{"Txns":{}},"LocalAddr":"127.0.0.1:8080"},)"
              R"("ClientAddr":"203.0.113.9:4444"})");
    EXPECT_EQ(m.at("Req").at("MethodPath"), "POST /submit");
    EXPECT_EQ(json::serialize(m.at("Req").at("Body").at("Form")), R"({"a":["1"],"b":["2"]})");
    EXPECT_EQ(m.at("Resp").at("Status"), "200 OK");
    EXPECT_EQ(json::serialize(m.at("Resp").at("Header")),
              R"({"Content-Length":["11"],"Content-Type":["application/json"]})");
    // The JSON body has no syntax error, which is written as -1 because 0 is a possible offset:
    // that of a wrong first byte.
    EXPECT_EQ(m.at("Resp").at("Body").at("ErrorOffset").as_int64(), -1);

    // The record's serialised form is the one the ring lists, once.
    CO_ASSERT_EQ(httpView_->HttpRequests.Len(), 1u);
    EXPECT_EQ(httpView_->HttpRequests.Slice()[0]->Id, id);
    EXPECT_EQ(httpView_->HttpRequests.Slice()[0]->HttpTxn.lock(), txn);

    // The next pushed message is the next completed transaction.
    co_await exchange(get("/next"));
    json::value next = json::parse(co_await ReadMessage(*page));
    EXPECT_EQ(next.at("Req").at("MethodPath"), "GET /next");
  });
}

TEST_F(FeedTest, PageCarriesTheRecentTransactionsAndTheTunnels) {
  // Set before Start. The second tunnel shows that the protocol part depends on the kind: http is
  // written with a Txns member, tcp as an empty object.
  ctl_->state->tunnels = {tunnel_, {"tcp://1.tcp.example:20001", std::make_shared<testing::FakeProtocol>("tcp"),
                                    "127.0.0.1:22"}};
  Start();
  Run([this]() -> awaitable<void> {
    Response empty = co_await Fetch(Get("/http/in"));
    EXPECT_EQ(empty.result_int(), 200u);
    EXPECT_EQ(empty[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(json::serialize(payload(empty.body())),
              R"({"Txns":[],"UiState":{"Tunnels":[)"
              R"({"PublicUrl":"http://app.example","Protocol":{"Txns":{}},"LocalAddr":"127.0.0.1:8080"},)"
              R"({"PublicUrl":"tcp://1.tcp.example:20001","Protocol":{},"LocalAddr":"127.0.0.1:22"}]}})");

    auto page = co_await OpenPage();
    // Twenty requests still waiting, then one answered; the ring keeps 19.
    for (int i = 0; i < 20; ++i) co_await txns_->In().Send(get("/w" + std::to_string(i)));
    // Waiting requests push nothing, so the single message read below belongs to /done, and the
    // twenty sent before it have been handled by then.
    co_await exchange(get("/done"));
    co_await ReadMessage(*page);  // all of them handled

    Response res = co_await Fetch(Get("/http/in"));
    json::value data = payload(res.body());
    const json::array& txns = data.at("Txns").as_array();
    // GoogleTest's plain ASSERT macros leave by a return statement, which a coroutine may not
    // contain, hence the CO_ form. Of 21 requests the newest 19 are left, newest first: /done at
    // 0, /w19 at 1 and so on down to /w2 at 18, while /w0 and /w1 have dropped out.
    CO_ASSERT_EQ(txns.size(), 19u);
    EXPECT_EQ(txns[0].at("Req").at("MethodPath"), "GET /done");
    EXPECT_EQ(txns[0].at("Resp").at("Status"), "200 OK");
    EXPECT_EQ(txns[1].at("Req").at("MethodPath"), "GET /w19");
    EXPECT_EQ(txns[18].at("Req").at("MethodPath"), "GET /w2");
    EXPECT_EQ(txns[1].at("Duration").as_int64(), 0);
    // A waiting request still has a complete Resp object with empty values, so a reader finds the
    // same members before and after the answer.
    EXPECT_EQ(json::serialize(txns[1].at("Resp")),
              R"({"Raw":"","Status":"","Header":null,"Body":{"RawContentType":"","ContentType":"","Text":"",)"
              R"("Length":0,"Error":"","ErrorOffset":0,"Form":null},"Binary":false})");
  });
}

TEST_F(FeedTest, ReplayAnswers) {
  Start();
  Run([this]() -> awaitable<void> {
    auto page = co_await OpenPage();
    co_await exchange(Captured(kPost, tunnel_, "203.0.113.9:4444"));
    std::string id(json::parse(co_await ReadMessage(*page)).at("Id").as_string());

    // A missing, an empty and an unknown id all get the same 400. The row with %zz shows that a
    // broken escape in another field does not spoil txnid, and that a charset parameter does not
    // stop the body from counting as a form.
    struct {
      std::string target, body, type;
      unsigned status;
      std::string_view answer;
    } cases[] = {
        {"/http/in/replay", "", "", 400, "Bad Request\n"},
        {"/http/in/replay?txnid=", "", "", 400, "Bad Request\n"},
        {"/http/in/replay?txnid=0000000000000000", "", "", 400, "Bad Request\n"},
        {"/http/in/replay", "txnid=" + id, "", 200, "OK"},
        {"/http/in/replay?txnid=" + id, "", "", 200, "OK"},
        // The body's value comes first.
        {"/http/in/replay?txnid=" + id, "txnid=ffffffffffffffff", "", 400, "Bad Request\n"},
        {"/http/in/replay?txnid=ffffffffffffffff", "txnid=" + id + "&x=%zz",
         "application/x-www-form-urlencoded; charset=UTF-8", 200, "OK"},
        // A body that is not a form is not read.
        {"/http/in/replay?txnid=" + id, "txnid=ffffffffffffffff", "text/plain", 200, "OK"},
    };
    for (const auto& c : cases) {
      Response res = co_await replay(c.target, c.body, c.type);
      EXPECT_EQ(res.result_int(), c.status) << c.target << " " << c.body;
      EXPECT_EQ(res.body(), c.answer) << c.target << " " << c.body;
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    }
    // Four of the eight rows succeed, and each of them reaches the controller once. The payload is
    // the rewritten kPostOut, not the captured bytes; a refused row sends nothing.
    CO_ASSERT_EQ(ctl_->plays.size(), 4u);
    for (const testing::Play& p : ctl_->plays) {
      EXPECT_EQ(p.tunnel, tunnel_);
      EXPECT_EQ(p.payload, kPostOut);
    }

    // Switched on after the plays were counted. The call to rfind with position 0 tests for a
    // prefix, so whatever the body holds after the blank line is not compared.
    ctl_->playFails = true;
    Response failed = co_await replay("/http/in/replay?txnid=" + id);
    EXPECT_EQ(failed.result_int(), 500u);
    EXPECT_EQ(failed.body().rfind("panic: the controller is gone\n\n", 0), 0u) << failed.body();

    // Building the page needs the controller's state for its tunnels, so this failure hits the
    // page itself and not a replay.
    ctl_->stateFails = true;
    failed = co_await Fetch(Get("/http/in"));
    EXPECT_EQ(failed.result_int(), 500u);
    EXPECT_EQ(failed.body().rfind("panic: no state\n\n", 0), 0u) << failed.body();
  });
  EXPECT_EQ(LogCount("[EROR] [view] [web] [http] Replay failed: panic: the controller is gone"), 1) << Log();
  EXPECT_EQ(LogCount("[EROR] [view] [web] [http] HTTP web view failed: panic: no state"), 1);
}

// A body the capture stored cut is not the body the request carried: its
// dump fails as a body shorter than declared does, and the transaction is
// left out, not shown or replayed as a request it was not.
TEST_F(FeedTest, ACutRequestBodyFailsItsDump) {
  Start();
  Run([this]() -> awaitable<void> {
    auto page = co_await OpenPage();
    for (std::string_view captured :
         {"POST /up HTTP/1.1\r\nHost: app.local\r\nContent-Length: 10\r\n\r\n0123456789",
          "POST /up HTTP/1.1\r\nHost: app.local\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n"}) {
      proto::HttpTxnPtr txn = Captured(captured, tunnel_, "203.0.113.9:4444");
      txn->Req.BodyBytes().resize(4);
      txn->Req.BodyCut = true;
      txn->Req.BodyLength = 10;
      co_await exchange(txn);
    }
    co_await exchange(get("/fine"));
    json::value m = json::parse(co_await ReadMessage(*page));
    EXPECT_EQ(m.at("Req").at("MethodPath"), "GET /fine");
    EXPECT_EQ(httpView_->HttpRequests.Len(), 1u);
    EXPECT_TRUE(ctl_->plays.empty());
  });
  // Once per publication, as for any dump failure.
  EXPECT_EQ(LogCount("[EROR] [view] [web] [http] Failed to dump request: http: ContentLength=10 with Body length 4"),
            2)
      << Log();
  EXPECT_EQ(LogCount("[EROR] [view] [web] [http] Failed to dump request: http: body stored cut: 4 of 10 bytes"), 2)
      << Log();
}

TEST_F(FeedTest, ADumpFailureSkipsTheTransaction) {
  Start();
  Run([this]() -> awaitable<void> {
    auto page = co_await OpenPage();
    // HTTP/1.0 without a Host: the request has no host to be written for.
    co_await exchange(Captured("GET /nohost HTTP/1.0\r\n\r\n", tunnel_, "1.2.3.4:5"));
    co_await exchange(get("/fine"));
    // The failed transaction pushed nothing, so the first message to arrive is the one for /fine,
    // and the ring holds only that record.
    json::value m = json::parse(co_await ReadMessage(*page));
    EXPECT_EQ(m.at("Req").at("MethodPath"), "GET /fine");
    EXPECT_EQ(httpView_->HttpRequests.Len(), 1u);
  });
  // Once per publication: the second finds no serialised form either.
  EXPECT_EQ(LogCount("[EROR] [view] [web] [http] Failed to dump request: "), 2) << Log();
}

TEST_F(FeedTest, ReplayableIdsAreBounded) {
  Start();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kReplayableTxns + 10; ++i) {
    proto::HttpTxnPtr txn = get("/" + std::to_string(i));
    // Handle is called without the hub, and one call for an unanswered request is enough to list
    // it and make it replayable. The newest record is at index 0, so its id is read right after
    // the call.
    httpView_->Handle(txn);
    ids.push_back(httpView_->HttpRequests.Slice()[0]->Id);
  }
  EXPECT_EQ(httpView_->Replayable(), kReplayableTxns);
  Run([&]() -> awaitable<void> {
    // Ten more than the limit were handled, so the ids at 0 to 9 are gone: 9 is the last one
    // dropped and 10 the oldest one kept.
    EXPECT_EQ((co_await replay("/http/in/replay?txnid=" + ids[9])).result_int(), 400u);
    EXPECT_EQ((co_await replay("/http/in/replay?txnid=" + ids[10])).result_int(), 200u);
    EXPECT_EQ((co_await replay("/http/in/replay?txnid=" + ids.back())).result_int(), 200u);
  });

  // Large requests count by their size; the newest always stays.
  const std::string body(7 * 1024 * 1024, 'b');
  for (int i = 0; i < 3; ++i) {
    httpView_->Handle(Captured("PUT /big HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body,
                               tunnel_, "1.2.3.4:5"));
  }
  // Two requests of 7 MiB do not fit within the size limit together, so everything before the last
  // one has been dropped, the small requests included.
  EXPECT_EQ(httpView_->Replayable(), 1u);
}

}  // namespace
}  // namespace orvex::client::views::web
