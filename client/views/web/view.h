#pragma once

// The web inspector: a small HTTP server on the inspect address with the
// page, its static files and a WebSocket feed that pushes every completed
// transaction to the open pages.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/mvc/mvc.h"
#include "client/views/web/http.h"
#include "client/views/web/hubs.h"
#include "client/views/web/server.h"
#include "lib/err/error.h"
#include "lib/path/path.h"
#include "log/logger.h"

namespace orvex::client::views::web {

// Bounds of the WebSocket feed. A page that stops reading (a stalled or
// suspended tab) must not hold up the other pages or, through the hub, the
// capture of traffic, so every socket has a writer of its own behind a
// bounded backlog.
// Pages open at once. A page's socket leaves the server's connections once
// it is upgraded (kMaxConnections bounds those), and pages are bounded
// here: one per open tab, far below this.
inline constexpr std::size_t kMaxPages = 256;

struct FeedLimits {
  // How long one send to a page may block before the page is dropped.
  std::chrono::milliseconds sendTimeout{10000};
  // Bytes waiting for one page beyond the message being sent; when a new
  // message would go past it the oldest waiting ones are left out (and
  // counted in the log). One message is always taken, however large.
  std::size_t backlogBytes = 4 * 1024 * 1024;
  // A page that sends nothing for half of this is pinged, and dropped when
  // the whole of it passes in silence (a vanished peer).
  std::chrono::milliseconds idleTimeout{60000};
  // Past this many open pages an upgrade is refused.
  std::size_t maxPages = kMaxPages;
};

struct WebViewOptions {
  FeedLimits feed;
  ServerLimits server;
  // Told once whether and where the server listens (tests listen on port 0).
  std::function<void(err::Error, boost::asio::ip::tcp::endpoint)> listened;
  // Told the number of open pages whenever it changes.
  std::function<void(std::size_t)> pagesChanged;
  // Told every request the server reads, before it is answered (the browser
  // tests' harness records replays with it).
  std::function<void(const Request&)> requested;
};

class WebView final : public mvc::View, public log::PrefixLogger, public std::enable_shared_from_this<WebView> {
 public:
  WebView(mvc::Controller& ctl, std::string addr, boost::asio::any_io_executor ex, WebViewOptions options);

  // The server keeps serving until the process ends.
  boost::asio::awaitable<void> Shutdown() override;

  // The transaction view of one HTTP protocol handler, by its hub.
  std::shared_ptr<WebHttpView> NewHttpView(TxnHub& txns);
  // The same for a handler that carries its hub as Txns.
  template <typename HttpHandler>
    requires requires(HttpHandler& h) {
      { h.Txns } -> std::convertible_to<TxnHub&>;
    }
  std::shared_ptr<WebHttpView> NewHttpView(HttpHandler& handler) {
    return NewHttpView(static_cast<TxnHub&>(handler.Txns));
  }

  mvc::Controller& Ctl() const { return ctl_; }
  const WsMessages& Messages() const { return wsMessages_; }
  Router& Routes() { return routes_; }
  const boost::asio::any_io_executor& Executor() const { return ex_; }
  // Pages connected to the feed.
  std::size_t Pages() const { return pages_; }
  // Connections open to the server.
  std::size_t OpenConnections() const { return connections_.Size(); }

 private:
  friend std::shared_ptr<WebView> NewWebView(mvc::Controller&, std::string, boost::asio::any_io_executor,
                                             WebViewOptions);

  void start();
  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<std::optional<Response>> redirect(Exchange& x);
  boost::asio::awaitable<std::optional<Response>> staticFile(Exchange& x);
  boost::asio::awaitable<std::optional<Response>> feed(Exchange& x);
  boost::asio::awaitable<void> leave(chan::Chan<WsMessage> listener);
  void countPages(int delta);

  mvc::Controller& ctl_;
  WsMessages wsMessages_;
  std::string addr_;
  boost::asio::any_io_executor ex_;
  WebViewOptions options_;
  Router routes_;
  HostFilter hosts_;
  Connections connections_;
  std::size_t pages_ = 0;
  std::size_t feeds_ = 0;  // upgrades passed the checks, open or opening
};

// Creates the inspector for the inspect address (host:port), registers its
// routes and starts its server through the controller's Go. ctl must
// outlive the view (the controller lives as long as the process).
std::shared_ptr<WebView> NewWebView(mvc::Controller& ctl, std::string addr, boost::asio::any_io_executor ex,
                                    WebViewOptions options = {});

// The static file for a request path under "/static/": its asset path.
std::string StaticAssetPath(std::string_view path);

// The path clean-up the static route uses.
using path::CleanPath;

}  // namespace orvex::client::views::web
