#include "client/views/web/view.h"

#include <deque>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>

#include "client/assets/asset.h"
#include "client/views/web/deadline.h"
#include "client/views/web/http.h"
#include "client/views/web/stream.h"
#include "client/views/web/websocket.h"
#include "conn/resolve.h"
#include "lib/chan/spawn.h"
#include "lib/chan/timer.h"
#include "lib/fmt/fmt.h"
#include "lib/text/ascii.h"
#include "lib/text/base64.h"
#include "util/errors.h"

namespace orvex::client::views::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Retry pause after a failed accept (out of descriptors, say), so that the
// loop does not spin while the condition lasts.
constexpr std::chrono::milliseconds kAcceptRetry{100};

// Pages send nothing but control frames; a larger message ends the page.
constexpr std::size_t kPageMessageMax = 64 * 1024;

// The handshake of RFC 6455, version 13, checked here so that every refusal
// gets the same answer.
err::Error checkHandshake(const Request& req) {
  if (req.method() != http::verb::get) return err::New("websocket: the handshake must be a GET request");
  if (req.version() != 11) return err::New("websocket: the handshake must use HTTP/1.1");
  if (req.find(http::field::host) == req.end()) return err::New("websocket: no Host header");
  auto connection = req.find(http::field::connection);
  if (connection == req.end() || !http::token_list{connection->value()}.exists("upgrade")) {
    return err::New("websocket: the Connection header does not ask for an upgrade");
  }
  auto upgrade = req.find(http::field::upgrade);
  if (upgrade == req.end() || !http::token_list{upgrade->value()}.exists("websocket")) {
    return err::New("websocket: the Upgrade header does not name websocket");
  }
  auto version = req.find(http::field::sec_websocket_version);
  if (version == req.end() || version->value() != "13") {
    return err::New("websocket: unsupported Sec-WebSocket-Version, want 13");
  }
  auto key = req.find(http::field::sec_websocket_key);
  std::optional<std::string> nonce;
  if (key != req.end()) nonce = text::Base64Decode(key->value());
  if (!nonce || nonce->size() != 16) return err::New("websocket: missing or malformed Sec-WebSocket-Key");
  return {};
}

