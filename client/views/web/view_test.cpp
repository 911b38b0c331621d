#include "client/views/web/view.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "client/assets/asset.h"
#include "client/views/web/fixture_test.h"
#include "conn/testing/fixture.h"
#include "lib/chan/timer.h"

// GCC 12 takes Asio's aligned_alloc and free of coroutine frames for a
// mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvex::client::views::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using testing::WebTest;

// Reads the expected body from the store the static route serves from, so the tests need no change
// when an asset does. A failed lookup is recorded without stopping the test, since the fatal
// assertions cannot be used in a function that returns a value.
std::string asset(std::string_view path) {
  err::Result<std::string> r = assets::Asset(path);
  EXPECT_FALSE(r.err) << r.err.Message();
  return r.value;
}

// A pattern ending in a slash covers all paths below it, any other pattern only the exact path,
// and the longest match wins.
TEST(Router, LongestPatternWins) {
  Router r;
  std::string hit;
  // Each handler records its name when it runs, so the test sees which one was chosen. The
  // coroutine reads name from its closure, which the router keeps alive until the context has run.
  auto h = [&hit](std::string name) {
    return [&hit, name](Exchange&) -> awaitable<std::optional<Response>> {
      hit = name;
      co_return std::nullopt;
    };
  };
  r.Handle("/", h("root"));
  r.Handle("/static/", h("static"));
  r.Handle("/http/in", h("page"));
  r.Handle("/http/in/replay", h("replay"));
  // Registering a pattern twice is an error, not a replacement, so the first "/static/" handler
  // must still answer below.
  EXPECT_THROW(r.Handle("/static/", h("again")), std::logic_error);
  struct {
    std::string_view path, want;
  } cases[] = {
      {"/", "root"},           {"/favicon.ico", "root"},   {"/static", "root"},
      {"/static/", "static"},  {"/static/js/a.js", "static"}, {"/http/in", "page"},
      {"/http/in/", "root"},   {"/http/in/replay", "replay"}, {"/http/in/replay/x", "root"},
  };
  // The near misses fall back to "/": "/static" lacks the slash its pattern ends in, and
  // "/http/in/" and "/http/in/replay/x" go beyond patterns that match exactly.
  for (const auto& c : cases) {
    const Handler* found = r.Match(c.path);
    ASSERT_NE(found, nullptr) << c.path;
    Request req;
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    Exchange x{req, std::string(c.path), stream};
    asio::co_spawn(ioc, (*found)(x), asio::detached);
    ioc.run();
    EXPECT_EQ(hit, c.want) << c.path;
  }
}

// Besides the name it was given, the filter accepts IP addresses and localhost, with or without a
// port and in any letter case.
TEST(HostFilter, AnswersOnlyLocalNamesAndAddresses) {
  HostFilter f("router.lan");
  for (std::string_view ok : {"127.0.0.1:4040", "127.0.0.1", "192.168.1.1:80", "[::1]:4040", "[::1]", "localhost:4040",
                              "LOCALHOST", "router.lan:4040", "Router.LAN"}) {
    EXPECT_TRUE(f.Allowed(ok)) << ok;
  }
  // The whole value has to be well formed, not just its beginning: these include local names
  // continued by another domain, unclosed or trailing brackets, an address of three parts, and
  // ports that hold other characters or six digits.
  for (std::string_view bad : {"", ":4040", "evil.example:4040", "localhost.evil.example", "127.0.0.1.evil.example",
                               "[::1", "[::1]x", "[zz]:1", "router.lan.evil.example", "1.2.3:80",
                               "localhost:1@evil.example", "127.0.0.1:1@evil.example", "localhost:x",
                               "localhost:123456", "local host", "[::1]:1@x", "127.0.0.1:80:90", "localhost/x",
                               "evil.example@localhost"}) {
    EXPECT_FALSE(f.Allowed(bad)) << bad;
  }
  // An inspect address without a host gives an empty name, which must not widen what the filter
  // accepts.
  EXPECT_FALSE(HostFilter("").Allowed("x:1"));
  EXPECT_EQ(HostPart("127.0.0.1:4040"), "127.0.0.1");
  // The brackets are removed along with the port, because the view passes this part to the
  // resolver as a plain address. The empty result below is what makes the view listen on 0.0.0.0.
  EXPECT_EQ(HostPart("[::1]:4040"), "::1");
  EXPECT_EQ(HostPart(":4040"), "");
}

