/*
 * Runs a real inspector server and a Beast client on one io_context in the test's own thread, so
 * nothing moves unless the loop is being turned. SetUp points the log at a file in a fresh
 * directory, Start must come next because it learns port_, and Run then turns the loop until the
 * test's coroutine ends. Inside that coroutine Fetch and OpenPage connect as clients, while
 * Publish feeds the open pages directly. Captured and Respond build the two stages of a
 * transaction from raw text.
 */
#include "client/views/web/fixture_test.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "lib/chan/spawn.h"
#include "log/logger.h"

namespace orvex::client::views::web::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;

void FakeController::Go(awaitable<void> task) { chan::Spawn(ioc_, std::move(task)); }

awaitable<void> FakeController::PlayRequest(mvc::Tunnel tunnel, std::string payload) {
  if (playFails) throw std::runtime_error("the controller is gone");
  plays.push_back({std::move(tunnel), std::move(payload)});
  co_return;
}

awaitable<mvc::StatePtr> FakeController::State() {
  if (stateFails) throw std::runtime_error("no state");
  co_return state;
}

void WebTest::SetUp() {
  // mkdtemp writes the final name over the X's in place, so it needs a writable buffer, and dir_
  // is taken from it only afterwards.
  std::string tmpl = ::testing::TempDir() + "webtest.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  logFd_ = ::open((dir_ + "/log").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(logFd_, 0);
  log::ResetForTest();
  log::SetOutputsForTest(logFd_, 2);
  log::LogTo("stdout", "DEBUG");
}

void WebTest::TearDown() {
  view_.reset();
  httpView_.reset();
  // The loop's tasks go first: they hold the views, which hold the fakes.
  ioc_.reset();
  log::ResetForTest();
  ::close(logFd_);
  std::filesystem::remove_all(dir_);
}

void WebTest::Start(WebViewOptions options) {
  bool listening = false;
  options.listened = [&](err::Error e, asio::ip::tcp::endpoint ep) {
    EXPECT_FALSE(e) << e.Message();
    port_ = ep.port();
    listening = true;
  };
  options.pagesChanged = [this](std::size_t n) {
    pages_ = n;
    pagesChanged_.TrySend(n);
  };
  view_ = NewWebView(*ctl_, "127.0.0.1:0", ioc_->get_executor(), std::move(options));
  httpView_ = view_->NewHttpView(*txns_);
  // Turns the loop one handler at a time until the callback has set listening. When run_one
  // returns 0 no work is left, and the check below fails instead of hanging.
  while (!listening && ioc_->run_one()) {
  }
  ASSERT_TRUE(listening);
  ASSERT_NE(port_, 0);
}

void WebTest::Run(std::function<awaitable<void>()> body) {
  bool done = false;
  std::exception_ptr failure;
  chan::Spawn(*ioc_, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  // A bound for a hung test, far above what a run takes.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < until) {
    // Waits at most 100 ms for a handler, so the deadline is tested even while nothing is ready.
    ioc_->run_one_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(done) << "the test's task did not end";
  if (failure) std::rethrow_exception(failure);
}

Request WebTest::Get(std::string target) const {
  Request req(http::verb::get, target, 11);
  req.set(http::field::host, HostPort());
  return req;
}

awaitable<Response> WebTest::Fetch(Request req) {
  Stream s(co_await asio::this_coro::executor);
  co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), use_awaitable);
  req.prepare_payload();
  co_await http::async_write(s, req, use_awaitable);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // A response to HEAD may state a Content-Length but has no body; without the skip the parser
  // would wait for bytes that never come.
  p.skip(req.method() == http::verb::head);
  co_await http::async_read(s, buf, p, use_awaitable);
  co_return p.release();
}

awaitable<std::unique_ptr<WsStream>> WebTest::OpenPage(int receiveBuffer) {
  auto ws = std::make_unique<WsStream>(co_await asio::this_coro::executor);
  auto& sock = beast::get_lowest_layer(*ws).socket();
  // Opened by hand before connecting, because the receive buffer must be set before the TCP
  // handshake settles the window scale. A receiveBuffer of 0 keeps the system's default.
  sock.open(asio::ip::tcp::v4());
  if (receiveBuffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
  co_await beast::get_lowest_layer(*ws).async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), use_awaitable);
  std::string origin = "http://" + HostPort();
  ws->set_option(websocket::stream_base::decorator(
      [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
  co_await ws->async_handshake(HostPort(), "/_ws", use_awaitable);
  co_return ws;
}

awaitable<std::string> WebTest::ReadMessage(WsStream& ws) {
  beast::flat_buffer buf;
  co_await ws.async_read(buf, use_awaitable);
  EXPECT_TRUE(ws.got_text());
  co_return beast::buffers_to_string(buf.data());
}

awaitable<void> WebTest::Publish(std::string text) {
  co_await view_->Messages().In().Send(std::make_shared<const std::string>(std::move(text)));
}

// The received value is ignored: it only wakes the loop, which compares the view's own count
// again.
awaitable<void> WebTest::WaitPages(std::size_t n) {
  while (view_->Pages() != n) co_await pagesChanged_.Recv();
}

std::string WebTest::Log() {
  log::FlushForTest();
  std::ifstream in(dir_ + "/log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts separate occurrences, not lines: "aa" is found twice in "aaaa", as each search resumes
// after the last match. text must not be empty, or the search would not advance.
int WebTest::LogCount(std::string_view text) {
  std::string log = Log();
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

namespace {

template <bool isRequest, typename Out>
Out parseMessage(std::string_view raw) {
  http::parser<isRequest, http::string_body> p;
  // Eager parsing lets the single put go on from the header into the body; by default it stops
  // after the header.
  p.eager(true);
  p.body_limit(boost::none);
  beast::error_code ec;
  p.put(asio::buffer(raw.data(), raw.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
  // A response with neither a Content-Length nor chunking ends where its bytes end, so that end
  // must be signalled. A body shorter than its Content-Length stays unfinished and fails the check
  // below.
  if (!p.is_done()) p.put_eof(ec);
  EXPECT_TRUE(p.is_done());
  return Out(p.release());
}

}  // namespace

// Resp is left unset, which WebHttpView::Handle takes as still waiting; passing it the same
// pointer again after Respond completes the record.
proto::HttpTxnPtr Captured(std::string_view rawRequest, const mvc::Tunnel& tunnel, std::string clientAddr) {
  auto txn = std::make_shared<proto::HttpTxn>();
  txn->Req = parseMessage<true, proto::HttpRequest>(rawRequest);
  txn->StartClock();
  txn->ConnUserCtx = mvc::ConnectionContext{tunnel, std::move(clientAddr)};
  return txn;
}

void Respond(proto::HttpTxn& txn, std::string_view rawResponse) {
  txn.StopClock();
  txn.Resp = parseMessage<false, proto::HttpResponse>(rawResponse);
}

}  // namespace orvex::client::views::web::testing
