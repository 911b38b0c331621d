#include "client/config/auth.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <concepts>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/describe/members.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/url/parse.hpp>

#include "client/config/global.h"
#include "lib/fmt/fmt.h"
#include "log/logger.h"
#include "version/service.h"

namespace orvex::client::config {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace json = boost::json;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

constexpr std::size_t kMd5HexLength = 32;
static_assert(version::kSignWindowOffset + version::kSignWindowLength <= kMd5HexLength,
              "the signature window lies inside the digest");

// The proxy's CONNECT request announces us like this, whatever the payload.
constexpr std::string_view kProxyUserAgent = "Mozilla/5.0 (compatible; orvex)";

constexpr char kHexDigits[] = "0123456789abcdef";

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("md5: digest not available");
  }
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHexDigits[digest[i] >> 4];
    hex += kHexDigits[digest[i] & 0xF];
  }
  return hex;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// ---- request body ----

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8SeqLen(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8SeqLen(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && s.substr(i, 2) == "\xE2\x80" &&
                 (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        // Line and paragraph separators end a line in some JavaScript readers.
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += n;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// ---- reply ----

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string describeJson(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::string: return "string";
    case json::kind::object: return "object";
    case json::kind::array: return "array";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number " + json::serialize(v);
  }
  return "value";
}

[[noreturn]] void typeError(const json::value& v, const std::string& where,
                            std::string_view type) {
  throw DecodeError(fmt::Sprintf("json: cannot decode %s into %s of type %s", describeJson(v),
                                 where.empty() ? std::string("reply") : where, type));
}

template <typename T>
constexpr const char* intTypeName() {
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  } else {
    return sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32"
                                                                               : "uint64";
  }
}

template <typename T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <typename T>
concept Described = boost::describe::has_describe_members<T>::value;

// A null leaves every kind of field as it was.
void decodeValue(const json::value& v, std::string& out, const std::string& where) {
  if (v.is_null()) return;
  if (!v.is_string()) typeError(v, where, "string");
  out = std::string(v.get_string());
}

void decodeValue(const json::value& v, bool& out, const std::string& where) {
  if (v.is_null()) return;
  if (!v.is_bool()) typeError(v, where, "bool");
  out = v.get_bool();
}

template <std::integral T>
  requires(!std::same_as<T, bool>)
void decodeValue(const json::value& v, T& out, const std::string& where) {
  if (v.is_null()) return;
  // Fractions and exponents arrive as doubles: no integer field takes them.
  if (v.is_int64()) {
    std::int64_t x = v.get_int64();
    if (std::in_range<T>(x)) {
      out = static_cast<T>(x);
      return;
    }
  } else if (v.is_uint64()) {
    std::uint64_t x = v.get_uint64();
    if (std::in_range<T>(x)) {
      out = static_cast<T>(x);
      return;
    }
  }
  typeError(v, where, intTypeName<T>());
}

template <Described T>
void decodeValue(const json::value& v, T& out, const std::string& where);

template <typename T>
void decodeValue(const json::value& v, std::map<std::string, T>& out, const std::string& where) {
  if (v.is_null()) return;
  if (!v.is_object()) typeError(v, where, "map");
  for (const auto& kv : v.get_object()) {
    T element{};
    decodeValue(kv.value(), element, where + "[" + std::string(kv.key()) + "]");
    out[std::string(kv.key())] = std::move(element);
  }
}

template <Described T>
void decodeValue(const json::value& v, T& out, const std::string& where) {
  if (v.is_null()) return;
  if (!v.is_object()) typeError(v, where, "object");
  for (const auto& kv : v.get_object()) {
    boost::mp11::mp_for_each<Members<T>>([&](auto member) {
      if (!equalFold(kv.key(), member.name)) return;
      decodeValue(kv.value(), out.*member.pointer,
                  where.empty() ? std::string(member.name) : where + "." + member.name);
    });
  }
}

// ---- transport ----

// A failure of one attempt, with the text the user sees.
struct AttemptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(std::string_view what, const ErrorCode& ec) {
  if (ec == beast::error::timeout) throw AttemptError(std::string(what) + ": i/o timeout");
  throw AttemptError(std::string(what) + ": " + ec.message());
}

struct Endpoint {
  std::string host;  // as dialed and verified: no brackets around an IPv6 literal
  std::string port;

  std::string Text() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  }
};