TEST(StaticAssetPath, JoinsAndCleans) {
  EXPECT_EQ(StaticAssetPath("/static/js/orvex.js"), "assets/client/static/js/orvex.js");
  // Cleaning drops the trailing slash, so a request for the directory asks the store for an asset
  // of that name and finds none.
  EXPECT_EQ(StaticAssetPath("/static/"), "assets/client/static");
  EXPECT_EQ(StaticAssetPath("/static//css/./x/../bootstrap.min.css"), "assets/client/static/css/bootstrap.min.css");
  // The joined path starts with three elements, assets, client and static. Three of the four ".."
  // remove them and the fourth stays in front, because a relative path keeps the steps it cannot
  // resolve.
  EXPECT_EQ(StaticAssetPath("/static/../../../../etc/passwd"), "../etc/passwd");
  // In a rooted path a ".." at the root is dropped instead.
  EXPECT_EQ(CleanPath("/a/../../b/"), "/b");
  EXPECT_EQ(CleanPath(""), ".");
}

// The "/" route catches what no other pattern matches, so unknown paths are answered with a
// redirect to the page and not with 404. Only paths below "/static/" can miss.
TEST_F(WebTest, RoutesAndStatuses) {
  Start();
  Run([this]() -> awaitable<void> {
    struct {
      http::verb method;
      std::string target;
      unsigned status;
      std::string_view contentType;
      std::string body;  // empty: not checked
    } cases[] = {
        {http::verb::get, "/", 302, "text/html; charset=utf-8", "<a href=\"/http/in\">Found</a>.\n\n"},
        {http::verb::get, "/favicon.ico", 302, "text/html; charset=utf-8", ""},
        {http::verb::post, "/nothing/here?x=1", 302, "", ""},
        {http::verb::get, "/static", 302, "text/html; charset=utf-8", ""},
        {http::verb::get, "/_ws/x", 302, "text/html; charset=utf-8", ""},
        {http::verb::get, "/static/js/orvex.js", 200, "text/plain; charset=utf-8",
         asset("assets/client/static/js/orvex.js")},
        {http::verb::get, "/static/css/bootstrap.min.css", 200, "text/plain; charset=utf-8",
         asset("assets/client/static/css/bootstrap.min.css")},
        {http::verb::get, "/static/img/glyphicons-halflings.png", 200, "image/png",
         asset("assets/client/static/img/glyphicons-halflings.png")},
        {http::verb::post, "/static/js/%6Frvex.js", 200, "text/plain; charset=utf-8", ""},
        {http::verb::get, "/static/js/../css/highlight.min.css", 200, "text/plain; charset=utf-8", ""},
        {http::verb::get, "/static/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
        // Cleaned before routing: nothing outside the static files is served
        // by their route.
        {http::verb::get, "/static/../page.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
        {http::verb::get, "/static/%2e%2e/page.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
        {http::verb::get, "/static/../tls/orvexroot.crt", 404, "text/plain; charset=utf-8", "404 page not found\n"},
        {http::verb::get, "/static/js/../../tls/orvexroot.crt", 404, "text/plain; charset=utf-8",
         "404 page not found\n"},
        {http::verb::get, "/static/./js/orvex.js", 200, "text/plain; charset=utf-8", ""},
        {http::verb::get, "/a%20b|c", 302, "text/html; charset=utf-8", ""},
        {http::verb::get, "/bad%zz", 400, "text/plain; charset=utf-8", "Bad Request\n"},
        {http::verb::get, "/static/js/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
        {http::verb::get, "/_ws", 400, "text/plain; charset=utf-8", "Failed websocket upgrade\n"},
        {http::verb::get, "/http/in/replay", 400, "text/plain; charset=utf-8", "Bad Request\n"},
    };
    for (const auto& c : cases) {
      Request req = Get(c.target);
      req.method(c.method);
      Response res = co_await Fetch(req);
      EXPECT_EQ(res.result_int(), c.status) << c.target;
      // An absent header reads as an empty string, so the empty type in the POST row means that
      // its redirect carries no Content-Type.
      EXPECT_EQ(res[http::field::content_type], c.contentType) << c.target;
      if (!c.body.empty()) {
        // Compared inside EXPECT_TRUE, so that a mismatch does not print whole scripts or image
        // bytes into the test output.
        EXPECT_TRUE(res.body() == c.body) << c.target;
      }
      if (c.status == 302) {
        EXPECT_EQ(res[http::field::location], "/http/in") << c.target;
      }
      // No caching headers on any answer.
      EXPECT_EQ(res.count(http::field::cache_control) + res.count(http::field::etag) + res.count(http::field::expires),
                0u);
    }

    // HEAD: the head of the answer, with the length of what GET sends.
    Request head = Get("/static/js/orvex.js");
    head.method(http::verb::head);
    Response res = co_await Fetch(head);
    EXPECT_EQ(res.result_int(), 200u);
    // The length is that of the full file although no body follows, so a client can learn the size
    // without fetching it.
    EXPECT_EQ(res[http::field::content_length], std::to_string(asset("assets/client/static/js/orvex.js").size()));
    EXPECT_EQ(res.body(), "");

    // Two Host headers: which one the request is for is unclear.
    Request twice = Get("/http/in");
    // insert adds a second Host field next to the first, where set would replace it.
    twice.insert(http::field::host, "evil.example");
    res = co_await Fetch(twice);
    EXPECT_EQ(res.result_int(), 400u);
    Request hostile = Get("/http/in");
    // A single but malformed Host: what follows the colon is not a port number. The filter
    // therefore refuses it with 403, while the ambiguous request above gets 400.
    hostile.set(http::field::host, "localhost:1@evil.example");
    res = co_await Fetch(hostile);
    EXPECT_EQ(res.result_int(), 403u);
  });
  // One warning for each missing file, naming the path the store was asked for.
  EXPECT_EQ(LogCount("Error serving static file"), 6) << Log();
  EXPECT_EQ(LogCount("Error serving static file: path outside the static files: /static/../tls/orvexroot.crt"), 1);
  // This is the "/static/" row. The two prefixes are the ones the view adds to its logger when it
  // is constructed.
  EXPECT_EQ(LogCount("[view] [web] Error serving static file: Asset assets/client/static not found"), 1);
  EXPECT_EQ(LogCount("[view] [web] Error serving static file: Asset assets/client/static/js/missing.js not found"), 1);
}

// A redirect and a missing file must leave the connection usable just as a served file does, so
// both are mixed into the sequence.
TEST_F(WebTest, KeepsAConnectionForSeveralRequests) {
  Start();
  Run([this]() -> awaitable<void> {
    testing::Stream s(co_await asio::this_coro::executor);
    co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), use_awaitable);
    // Shared by all the responses: a read may take in more bytes than one response holds, and the
    // rest belongs to the next read.
    beast::flat_buffer buf;
    for (std::string target : {"/", "/static/js/orvex.js", "/static/none", "/http/in"}) {
      Request req = Get(target);
      co_await http::async_write(s, req, use_awaitable);
      Response res;
      co_await http::async_read(s, buf, res, use_awaitable);
      EXPECT_TRUE(res.keep_alive()) << target;
    }
  });
}

TEST_F(WebTest, RefusesForeignHostsOnEveryRoute) {
  Start();
  Run([this]() -> awaitable<void> {
    for (std::string target : {"/", "/http/in", "/http/in/replay?txnid=x", "/_ws", "/static/js/orvex.js"}) {
      // A foreign name, a name that merely starts like a loopback address, and an empty entry that
      // stands for a request with no Host field.
      const std::vector<std::string> hosts = {"evil.example:" + std::to_string(port_), "127.0.0.1.nip.example", ""};
      for (const std::string& host : hosts) {
        Request req = Get(target);
        if (host.empty()) {
          req.erase(http::field::host);
          // HTTP/1.1 requires a Host field and HTTP/1.0 does not. With the lower version the
          // request is valid in itself, and the refusal comes from the host check.
          req.version(10);
        } else {
          req.set(http::field::host, host);
        }
        Response res = co_await Fetch(req);
        EXPECT_EQ(res.result_int(), 403u) << target << " " << host;
        EXPECT_EQ(res.body(), "Forbidden\n");
      }
      // A name of the machine itself is served.
      Request req = Get(target);
      req.set(http::field::host, "localhost:" + std::to_string(port_));
      Response res = co_await Fetch(req);
      // Only 403 is excluded, because a request that passes the host check can still fail for its
      // own reasons: a plain GET of "/_ws" gets 400 for its missing upgrade headers.
      EXPECT_NE(res.result_int(), 403u) << target;
    }
  });
}

TEST_F(WebTest, AnswersMalformedRequests) {
  Start();
  Run([this]() -> awaitable<void> {
    // In turn: no valid request line, a header line without its colon, and a space inside the
    // target. They are written as raw text because a request object would be serialized in valid
    // form.
    for (std::string raw : {"GARBAGE\r\n\r\n", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",
                            "GET /a b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}) {
      testing::Stream s(co_await asio::this_coro::executor);
      co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), use_awaitable);
      co_await asio::async_write(s, asio::buffer(raw), use_awaitable);
      beast::flat_buffer buf;
      Response res;
      co_await http::async_read(s, buf, res, use_awaitable);
      EXPECT_EQ(res.result_int(), 400u) << raw;
      // After a parse error the server cannot tell where a next request would begin, so the
      // connection has to end with this answer.
      EXPECT_FALSE(res.keep_alive());
    }
    // Above the body bound: refused before it is read.
    Request big = Get("/http/in/replay");
    big.method(http::verb::post);
    // One byte over the bound is the smallest body that must be refused.
    big.body() = std::string(kBodyLimit + 1, 'a');
    Response res = co_await Fetch(big);
    EXPECT_EQ(res.result_int(), 413u);
  });
}

// A raw handshake request to the feed.
Request handshake(std::string host, std::optional<std::string> origin) {
  Request req(http::verb::get, "/_ws", 11);
  req.set(http::field::host, host);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  // The handshake check wants base64 of exactly 16 bytes. The accept value expected in the origin
  // test is derived from this key, so the two must change together.
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  if (origin) req.set(http::field::origin, *origin);
  return req;
}

TEST_F(WebTest, WebSocketHandshakeChecksOrigin) {
  Start();
  int refusedOrigins = 0;
  Run([this, &refusedOrigins]() -> awaitable<void> {
    struct {
      std::optional<std::string> origin;
      bool accepted;
    } cases[] = {
        {std::nullopt, true},
        {"http://" + HostPort(), true},
        {"https://" + HostPort(), true},
        {"HTTP://" + HostPort(), true},
        {"http://evil.example", false},
        {"http://127.0.0.1:1", false},
        {"null", false},
        {"not a url", false},
        // Texts that a loose parse would take for this server.
        {"http://" + HostPort() + ".evil.example", false},
        {"http://" + HostPort() + "x", false},
        {"ftp://" + HostPort(), false},
        {"ws://" + HostPort(), false},
        {"http://user@" + HostPort(), false},
        {"http://" + HostPort() + "/", false},
        {"http://" + HostPort() + "?q", false},
        {"http://localhost:" + std::to_string(port_), false},  // another name than the Host's
        {"http:" + HostPort(), false},
    };
    refusedOrigins = 0;
    for (const auto& c : cases) refusedOrigins += c.accepted ? 0 : 1;
    for (const auto& c : cases) {
      Request req = handshake(HostPort(), c.origin);
      testing::Stream s(co_await asio::this_coro::executor);
      co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), use_awaitable);
      co_await http::async_write(s, req, use_awaitable);
      beast::flat_buffer buf;
      http::response_parser<http::string_body> p;
      p.skip(c.accepted);  // a 101 has no body; the socket stays open
      co_await http::async_read_header(s, buf, p, use_awaitable);
      if (c.accepted) {
        EXPECT_EQ(p.get().result_int(), 101u) << c.origin.value_or("none");
        EXPECT_EQ(p.get()[http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        EXPECT_EQ(p.get().count(http::field::sec_websocket_protocol), 0u);
      } else {
        co_await http::async_read(s, buf, p, use_awaitable);
        EXPECT_EQ(p.get().result_int(), 400u) << *c.origin;
        EXPECT_EQ(p.get().body(), "Failed websocket upgrade\n");
      }
    }
    // A plain GET, and handshakes that break the protocol.
    std::vector<Request> bad(4, handshake(HostPort(), std::nullopt));
    bad[0] = Get("/_ws");
    bad[1].set(http::field::sec_websocket_version, "8");
    bad[2].erase(http::field::sec_websocket_key);
    bad[3].method(http::verb::post);
    for (Request& req : bad) {
      Response res = co_await Fetch(req);
      EXPECT_EQ(res.result_int(), 400u);
      EXPECT_EQ(res.body(), "Failed websocket upgrade\n");
    }
  });
  EXPECT_EQ(LogCount("[view] [web] Failed websocket upgrade: "), refusedOrigins + 4) << Log();
  EXPECT_EQ(LogCount("Failed websocket upgrade: websocket: origin \"http://evil.example\" not allowed for host"), 1);
}

// Half-sent requests: each is closed when its head has not come within the
// head limit, and at the connection cap the oldest goes for a new one, so
// a page request is answered however many a peer holds.
TEST_F(WebTest, HalfSentRequestsAreBoundedByTheCapAndTheHeadLimit) {
  WebViewOptions options;
  options.server.maxConnections = 4;
  options.server.headTimeout = std::chrono::milliseconds(1500);
  Start(options);
  Run([this]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto at = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_);
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
    const std::string half = "GET /http/in HTTP/1.1\r\nHost: " + HostPort() + "\r\nX-Slow: ";
    for (int i = 0; i < 10; ++i) {
      auto s = std::make_unique<asio::ip::tcp::socket>(ex);
      co_await s->async_connect(at, use_awaitable);
      co_await asio::async_write(*s, asio::buffer(half), use_awaitable);
      held.push_back(std::move(s));
    }
    // A page request still gets its answer.
    Response res = co_await Fetch(Get("/static/js/orvex.js"));
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_LE(view_->OpenConnections(), 4u);
    // The oldest were dropped: their peers see the end of the stream.
    char c;
    for (int i = 0; i < 6; ++i) {
      auto [ec, n] = co_await held[i]->async_read_some(asio::buffer(&c, 1), asio::as_tuple(use_awaitable));
      EXPECT_TRUE(ec) << i;
    }
    // The newest end at the head limit, with no answer.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 6; i < 10; ++i) {
      auto [ec, n] = co_await held[i]->async_read_some(asio::buffer(&c, 1), asio::as_tuple(use_awaitable));
      EXPECT_TRUE(ec) << i;
      EXPECT_EQ(n, 0u);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    while (view_->OpenConnections() > 0) co_await chan::Sleep(std::chrono::milliseconds(10));
  });
}

