#include "client/views/web/server.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "client/views/web/deadline.h"
#include "client/views/web/sniff.h"
#include "client/views/web/stream.h"
#include "lib/text/ascii.h"
#include "lib/path/path.h"

namespace orvex::client::views::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kStaticPrefix = "/static/";

Response base(const Request& req, http::status status) {
  Response res(status, req.version());
  res.keep_alive(req.keep_alive());
  return res;
}

// The decoded path of a request target (origin or absolute form); none
// for a malformed escape.
std::optional<std::string> decodedPath(std::string_view target) {
  std::optional<std::string> path;
  if (auto u = boost::urls::parse_uri_reference(target)) {
    path = u->path();
  } else {
    path = path::RequestPath(target);
  }
  if (path && path->empty()) *path = "/";
  return path;
}

// Sets what the handler left out: the type of an untyped body (from its
// first bytes) and the length.
void finish(Response& res) {
  if (res.find(http::field::content_type) == res.end() && !res.body().empty()) {
    res.set(http::field::content_type, DetectContentType(res.body()));
  }
  res.prepare_payload();
}

}  // namespace

void Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') throw std::logic_error("web: invalid route pattern " + pattern);
  if (!routes_.emplace(pattern, std::move(handler)).second) {
    throw std::logic_error("web: route registered twice: " + pattern);
  }
}

std::unique_ptr<Connections::Member> Connections::Join() {
  if (members_.size() >= cap_) {
    auto it = std::find_if(members_.begin(), members_.end(), [](const Member* m) { return m->waiting_; });
    if (it == members_.end()) return nullptr;
    Member* m = *it;
    members_.erase(it);
    m->linked_ = false;
    if (m->drop_) std::exchange(m->drop_, nullptr)();
  }
  return std::make_unique<Member>(*this);
}

Connections::Member::Member(Connections& of) : of_(of), pos_(of.members_.insert(of.members_.end(), this)) {}

Connections::Member::~Member() {
  if (linked_) of_.members_.erase(pos_);
}

void Connections::Member::Leave() {
  if (linked_) of_.members_.erase(pos_);
  linked_ = false;
  drop_ = nullptr;
}

void Connections::Member::Waiting(bool waiting) {
  waiting_ = waiting;
  // The longest waiting first: one that starts waiting goes to the end.
  if (waiting && linked_) of_.members_.splice(of_.members_.end(), of_.members_, pos_);
}

const Handler* Router::Match(std::string_view path) const {
  const Handler* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [pattern, handler] : routes_) {
    bool match = pattern.back() == '/' ? path.starts_with(pattern) : path == pattern;
    if (match && pattern.size() > bestLen) {
      best = &handler;
      bestLen = pattern.size();
    }
  }
  return best;
}

std::string_view HostPart(std::string_view hostPort) {
  if (hostPort.starts_with('[')) {
    std::size_t close = hostPort.find(']');
    return close == std::string_view::npos ? hostPort : hostPort.substr(1, close - 1);
  }
  std::size_t colon = hostPort.rfind(':');
  if (colon != std::string_view::npos && hostPort.find(':') == colon) return hostPort.substr(0, colon);
  return hostPort;
}

HostFilter::HostFilter(std::string_view inspectHost) : inspectHost_(text::Lower(inspectHost)) {}

std::optional<std::string> HostOfHeader(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (value.starts_with('[')) {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
    }
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
  } else {
    std::size_t colon = value.find(':');
    if (colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    // A registered name or an IPv4 literal: letters, digits, "-" and ".".
    for (char c : host) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      if (!ok) return std::nullopt;
    }
  }
  // An empty port after the colon is allowed, as URI syntax allows it.
  if (port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return text::Lower(host);
}

bool HostFilter::Allowed(std::string_view hostHeader) const {
  std::optional<std::string> host = HostOfHeader(hostHeader);
  if (!host) return false;
  boost::system::error_code ec;
  if (hostHeader.starts_with('[')) return true;
  asio::ip::make_address_v4(*host, ec);
  if (!ec) return true;
  return *host == "localhost" || *host == inspectHost_;
}

Response Redirect(const Request& req, std::string_view location, http::status status) {
  Response res = base(req, status);
  res.set(http::field::location, location);
  if (req.method() == http::verb::get || req.method() == http::verb::head) {
    // A short note for clients that do not follow redirects.
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() =
        "<a href=\"" + std::string(location) + "\">" + std::string(http::obsolete_reason(status)) + "</a>.\n\n";
  }
  return res;
}