struct Proxy {
  std::string url;
  bool tls = false;  // https: the hop to the proxy is TLS as well
  Endpoint endpoint;
};

Proxy parseProxy(std::string_view text) {
  auto u = urls::parse_uri(text);
  if (!u) throw AttemptError(fmt::Sprintf("parse proxy URL %q: %s", RedactUrl(text), u.error().message()));
  std::string scheme(u->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") {
    throw AttemptError(fmt::Sprintf("Proxy URL scheme must be http or https, got: %s", scheme));
  }
  Proxy proxy{std::string(text), scheme == "https", {u->host_address(), std::string(u->port())}};
  // No default port: the tunnel connections are dialed the same way.
  if (proxy.endpoint.port.empty()) {
    throw AttemptError(fmt::Sprintf("dial tcp: address %s: missing port in address",
                                    std::string(u->encoded_host())));
  }
  return proxy;
}

// Letters, digits and - _ . ~ $ & + , ; = stay; every other byte is %XX.
std::string escapeUserinfo(std::string_view s) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::string_view("-_.~$&+,;=").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

Clock::time_point within(Clock::duration limit, Clock::time_point deadline) {
  return std::min(Clock::now() + limit, deadline);
}

asio::awaitable<void> dialTcp(beast::tcp_stream& tcp, const Endpoint& ep,
                              Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  const Clock::time_point end = within(kAuthConnectTimeout, deadline);
  const std::string what = "dial tcp " + ep.Text();
  // The look-up has no timer of its own: a guard cancels it. The guard's
  // handler may run after this frame is gone, so it holds the resolver weakly.
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
  asio::steady_timer guard(ex, end);
  guard.async_wait([weak = std::weak_ptr<asio::ip::tcp::resolver>(resolver)](ErrorCode ec) {
    if (ec) return;
    if (auto r = weak.lock()) r->cancel();
  });
  auto [resolveEc, results] = co_await resolver->async_resolve(
      ep.host, ep.port, asio::as_tuple(asio::use_awaitable));
  guard.cancel();
  if (resolveEc == asio::error::operation_aborted && Clock::now() >= end) {
    fail(what, beast::error::timeout);
  }
  if (resolveEc) fail(what, resolveEc);
  tcp.expires_at(end);
  auto [connectEc, connected] =
      co_await tcp.async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (connectEc) fail(what, connectEc);
}

// Certificate chain against the context's roots, leaf against host.
template <typename TlsStream>
asio::awaitable<void> handshake(TlsStream& tls, beast::tcp_stream& tcp, const std::string& host,
                                Clock::time_point deadline) {
  SSL* handle = tls.native_handle();
  ErrorCode notIp;
  asio::ip::make_address(host, notIp);
  if (notIp) {
    if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1 || SSL_set1_host(handle, host.c_str()) != 1) {
      throw AttemptError("tls: cannot use host name " + host);
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) != 1) {
    throw AttemptError("tls: cannot use address " + host);
  }
  tls.set_verify_mode(ssl::verify_peer);
  tcp.expires_at(within(kAuthHandshakeTimeout, deadline));
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client,
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) {
    std::string what = "tls handshake with " + host;
    long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) what += std::string(": ") + X509_verify_cert_error_string(verify);
    fail(what, ec);
  }
}

template <typename Stream>
asio::awaitable<void> openTunnel(Stream& stream, beast::tcp_stream& tcp, const Proxy& proxy,
                                 const std::string& target, Clock::time_point deadline) {
  err::Result<std::string> request = connectRequest(proxy.url, target);
  if (!request) throw AttemptError(request.err.Message());
  tcp.expires_at(deadline);
  // A failed write shows in the read that follows.
  co_await asio::async_write(stream, asio::buffer(request.value),
                             asio::as_tuple(asio::use_awaitable));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 200 to CONNECT has no body, whatever its headers say
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser,
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec) fail("proxy " + proxy.endpoint.Text() + ": read response", ec);
  const auto& head = parser.get();
  if (head.result_int() != 200) {
    throw AttemptError(fmt::Sprintf("Non-200 response from proxy server: %d %s",
                                    head.result_int(), std::string(head.reason())));
  }
}

struct Post {
  std::string hostHeader;
  std::string target;
  std::string body;
};

