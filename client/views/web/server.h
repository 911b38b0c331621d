#pragma once

// The inspector's HTTP server: a route table, one task per connection, and
// the answers every route shares (redirect, plain-text errors, typing of
// untyped bodies).

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "log/logger.h"

namespace orvex::client::views::web {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Limits of the server's connections.
// Connections open at once. A page holds one for its feed and a browser
// opens a handful per host; at the limit, the connection that has waited
// longest for a request (a half-sent one included) is dropped for the new
// one, so a peer holding many cannot lock the inspector out.
inline constexpr std::size_t kMaxConnections = 64;
// A request head must arrive whole within this from its first byte (the
// first request of a connection: from the connection's start).
inline constexpr std::chrono::seconds kHeadTimeout{10};
// The body must follow within this once the head is read.
inline constexpr std::chrono::seconds kBodyTimeout{30};
// A connection that sends no complete request for this long is closed
// (browsers keep idle connections open; this bounds what they hold).
inline constexpr std::chrono::seconds kIdleTimeout{120};
// Writing one answer may take this long before the connection is dropped.
inline constexpr std::chrono::seconds kWriteTimeout{30};
// A request head above this is refused (431); large cookies fit.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
// A request body above this is refused (413): the routes take forms only.
inline constexpr std::size_t kBodyLimit = 1024 * 1024;

// The limits above, as one value that tests can shorten.
struct ServerLimits {
  std::size_t maxConnections = kMaxConnections;
  std::chrono::milliseconds headTimeout = kHeadTimeout;
  std::chrono::milliseconds bodyTimeout = kBodyTimeout;
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  std::chrono::milliseconds writeTimeout = kWriteTimeout;
};

// The server's open connections, at most a cap of them. Each is busy or
// waiting for a request; the one that has waited longest is the first to go.
class Connections {
 public:
  class Member;

  explicit Connections(std::size_t cap) : cap_(cap) {}
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // A new connection, busy until it says otherwise. At the cap, the
  // longest waiting one is dropped first; null when every one is busy.
  std::unique_ptr<Member> Join();
  std::size_t Size() const { return members_.size(); }

 private:
  std::size_t cap_;
  std::list<Member*> members_;  // the longest waiting first
};

class Connections::Member {
 public:
  explicit Member(Connections& of);
  ~Member();
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  // How to end the connection when it is dropped (close its socket).
  void OnDrop(std::function<void()> drop) { drop_ = std::move(drop); }
  // Waiting for a request (true) or serving one.
  void Waiting(bool waiting);
  // No longer one of the connections (a page's feed, bounded on its own).
  void Leave();
  bool Dropped() const { return !linked_; }

 private:
  friend class Connections;
  Connections& of_;
  std::list<Member*>::iterator pos_;
  bool linked_ = true;
  bool waiting_ = false;
  std::function<void()> drop_;
};

// One request as a handler sees it. A handler that takes the connection
// over (the WebSocket feed) moves Stream away and returns no answer.
struct Exchange {
  Request& Req;
  std::string Path;  // the URL's decoded path
  boost::beast::tcp_stream& Stream;
  // The connection's place among the server's connections, or null.
  Connections::Member* Member = nullptr;
};

using Handler = std::function<boost::asio::awaitable<std::optional<Response>>(Exchange&)>;

// Routes by path: the longest matching pattern wins; a pattern ending in
// "/" matches every path below it, the others only themselves.
class Router {
 public:
  // Throws std::logic_error for a pattern registered twice.
  void Handle(std::string pattern, Handler handler);
  // The handler for path, or null.
  const Handler* Match(std::string_view path) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

// Which Host values the server answers: an IP literal, "localhost", or the
// host the inspector was configured with. Other names can only reach it
// through a DNS name that someone else controls (DNS rebinding), and would
// let a web page read captured traffic and send replays.
class HostFilter {
 public:
  // inspectHost: the host part of the inspect address (may be empty).
  explicit HostFilter(std::string_view inspectHost);
  bool Allowed(std::string_view hostHeader) const;

 private:
  std::string inspectHost_;  // lower case
};

// The host of a Host header value, lower case and without brackets: a name
// or IPv4 literal with an optional ":port", or a bracketed IPv6 literal with
// an optional ":port". None for anything else ("localhost:1@evil.example").
std::optional<std::string> HostOfHeader(std::string_view value);

// The host part of "host:port", "[v6]:port" or a bare host, without brackets.
std::string_view HostPart(std::string_view hostPort);

// Standard answers, for the given request's version and keep-alive.
Response Redirect(const Request& req, std::string_view location, boost::beast::http::status status);
// A plain-text error: the text and a line feed, typed text/plain and marked
// not to be sniffed.
Response TextError(const Request& req, boost::beast::http::status status, std::string_view text);
Response NotFound(const Request& req);
// 200 with body and no type: the server types it when it is written.
Response Ok(const Request& req, std::string body);

// Serves HTTP on the connection until it closes, the peer stops sending, or
// a handler takes the connection. Handlers run in this task. member, when
// given, is the connection's place among the server's connections.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket, const Router& router,
                                             const HostFilter& hosts, log::Logger& logger,
                                             std::function<void(const Request&)> requested = {},
                                             std::unique_ptr<Connections::Member> member = nullptr,
                                             ServerLimits limits = {});

}  // namespace orvex::client::views::web