// A kept-alive connection may stay quiet for longer than the head limit
// between its requests. Pages leave the connections once upgraded and are
// bounded on their own.
TEST_F(WebTest, KeptAliveConnectionsOutlastTheHeadLimitAndPagesCountApart) {
  WebViewOptions options;
  options.server.maxConnections = 2;
  options.server.headTimeout = std::chrono::milliseconds(200);
  options.feed.maxPages = 3;
  Start(options);
  Run([this]() -> awaitable<void> {
    std::vector<std::unique_ptr<testing::WsStream>> pages;
    for (int i = 0; i < 3; ++i) pages.push_back(co_await OpenPage());
    co_await WaitPages(3);
    EXPECT_EQ(view_->OpenConnections(), 0u);
    Response refused = co_await Fetch(handshake(HostPort(), "http://" + HostPort()));
    EXPECT_EQ(refused.result_int(), 400u);
    EXPECT_EQ(refused.body(), "Failed websocket upgrade\n");

    testing::Stream s(co_await asio::this_coro::executor);
    co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), use_awaitable);
    beast::flat_buffer buf;
    for (int i = 0; i < 2; ++i) {
      co_await http::async_write(s, Get("/static/js/orvex.js"), use_awaitable);
      Response res;
      co_await http::async_read(s, buf, res, use_awaitable);
      EXPECT_EQ(res.result_int(), 200u) << i;
      co_await chan::Sleep(std::chrono::milliseconds(500));  // past the head limit
    }
    co_await Publish("still");
    for (auto& page : pages) EXPECT_EQ(co_await ReadMessage(*page), "still");
  });
  EXPECT_EQ(LogCount("Failed websocket upgrade: websocket: 3 pages open already"), 1) << Log();
}