template <typename Stream>
asio::awaitable<std::string> roundTrip(Stream& stream, beast::tcp_stream& tcp, const Post& post,
                                       Clock::time_point deadline) {
  http::request<http::string_body> request{http::verb::post, post.target, 11};
  request.set(http::field::host, post.hostHeader);
  request.set(http::field::user_agent, kAuthUserAgent);
  request.set(http::field::content_type, kAuthContentType);
  request.body() = post.body;
  request.prepare_payload();
  tcp.expires_at(deadline);
  auto [writeEc, written] =
      co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (writeEc) fail("write request", writeEc);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kAuthReplyLimit);
  auto [readEc, read] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (readEc) fail("read reply", readEc);
  co_return parser.release().body();
}

using Tls = ssl::stream<beast::tcp_stream&>;
using TlsOverTls = ssl::stream<Tls&>;

asio::awaitable<std::string> exchange(ssl::context& tlsContext, const Endpoint& api,
                                      const std::string& proxyUrl, const Post& post) {
  const Clock::time_point deadline = Clock::now() + kAuthTotalTimeout;
  beast::tcp_stream tcp(co_await asio::this_coro::executor);
  if (proxyUrl.empty()) {
    co_await dialTcp(tcp, api, deadline);
    Tls tls(tcp, tlsContext);
    co_await handshake(tls, tcp, api.host, deadline);
    co_return co_await roundTrip(tls, tcp, post, deadline);
  }

  const Proxy proxy = parseProxy(proxyUrl);
  const std::string target = api.Text();
  try {
    co_await dialTcp(tcp, proxy.endpoint, deadline);
  } catch (const AttemptError& e) {
    throw AttemptError(std::string("proxyconnect: ") + e.what());
  }
  if (!proxy.tls) {
    co_await openTunnel(tcp, tcp, proxy, target, deadline);
    Tls tls(tcp, tlsContext);
    co_await handshake(tls, tcp, api.host, deadline);
    co_return co_await roundTrip(tls, tcp, post, deadline);
  }
  Tls proxyTls(tcp, tlsContext);
  try {
    co_await handshake(proxyTls, tcp, proxy.endpoint.host, deadline);
  } catch (const AttemptError& e) {
    throw AttemptError(std::string("proxyconnect: ") + e.what());
  }
  co_await openTunnel(proxyTls, tcp, proxy, target, deadline);
  TlsOverTls tls(proxyTls, tlsContext);
  co_await handshake(tls, tcp, api.host, deadline);
  co_return co_await roundTrip(tls, tcp, post, deadline);
}

// The whole exchange on an io_context of its own: the login runs before the
// loop exists.
std::string post(const Configuration& config, const Options& opts, const std::string& url,
                 std::string body) {
  auto u = urls::parse_absolute_uri(url);
  if (!u || u->host_address().empty()) throw AttemptError(fmt::Sprintf("parse %q: not an absolute URL", url));
  Endpoint api{u->host_address(), u->has_port() && !u->port().empty() ? std::string(u->port())
                                                                        : std::string("443")};
  Post request{std::string(u->encoded_host_and_port()), std::string(u->encoded_target()),
               std::move(body)};

  ssl::context tlsContext(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tlsContext.native_handle(), TLS1_2_VERSION);
  ErrorCode ec;
  // A host without a system store still trusts ca_file.
  tlsContext.set_default_verify_paths(ec);
  if (!opts.caFile.empty()) {
    tlsContext.load_verify_file(opts.caFile, ec);
    if (ec) throw AttemptError(fmt::Sprintf("ca_file %s: %s", opts.caFile, ec.message()));
  }

  asio::io_context io;
  std::exception_ptr failure;
  std::string reply;
  asio::co_spawn(io, exchange(tlsContext, api, config.HttpProxy, request),
                 [&](std::exception_ptr e, std::string r) {
                   failure = e;
                   reply = std::move(r);
                 });
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      throw AttemptError(fmt::Sprintf("Post %q: %s", url, e.what()));
    }
  }
  return reply;
}

err::Result<AuthRespon> attempt(const Configuration& config, const Options& opts) {
  const std::string body = encodeAuthRequest(
      AuthRequest{config.AuthToken, config.ClientToken, opts.apiKey});
  const std::string reply = post(config, opts, getOptUrl(kAuthPath, opts), body);
  err::Result<AuthRespon> decoded = decodeAuthRespon(reply);
  if (!decoded) throw AttemptError(decoded.err.Message());
  return decoded;
}

}  // namespace

