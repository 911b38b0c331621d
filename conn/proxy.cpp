// Dialing through an HTTP or HTTPS proxy with CONNECT.

#include <array>
#include <cctype>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "conn/conn.h"
#include "lib/fmt/fmt.h"
#include "lib/text/base64.h"
#include "lib/text/percent.h"

namespace orvex::conn {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace urls = boost::urls;

namespace {

constexpr std::string_view kUserAgent = "Mozilla/5.0 (compatible; orvex)";
// The response header is read in pieces of this size; what arrives after
// the header in the same piece is not expected and is dropped.
constexpr std::size_t kReadBufferSize = 4096;
// A proxy's answer to CONNECT is a few short lines; a longer header is not
// an answer we can use.
constexpr std::uint32_t kResponseHeaderLimit = 16 * 1024;

// The user name or password as a URL writes it in its user info: letters,
// digits and - _ . ~ $ & + , ; = as they are, every other byte escaped.
std::string escapeUserinfo(std::string_view s) {
  return text::PercentEncode(s, [](unsigned char c) {
    return std::isalnum(c) || std::string_view("-_.~$&+,;=").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// The text goes into the request line and a header: nothing that could end
// or split them.
bool validRequestTarget(std::string_view address) {
  if (address.empty()) return false;
  for (char ch : address) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

std::shared_ptr<asio::ssl::context> hostRoots(err::Error& e) {
  static const err::Result<TlsConfig> roots = HostRootsTlsConfig({});
  e = roots.err;
  return roots.value.ctx;
}

// Reads until the answer's header is whole.
asio::awaitable<err::Result<ConnectReply>> readConnectReply(Conn& c) {
  std::array<char, kReadBufferSize> buf;
  std::string received;
  for (;;) {
    IoResult r = co_await c.Read(buf);
    std::string_view piece(buf.data(), r.n);
    received.append(piece);
    // A header ends with a line end: a piece without one cannot complete it.
    if (piece.find('\n') != std::string_view::npos || received.size() > kResponseHeaderLimit) {
      auto reply = ParseConnectReply(received);
      if (reply.err) co_return reply.err;
      if (reply.value) co_return std::move(*reply.value);
    }
    if (r.err && IsEof(r.err)) co_return err::New(err::Kind::kUnexpectedEof, "unexpected EOF");
    if (r.err) co_return r.err;
  }
}

}  // namespace

err::Result<std::string> ConnectRequest(std::string_view proxyUrl, std::string_view address) {
  // The URL is never quoted in an error: it may carry a password.
  auto parsed = urls::parse_uri_reference(proxyUrl);
  if (!parsed) return fmt::Errorf("parse proxy URL: %s", parsed.error().message());
  if (!validRequestTarget(address)) return fmt::Errorf("invalid server address %q", address);
  std::string credentials;
  if (parsed->has_userinfo()) {
    std::string userinfo = escapeUserinfo(parsed->user());
    if (parsed->has_password()) {
      userinfo += ':';
      userinfo += escapeUserinfo(parsed->password());
    }
    credentials = text::Base64Encode(userinfo);
  }
  std::string request;
  request.reserve(160 + credentials.size());
  request.append("CONNECT ").append(address).append(" HTTP/1.1\r\n");
  request.append("Host: ").append(address).append("\r\n");
  request.append("User-Agent: ").append(kUserAgent).append("\r\n");
  if (parsed->has_userinfo()) request.append("Proxy-Authorization: Basic ").append(credentials).append("\r\n");
  request.append("\r\n");
  return request;
}

err::Result<std::optional<ConnectReply>> ParseConnectReply(std::string_view received) {
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kResponseHeaderLimit);
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(asio::buffer(received.data(), received.size()), ec);
  if (ec == http::error::need_more) {
    if (received.size() > kResponseHeaderLimit) {
      return fmt::Errorf(err::Kind::kProtocol, "malformed HTTP response: %s", boost::system::error_code(http::error::header_limit).message());
    }
    return std::optional<ConnectReply>();
  }
  if (ec) return fmt::Errorf(err::Kind::kProtocol, "malformed HTTP response: %s", ec.message());
  if (!parser.is_header_done()) return std::optional<ConnectReply>();
  // The status as the proxy wrote it (the parser would fill in a missing
  // reason): what follows the version, without the line end.
  std::string_view statusLine = received.substr(0, received.find('\n'));
  if (statusLine.ends_with('\r')) statusLine.remove_suffix(1);
  std::size_t space = statusLine.find(' ');
  std::size_t start = statusLine.find_first_not_of(' ', space);
  ConnectReply reply;
  reply.code = parser.get().result_int();
  if (start != std::string_view::npos) reply.status = std::string(statusLine.substr(start));
  return std::optional<ConnectReply>(std::move(reply));
}

asio::awaitable<err::Result<std::unique_ptr<Conn>>> DialHttpProxy(
    std::string_view proxyUrl, std::string_view address, std::string_view type, TlsConfig tls,
    std::shared_ptr<asio::ssl::context> proxyRoots, DialOptions options) {
  // The URL is never quoted in an error: it may carry a password.
  auto parsed = urls::parse_uri_reference(proxyUrl);
  if (!parsed) co_return fmt::Errorf("parse proxy URL: %s", parsed.error().message());
  const urls::url_view& u = *parsed;

  std::string scheme(u.scheme());
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::optional<TlsConfig> proxyTls;
  if (scheme == "https") {
    if (!proxyRoots) {
      err::Error e;
      proxyRoots = hostRoots(e);
      if (e) co_return e;
    }
    proxyTls = TlsConfig{std::move(proxyRoots), std::string(u.host_address()), {}};
  } else if (scheme != "http") {
    co_return fmt::Errorf("Proxy URL scheme must be http or https, got: %s", scheme);
  }

  std::string proxyAddress = u.host();
  if (u.has_port()) {
    proxyAddress += ':';
    proxyAddress += u.port();
  }
  const bool tlsToProxy = proxyTls.has_value();
  auto dialed = co_await Dial(proxyAddress, type, std::move(proxyTls), options);
  if (dialed.err) co_return dialed.err;
  std::unique_ptr<Conn> c = std::move(dialed.value);
  auto fail = [&c](err::Error e) {
    c->Close();
    return e;
  };

  auto request = ConnectRequest(proxyUrl, address);
  if (request.err) co_return fail(request.err);

  // The TLS handshake with an https proxy comes with this first write.
  c->SetDeadline(options.StepEnd(tlsToProxy ? options.proxyHandshake : options.proxyAnswer));
  // A failed write shows as the failure of the read that follows.
  co_await c->Write(request.value);
  c->SetReadDeadline(options.StepEnd(options.proxyAnswer));

  auto reply = co_await readConnectReply(*c);
  if (reply.err) co_return fail(reply.err);
  if (reply.value.code != 200) {
    co_return fail(fmt::Errorf(err::Kind::kRefused, "Non-200 response from proxy server: %s", reply.value.status));
  }
  c->SetDeadline(options.by);
  tls.address = std::string(address);
  if (err::Error e = c->StartTLS(tls)) co_return fail(e);
  co_return c;
}

}  // namespace orvex::conn