// Out of descriptors, the accept loop says so in the system's words and
// tries again after a pause rather than at once; the connection waiting
// in the backlog is served once descriptors are free.
TEST_F(WebTest, AFailingAcceptNamesTheCauseAndBacksOff) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens a pipe to check each pointer it follows.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  Start();
  Run([this]() -> awaitable<void> {
    testing::Stream s(co_await asio::this_coro::executor);
    s.socket().open(asio::ip::tcp::v4());
    conn::testing::DescriptorsExhausted full;
    // The kernel completes the connection; the server cannot take it.
    co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), use_awaitable);
    co_await chan::Sleep(std::chrono::milliseconds(1000));
    full.Release();
    co_await http::async_write(s, Get("/static/js/orvex.js"), use_awaitable);
    beast::flat_buffer buf;
    Response res;
    co_await http::async_read(s, buf, res, use_awaitable);
    EXPECT_EQ(res.result_int(), 200u);
  });
  const int failures = LogCount(std::string("Accepting a web connection failed: ") + std::strerror(EMFILE));
  EXPECT_GE(failures, 1) << Log();
  EXPECT_LE(failures, 15) << "a pause between tries";
}

// Both pages are read only after everything has been published, so the messages have to wait on
// the server or in the socket buffers without loss or reordering.
TEST_F(WebTest, EveryPageGetsEveryMessageInOrder) {
  Start();
  Run([this]() -> awaitable<void> {
    auto a = co_await OpenPage();
    auto b = co_await OpenPage();
    EXPECT_EQ(view_->Pages(), 2u);
    constexpr int kMessages = 50;
    for (int i = 0; i < kMessages; ++i) {
      // The padding grows by 100 bytes a message, from 0 to 4900, which adds up to 122500 bytes
      // for a page. That is far below the default backlog of 4 MiB, so no message may be left out.
      co_await Publish("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i * 100, 'x') + "\"}");
    }
    for (auto* ws : {a.get(), b.get()}) {
      for (int i = 0; i < kMessages; ++i) {
        std::string m = co_await ReadMessage(*ws);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The comma after the number keeps 1 from matching 10.
        EXPECT_EQ(m.rfind("{\"n\":" + std::to_string(i) + ",", 0), 0u) << m.substr(0, 20);
      }
    }
  });
}

