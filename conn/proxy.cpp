// Dialing through an HTTP or HTTPS proxy with CONNECT.

#include <array>
#include <cctype>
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
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::string_view("-_.~$&+,;=").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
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

// Reads the proxy's response header; returns its status text, such as
// "407 Proxy Authentication Required".
asio::awaitable<err::Result<std::pair<unsigned, std::string>>> readResponseHeader(Conn& c) {
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kResponseHeaderLimit);
  parser.eager(false);
  std::array<char, kReadBufferSize> buf;
  std::string pending;
  std::string statusLine;
  while (!parser.is_header_done()) {
    IoResult r = co_await c.Read(buf);
    pending.append(buf.data(), r.n);
    if (statusLine.empty()) {
      std::size_t end = pending.find('\n');
      if (end != std::string::npos) statusLine = pending.substr(0, end);
    }
    if (!pending.empty()) {
      boost::system::error_code ec;
      std::size_t used = parser.put(asio::buffer(pending), ec);
      if (ec && ec != http::error::need_more) {
        co_return fmt::Errorf("malformed HTTP response: %s", ec.message());
      }
      pending.erase(0, used);
    }
    if (parser.is_header_done()) break;
    if (r.err && IsEof(r.err)) co_return err::New("unexpected EOF");
    if (r.err) co_return r.err;
  }
  // The status as the proxy wrote it (the parser would fill in a missing
  // reason): what follows the version, without the line end.
  if (!statusLine.empty() && statusLine.back() == '\r') statusLine.pop_back();
  std::size_t space = statusLine.find(' ');
  std::size_t start = statusLine.find_first_not_of(' ', space);
  std::string status = start == std::string::npos ? std::string() : statusLine.substr(start);
  co_return std::pair<unsigned, std::string>(parser.get().result_int(), std::move(status));
}

}  // namespace

asio::awaitable<err::Result<std::unique_ptr<Conn>>> DialHttpProxy(
    std::string_view proxyUrl, std::string_view address, std::string_view type, TlsConfig tls,
    std::shared_ptr<asio::ssl::context> proxyRoots) {
  // The URL is never quoted in an error: it may carry a password.
  auto parsed = urls::parse_uri_reference(proxyUrl);
  if (!parsed) co_return fmt::Errorf("parse proxy URL: %s", parsed.error().message());
  const urls::url_view& u = *parsed;

  std::string credentials;
  const bool hasCredentials = u.has_userinfo();
  if (hasCredentials) {
    std::string userinfo = escapeUserinfo(u.user());
    if (u.has_password()) {
      userinfo += ':';
      userinfo += escapeUserinfo(u.password());
    }
    credentials = text::Base64Encode(userinfo);
  }

  std::string scheme(u.scheme());
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::optional<TlsConfig> proxyTls;
  if (scheme == "https") {
    if (!proxyRoots) {
      err::Error e;
      proxyRoots = hostRoots(e);
      if (e) co_return e;
    }
    proxyTls = TlsConfig{std::move(proxyRoots), std::string(u.host_address())};
  } else if (scheme != "http") {
    co_return fmt::Errorf("Proxy URL scheme must be http or https, got: %s", scheme);
  }

  std::string proxyAddress = u.host();
  if (u.has_port()) {
    proxyAddress += ':';
    proxyAddress += u.port();
  }
  auto dialed = co_await Dial(proxyAddress, type, std::move(proxyTls));
  if (dialed.err) co_return dialed.err;
  std::unique_ptr<Conn> c = std::move(dialed.value);
  auto fail = [&c](err::Error e) {
    c->Close();
    return e;
  };

  if (!validRequestTarget(address)) co_return fail(fmt::Errorf("invalid server address %q", address));
  std::string request;
  request.reserve(160 + credentials.size());
  request.append("CONNECT ").append(address).append(" HTTP/1.1\r\n");
  request.append("Host: ").append(address).append("\r\n");
  request.append("User-Agent: ").append(kUserAgent).append("\r\n");
  if (hasCredentials) request.append("Proxy-Authorization: Basic ").append(credentials).append("\r\n");
  request.append("\r\n");

  // A failed write shows as the failure of the read that follows.
  co_await c->Write(request);

  auto status = co_await readResponseHeader(*c);
  if (status.err) co_return fail(status.err);
  if (status.value.first != 200) {
    co_return fail(fmt::Errorf("Non-200 response from proxy server: %s", status.value.second));
  }
  if (err::Error e = c->StartTLS(tls)) co_return fail(e);
  co_return c;
}

}  // namespace orvex::conn