// The host and port of an Origin (RFC 6454: scheme "://" host [":" port],
// nothing else) when it is an http or https one, lower case; none for any
// other text. Strict, as browsers write origins: no user, path, query or
// fragment, and a port of digits only.
std::optional<std::string> originHostPort(std::string_view origin) {
  auto u = boost::urls::parse_absolute_uri(origin);
  if (!u || !u->has_authority()) return std::nullopt;
  const std::string scheme = text::Lower(u->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (u->has_userinfo() || !u->encoded_path().empty() || u->has_query() || u->has_fragment()) return std::nullopt;
  if (u->encoded_host().empty()) return std::nullopt;
  if (u->has_port()) {
    std::string_view port = u->port();
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return text::Lower(u->encoded_host_and_port());
}

// A page may connect only from a page of this server: no Origin (not a
// browser), or an http or https Origin whose host and port are the
// request's Host (which the server checked is one of this machine's).
err::Error checkOrigin(const Request& req) {
  auto origin = req.find(http::field::origin);
  if (origin == req.end()) return {};
  std::string_view host = req[http::field::host];
  std::optional<std::string> hostPort = originHostPort(origin->value());
  if (!hostPort || *hostPort != text::Lower(host)) {
    return fmt::Errorf("websocket: origin %q not allowed for host %q", origin->value(), host);
  }
  return {};
}

// One open page: the socket, and the messages waiting for it.
struct pageFeed {
  explicit pageFeed(std::shared_ptr<WebSocket> s)
      : ws(std::move(s)),
        wake(ws->get_executor(), asio::steady_timer::time_point::max()),
        sendDeadline(ws->get_executor(), [this] { Drop(); }) {}

  // Ends the page: closes the socket, stops the writer and the reader and
  // wakes the handler. Safe to call more than once.
  void Drop() {
    failed = true;
    ws->Close();
    wake.cancel();
    sendDeadline.Never();
    dead.Close();
  }

  std::shared_ptr<WebSocket> ws;
  std::deque<WsMessage> backlog;
  std::size_t backlogBytes = 0;
  // Messages left out of the backlog since the writer last said so.
  std::size_t skipped = 0;
  bool failed = false;
  asio::steady_timer wake;  // expires never; cancelled to wake the writer
  Deadline sendDeadline;
  chan::Chan<bool> dead;  // closed by Drop
};

// Sends the page its messages in order until a send fails or takes longer
// than the limit.
awaitable<void> writePage(std::shared_ptr<pageFeed> page, FeedLimits limits, log::Logger& logger) {
  while (!page->failed) {
    if (page->backlog.empty()) {
      page->wake.expires_at(asio::steady_timer::time_point::max());
      co_await page->wake.async_wait(kTuple);
      continue;
    }
    if (page->skipped > 0) {
      logger.Warn("Not sent to a page that reads too slowly: %d transactions", page->skipped);
      page->skipped = 0;
    }
    WsMessage m = std::move(page->backlog.front());
    page->backlog.pop_front();
    page->backlogBytes -= m->size();
    // A deadline of its own: the reader's waits are not bounded by it.
    page->sendDeadline.After(limits.sendTimeout);
    boost::system::error_code ec = co_await page->ws->WriteText(*m);
    page->sendDeadline.Never();
    if (ec) page->Drop();
  }
}

// Reads the page's socket for as long as it is open: the WebSocket layer
// answers pings and close frames on the way, and the end of the stream, a
// close frame, a broken frame or a peer silent through a ping ends the page
// at once.
awaitable<void> readPage(std::shared_ptr<pageFeed> page) {
  while (!page->failed) {
    WsEvent message;  // pages send nothing the feed uses
    boost::system::error_code ec = co_await page->ws->Read(message);
    if (ec) break;
  }
  page->Drop();
}

awaitable<void> unregThenSignal(const WsMessages& hub, chan::Chan<WsMessage> listener, chan::Chan<bool> left) {
  co_await hub.UnReg(listener);
  co_await left.Send(true);
}

std::string_view portPart(std::string_view hostPort) {
  std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view port = hostPort.substr(colon + 1);
  return port.find(']') == std::string_view::npos ? port : std::string_view();
}

}  // namespace

std::string StaticAssetPath(std::string_view path) {
  return CleanPath("assets/client/" + std::string(path.empty() ? path : path.substr(1)));
}

WebView::WebView(mvc::Controller& ctl, std::string addr, asio::any_io_executor ex, WebViewOptions options)
    : ctl_(ctl),
      wsMessages_(ex),
      addr_(std::move(addr)),
      ex_(std::move(ex)),
      options_(std::move(options)),
      hosts_(HostPart(addr_)),
      connections_(options_.server.maxConnections) {
  AddLogPrefix("view");
  AddLogPrefix("web");
}

std::shared_ptr<WebView> NewWebView(mvc::Controller& ctl, std::string addr, asio::any_io_executor ex,
                                    WebViewOptions options) {
  auto view = std::make_shared<WebView>(ctl, std::move(addr), std::move(ex), std::move(options));
  view->start();
  return view;
}

void WebView::start() {
  // The routes belong to the view, so they may hold it by pointer; the
  // server's tasks keep the view alive.
  routes_.Handle("/", [this](Exchange& x) { return redirect(x); });
  routes_.Handle("/_ws", [this](Exchange& x) { return feed(x); });
  routes_.Handle("/static/", [this](Exchange& x) { return staticFile(x); });
  auto self = shared_from_this();
  Info("Serving web interface on %s", addr_);
  ctl_.Go([](std::shared_ptr<WebView> v) -> awaitable<void> { co_await v->serve(); }(self));
}

awaitable<void> WebView::Shutdown() { co_return; }

std::shared_ptr<WebHttpView> WebView::NewHttpView(TxnHub& txns) { return newWebHttpView(ctl_, *this, txns); }

awaitable<void> WebView::serve() {
  auto self = shared_from_this();
  auto listened = [this](err::Error e, tcp::endpoint ep) {
    if (options_.listened) options_.listened(std::move(e), ep);
  };
  // An empty host listens on every address, as "0.0.0.0" does.
  std::string host(HostPart(addr_));
  if (host.empty()) host = "0.0.0.0";
  std::string port(portPart(addr_));
  auto [rec, results] = co_await conn::Resolve<tcp>(host, port, tcp::resolver::passive);
  // Without a listener the client runs on without an inspector; the line
  // above said it would serve, so say why it does not.
  if (rec || port.empty()) {
    err::Error e = Warn("Failed to serve web interface on %s: %s", addr_,
                        port.empty() ? std::string("missing port") : rec.message());
    listened(e, {});
    co_return;
  }
  tcp::acceptor acceptor(ex_);
  boost::system::error_code ec = asio::error::host_not_found;
  for (const auto& r : results) {
    ec = {};
    acceptor.open(r.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(r.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  if (ec) {
    listened(Warn("Failed to serve web interface on %s: %s", addr_, ec.message()), {});
    co_return;
  }
  listened({}, acceptor.local_endpoint());
  for (;;) {
    auto [aec, socket] = co_await acceptor.async_accept(kTuple);
    if (aec == asio::error::operation_aborted) co_return;
    if (aec) {
      Debug("Accepting a web connection failed: %s", aec.message());
      co_await chan::Sleep(kAcceptRetry);
      continue;
    }
    std::unique_ptr<Connections::Member> member = connections_.Join();
    if (!member) {
      // Every connection is busy serving (pages, replays): this one waits
      // for nothing.
      Debug("Refused a web connection: %d connections busy", options_.server.maxConnections);
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    chan::Spawn(ex_,
                ServeConnection(std::move(socket), routes_, hosts_, *this, options_.requested, std::move(member),
                                options_.server),
                [self](std::exception_ptr e) {
                  if (e) self->Error("Web connection failed: %s", util::DescribeException(e));
                });
  }
}

awaitable<std::optional<Response>> WebView::redirect(Exchange& x) {
  co_return Redirect(x.Req, "/http/in", http::status::found);
}

awaitable<std::optional<Response>> WebView::staticFile(Exchange& x) {
  err::Result<std::string> file = assets::Asset(StaticAssetPath(x.Path));
  if (file.err) {
    Warn("Error serving static file: %s", file.err.Message());
    co_return NotFound(x.Req);
  }
  co_return Ok(x.Req, std::move(file.value));
}

awaitable<std::optional<Response>> WebView::feed(Exchange& x) {
  err::Error e = checkHandshake(x.Req);
  if (!e) e = checkOrigin(x.Req);
  if (!e && feeds_ >= options_.feed.maxPages) {
    e = fmt::Errorf("websocket: %d pages open already", options_.feed.maxPages);
  }
  if (e) {
    Warn("Failed websocket upgrade: %v", e);
    co_return TextError(x.Req, http::status::bad_request, "Failed websocket upgrade");
  }
  // From here the socket is a page's, counted among the pages.
  if (x.Member) x.Member->Leave();
  ++feeds_;
  struct counted {
    std::size_t& n;
    ~counted() { --n; }
  } feedCounted{feeds_};

  // Registered before the handshake is answered, so that a page gets every
  // message published once it is connected.
  chan::Chan<WsMessage> listener = co_await wsMessages_.Reg();
  // An idle page is pinged after half the idle limit and dropped when it
  // has sent nothing, not even the answer, by the end of it.
  auto page = std::make_shared<pageFeed>(std::make_shared<WebSocket>(ErasedStream(std::move(x.Stream)),
                                                                     kPageMessageMax, options_.feed.idleTimeout));
  boost::system::error_code aec = co_await page->ws->Accept(x.Req, options_.server.writeTimeout);
  if (aec) {
    Debug("WebSocket handshake failed: %s", aec.message());
    page->Drop();
    co_await leave(listener);
    co_return std::nullopt;
  }

  const FeedLimits limits = options_.feed;
  countPages(+1);
  ctl_.Go(writePage(page, limits, *this));
  ctl_.Go(readPage(page));
  for (;;) {
    std::optional<WsMessage> m;
    co_await chan::Select(chan::OnRecv(listener, [&](std::optional<WsMessage> v) { m = std::move(v); }),
                          chan::OnRecv(page->dead));
    if (!m || page->failed) break;
    // A page that falls behind loses its oldest waiting messages, counted
    // and logged by the writer, rather than the feed as a whole.
    while (!page->backlog.empty() && page->backlogBytes + (*m)->size() > limits.backlogBytes) {
      page->backlogBytes -= page->backlog.front()->size();
      page->backlog.pop_front();
      ++page->skipped;
    }
    page->backlogBytes += (*m)->size();
    page->backlog.push_back(std::move(*m));
    page->wake.cancel();
  }
  page->Drop();
  if (page->skipped > 0) Warn("Not sent to a page that reads too slowly: %d transactions", page->skipped);
  co_await leave(listener);
  countPages(-1);
  co_return std::nullopt;
}

void WebView::countPages(int delta) {
  pages_ = delta > 0 ? pages_ + 1 : pages_ - 1;
  if (options_.pagesChanged) options_.pagesChanged(pages_);
}

awaitable<void> WebView::leave(chan::Chan<WsMessage> listener) {
  // The hub may be handing us a message right now: keep taking them until
  // it has accepted the removal.
  chan::Chan<bool> left;
  chan::Spawn(ex_, unregThenSignal(wsMessages_, listener, left));
  for (bool gone = false; !gone;) {
    co_await chan::Select(chan::OnRecv(listener), chan::OnRecv(left, [&](std::optional<bool>) { gone = true; }));
  }
}

}  // namespace orvex::client::views::web