// A page is dropped as soon as its socket says it went: a close frame or
// the end of the stream, without waiting for a send to fail.
TEST_F(WebTest, AClosedPageIsDroppedAtOnceWhileTheOthersGoOn) {
  Start();
  Run([this]() -> awaitable<void> {
    auto closes = co_await OpenPage();
    auto ends = co_await OpenPage();
    auto stays = co_await OpenPage();
    co_await WaitPages(3);
    // The server's read of this page ends with an error. That drops the page, wakes its feed
    // handler and takes its listener out of the hub, and only then is the page count lowered.
    co_await closes->async_close(boost::beast::websocket::close_code::going_away, use_awaitable);
    co_await WaitPages(2);
    // Closes the TCP connection with no close frame, as a browser that was killed would. The
    // pending read on the server sees the stream end.
    beast::get_lowest_layer(*ends).close();
    co_await WaitPages(1);
    // Both lost pages have left the hub by now, since a page is uncounted after its listener is
    // removed. The publish must reach the remaining page without waiting for them.
    co_await Publish("after");
    EXPECT_EQ(co_await ReadMessage(*stays), "after");
  });
}

// An idle page is pinged; one that answers stays, one that does not (its
// peer vanished) is dropped once the idle limit has passed.
TEST_F(WebTest, AnIdlePageIsPingedAndASilentOneDropped) {
  WebViewOptions options;
  // A quiet page is pinged after 200 ms and dropped after 400 ms if nothing has come back.
  options.feed.idleTimeout = std::chrono::milliseconds(400);
  Start(options);
  Run([this]() -> awaitable<void> {
    auto answers = co_await OpenPage();
    // Never read from in this test, so its client layer does not see the ping and sends no pong,
    // although its TCP connection stays up.
    auto silent = co_await OpenPage();
    co_await WaitPages(2);
    // Reading is what answers pings: the client's layer sends the pongs.
    bool pinged = false;
    // Set before the read starts, because control frames are reported only while a read is
    // running.
    answers->control_callback([&](boost::beast::websocket::frame_type kind, beast::string_view) {
      pinged = pinged || kind == boost::beast::websocket::frame_type::ping;
    });
    std::string got;
    // The read runs in a task of its own so that pings are answered while this coroutine waits.
    // The task writes to got, so the loop at the end must see the message arrive before got goes
    // out of scope.
    asio::co_spawn(
        co_await asio::this_coro::executor, [&]() -> awaitable<void> { got = co_await ReadMessage(*answers); },
        asio::detached);
    co_await WaitPages(1);
    EXPECT_TRUE(pinged);
    // Several idle limits later the answering page is still there.
    co_await chan::Sleep(std::chrono::milliseconds(1200));
    // The pause of 1200 ms is three idle limits long, so the page must have been kept by its
    // answers and not by lucky timing.
    EXPECT_EQ(view_->Pages(), 1u);
    co_await Publish("still here");
    while (got.empty()) co_await chan::Sleep(std::chrono::milliseconds(10));
    EXPECT_EQ(got, "still here");
  });
}