std::string getOptUrl(std::string_view path, const Options& opts,
                      std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  const std::string expiry = std::to_string((seconds + kAuthSignLifetime).count());
  const std::string digest =
      md5Hex(opts.apiSecret + "&" + expiry + "&" + std::string(path));
  const std::string upt =
      digest.substr(version::kSignWindowOffset, version::kSignWindowLength) + expiry;

  std::string base;
  auto u = urls::parse_absolute_uri(opts.apiUrl);
  if (u) {
    base = "https://" + std::string(u->encoded_host_and_port()) + std::string(u->encoded_path());
  } else {
    base = opts.apiUrl;  // rejected at start-up already; the attempt reports it
  }
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(path) + "?_upt=" + upt;
}

std::string encodeAuthRequest(const AuthRequest& request) {
  std::string out = "{\"Authtoken\":";
  appendJsonString(out, request.Authtoken);
  out += ",\"Clienttoken\":";
  appendJsonString(out, request.Clienttoken);
  out += ",\"Token\":";
  appendJsonString(out, request.Token);
  out += '}';
  return out;
}

err::Result<AuthRespon> decodeAuthRespon(std::string_view body) {
  ErrorCode ec;
  json::value v = json::parse(body, ec);
  if (ec) return fmt::Errorf("json: reply is not JSON: %s", ec.message());
  AuthRespon reply;
  try {
    decodeValue(v, reply, "");
  } catch (const DecodeError& e) {
    return err::New(e.what());
  }
  return reply;
}

err::Error authRefusal(const AuthRespon& reply) {
  return fmt::Errorf("认证错误 请登录 %s 查看相关信息 : errorCode :%v Msg:%v \n", version::kSiteUrl,
                     reply.errorCode, reply.msg);
}

err::Result<std::string> connectRequest(std::string_view proxyUrl, std::string_view target) {
  auto u = urls::parse_uri(proxyUrl);
  if (!u) return fmt::Errorf("parse proxy URL %q: %s", RedactUrl(proxyUrl), u.error().message());
  std::string request = "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " +
                        std::string(target) + "\r\nUser-Agent: " + std::string(kProxyUserAgent) +
                        "\r\n";
  if (u->has_userinfo()) {
    std::string credentials = escapeUserinfo(u->user());
    if (u->has_password()) credentials += ":" + escapeUserinfo(u->password());
    request += "Proxy-Authorization: Basic " + base64(credentials) + "\r\n";
  }
  request += "\r\n";
  return request;
}

err::Result<AuthRespon> netAuth(const Configuration& config, const Options& opts) {
  std::string caught;
  try {
    return attempt(config, opts);
  } catch (const std::exception& e) {
    caught = e.what();
  } catch (...) {
    caught = "unknown exception";
  }
  log::Error("认证服务器错误:%v", caught);
  return fmt::Errorf("internal error: %v", caught);
}

err::Error AuthRun(Configuration& config, const Options& opts, const AuthHooks& hooks) {
  std::ostream& out = hooks.out ? *hooks.out : std::cout;
  std::chrono::seconds wait = kAuthFirstWait;
  err::Result<AuthRespon> reply;
  for (;;) {
    reply = hooks.attempt ? hooks.attempt(config, opts) : netAuth(config, opts);
    if (!reply.err) break;
    out << fmt::Sprintf("连接认证服务器错误 %d 秒后重试...\n", wait.count()) << std::flush;
    if (hooks.sleep) {
      hooks.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    wait = std::min(wait * 2, kAuthMaxWait);
  }

  if (!reply.value.success) return authRefusal(reply.value);
  AuthData& data = reply.value.data;
  config.ServerAddr = std::move(data.ServerAddr);
  config.InspectAddr = std::move(data.InspectAddr);
  config.UserId = data.UserId;
  config.UserLevel = data.UserLevel;
  config.UserExpire = data.UserExpire;
  config.Tunnels = std::move(data.Tunnels);
  config.ServerType = std::move(data.ServerType);
  SetServerVersion(std::move(data.Version));
  return {};
}

}  // namespace orvex::client::config