Response TextError(const Request& req, http::status status, std::string_view text) {
  Response res = base(req, status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  return res;
}

Response NotFound(const Request& req) { return TextError(req, http::status::not_found, "404 page not found"); }

Response Ok(const Request& req, std::string body) {
  Response res = base(req, http::status::ok);
  res.body() = std::move(body);
  return res;
}

namespace {

// Writes a finished answer, only its head for a HEAD request (the length
// stays the body's), within the write limit. Every answer goes out through
// this one write, so the serializer's machinery is built once.
asio::awaitable<boost::system::error_code> writeAnswer(ErasedStream& stream, Deadline& limit,
                                                       std::chrono::milliseconds writeTimeout, Response& res,
                                                       bool headOnly) {
  if (headOnly) res.body().clear();
  limit.After(writeTimeout);
  http::response_serializer<http::string_body> sr(res);
  auto [ec, unused] = co_await http::async_write(stream, sr, kTuple);
  limit.Never();
  co_return ec;
}

// Answers a request that could not be read, then the connection ends.
asio::awaitable<void> refuse(ErasedStream& stream, Deadline& limit, std::chrono::milliseconds writeTimeout,
                             http::status status, std::string_view text) {
  Request req;
  req.version(11);
  req.keep_alive(false);
  Response res = TextError(req, status, text);
  res.keep_alive(false);
  finish(res);
  co_await writeAnswer(stream, limit, writeTimeout, res, false);
}

}  // namespace

// GCC 12 takes Asio's aligned_alloc and free of this frame for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> ServeConnection(asio::ip::tcp::socket socket, const Router& router, const HostFilter& hosts,
                                      log::Logger& logger, std::function<void(const Request&)> requested,
                                      std::unique_ptr<Connections::Member> member, ServerLimits limits) {
  ErasedStream stream{beast::tcp_stream(std::move(socket))};
  auto closeSocket = [&stream] {
    boost::system::error_code ignored;
    stream.next_layer().socket().close(ignored);
  };
  // The limit of the step under way: when it passes, the socket is closed
  // and the step fails.
  Deadline limit(stream.get_executor(), closeSocket);
  if (member) member->OnDrop(closeSocket);
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    if (member) member->Waiting(true);
    // A kept-alive connection may wait for its next request up to the idle
    // limit; from its first byte (for a new connection, from the start) the
    // head must come within the head limit.
    limit.After(first ? limits.headTimeout : limits.idleTimeout);
    if (!first && buffer.size() == 0) {
      auto [wec] = co_await stream.next_layer().socket().async_wait(asio::ip::tcp::socket::wait_read, kTuple);
      if (wec) break;
    }
    if (!first) limit.After(limits.headTimeout);
    auto [headEc, headBytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    boost::system::error_code ec = headEc;
    if (!ec && !parser.is_done()) {
      limit.After(limits.bodyTimeout);
      auto [bodyEc, bodyBytes] = co_await http::async_read(stream, buffer, parser, kTuple);
      ec = bodyEc;
    }
    limit.Never();
    if (member) member->Waiting(false);
    if (ec == http::error::body_limit) {
      co_await refuse(stream, limit, limits.writeTimeout, http::status::payload_too_large,
                      "Request Entity Too Large");
      break;
    }
    if (ec == http::error::header_limit) {
      co_await refuse(stream, limit, limits.writeTimeout, http::status::request_header_fields_too_large,
                      "Request Header Fields Too Large");
      break;
    }
    if (ec) {
      // A malformed request is answered; the end of the stream, a request
      // cut short, a time-out, a drop or a reset are not.
      const bool malformed = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                             ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (malformed) co_await refuse(stream, limit, limits.writeTimeout, http::status::bad_request, "Bad Request");
      break;
    }
    Request req = parser.release();
    if (requested) requested(req);

    std::optional<Response> res;
    std::optional<std::string> path = decodedPath(req.target());
    auto host = req.find(http::field::host);
    // Cleaned before routing, so that no route sees "." or ".." elements;
    // a path that cleaning takes out of the static files is no file.
    std::string cleaned = path ? path::CleanPath(*path) : std::string();
    if (path && path->ends_with('/') && cleaned != "/") cleaned += '/';
    if (!path || req.count(http::field::host) > 1) {
      res = TextError(req, http::status::bad_request, "Bad Request");
    } else if (host == req.end() || !hosts.Allowed(host->value())) {
      logger.Debug("Refused request for host %q",
                   host == req.end() ? std::string_view() : std::string_view(host->value()));
      res = TextError(req, http::status::forbidden, "Forbidden");
    } else if (path->starts_with(kStaticPrefix) && !cleaned.starts_with(kStaticPrefix)) {
      logger.Warn("Error serving static file: %s", "path outside the static files: " + *path);
      res = NotFound(req);
    } else if (const Handler* h = router.Match(cleaned)) {
      Exchange x{req, cleaned, stream.next_layer(), member.get()};
      res = co_await (*h)(x);
      if (!res) co_return;  // the handler took the connection
    } else {
      res = NotFound(req);
    }

    finish(*res);
    boost::system::error_code wec =
        co_await writeAnswer(stream, limit, limits.writeTimeout, *res, req.method() == http::verb::head);
    if (wec || !res->keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}
#pragma GCC diagnostic pop

}  // namespace orvex::client::views::web