// The send limit bounds sends, not the quiet time between them.
TEST_F(WebTest, AQuietPageOutlastsTheSendLimit) {
  WebViewOptions options;
  // The deadline is armed for each message and cancelled when its write completes. One left
  // running after "first" would drop the page after 50 ms, well within the 300 ms pause below.
  options.feed.sendTimeout = std::chrono::milliseconds(50);
  Start(options);
  Run([this]() -> awaitable<void> {
    auto page = co_await OpenPage();
    co_await Publish("first");
    EXPECT_EQ(co_await ReadMessage(*page), "first");
    co_await chan::Sleep(std::chrono::milliseconds(300));  // the quiet time itself
    co_await Publish("later");
    EXPECT_EQ(co_await ReadMessage(*page), "later");
    EXPECT_EQ(view_->Pages(), 1u);
  });
}

// A page whose tab stopped reading: its socket fills up, and the other
// page gets every message without waiting for it. With the send limit the
// stalled page is dropped; with the backlog limit it keeps the newest
// messages and the log counts the ones it was not sent.
class StalledPageTest : public WebTest, public ::testing::WithParamInterface<FeedLimits> {};

// The publisher and the reading page go in step while the other page is not read at all. If the
// hub had to wait for the stalled page, the loop would stop once that page's buffers were full.
TEST_P(StalledPageTest, DoesNotHoldUpTheOthers) {
  WebViewOptions options;
  options.feed = GetParam();
  // Tells the two parameter sets apart: 200 ms is below a second, 60 s is not.
  const bool bySendLimit = options.feed.sendTimeout < std::chrono::seconds(1);
  Start(options);
  Run([this, bySendLimit]() -> awaitable<void> {
    auto stalled = co_await OpenPage(4096);
    auto reader = co_await OpenPage();
    // Far more than the socket buffers of a stalled page can hold.
    constexpr int kMessages = 128;
    // 128 messages of 128 KiB each come to 16 MiB for a page, with the number in front of the
    // padding.
    const std::string pad(128 * 1024, 'x');
    for (int i = 0; i < kMessages; ++i) {
      co_await Publish(std::to_string(i) + pad);
      // Reading after each publish keeps this page's backlog short, so under the small backlog
      // limit only the stalled page loses messages.
      std::string m = co_await ReadMessage(*reader);
      EXPECT_EQ(m.substr(0, m.size() - pad.size()), std::to_string(i));
    }
    if (bySendLimit) {
      // The writer of the stalled page is stuck in one send. When its deadline passes the page is
      // dropped, which closes the socket and ends that send.
      co_await WaitPages(1);
    } else {
      // The stalled page reads again: messages in order, ending with the
      // newest, and fewer than were published.
      EXPECT_EQ(view_->Pages(), 2u);
      // The limit of 262144 bytes holds one waiting message but not two, since two are 262144
      // bytes of padding plus their digits. Each new message thus pushes out the one waiting, and
      // the last one published is still there when the page reads again.
      int got = 0;
      for (int last = -1; last != kMessages - 1; ++got) {
        std::string m = co_await ReadMessage(*stalled);
        int n = std::stoi(m.substr(0, m.size() - pad.size()));
        // Gaps are expected, but a number that repeats or goes back would mean reordering.
        EXPECT_GT(n, last);
        last = n;
      }
      EXPECT_LT(got, kMessages);
      // The writer reports the count when it takes its next message, which it can do only after
      // the blocked send has finished. One stall therefore gives one line, however many messages
      // were left out.
      EXPECT_EQ(LogCount("Not sent to a page that reads too slowly: "), 1) << Log();
    }
    co_await Publish("after");
    EXPECT_EQ(co_await ReadMessage(*reader), "after");
  });
}

// Each set puts one of the limits out of reach: 1 GiB of backlog is never filled by 16 MiB, and a
// 60 s send limit outlasts the test. The idle limit keeps its default of 60 s, because a page that
// does not read answers no pings and a short limit would drop it first.
INSTANTIATE_TEST_SUITE_P(Limits, StalledPageTest,
                         ::testing::Values(FeedLimits{std::chrono::milliseconds(200), std::size_t(1) << 30},
                                           FeedLimits{std::chrono::milliseconds(60000), 256 * 1024}));

TEST(FeedLimits, Defaults) {
  FeedLimits l;
  EXPECT_EQ(l.sendTimeout, std::chrono::seconds(10));
  EXPECT_EQ(l.backlogBytes, 4u * 1024 * 1024);
  EXPECT_EQ(l.idleTimeout, std::chrono::seconds(60));
  EXPECT_EQ(l.maxPages, 256u);
}

}  // namespace
}  // namespace orvex::client::views::web
