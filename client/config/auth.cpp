#include "client/config/auth.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <concepts>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/url/parse.hpp>

#include "client/config/global.h"
#include "conn/close_on_exit.h"
#include "conn/conn.h"
#include "lib/fmt/fmt.h"
#include "lib/json/json.h"
#include "lib/json/writer.h"
#include "lib/path/file.h"
#include "lib/text/ascii.h"
#include "log/logger.h"
#include "version/service.h"

namespace orvex::client::config {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace urls = boost::urls;
using ErrorCode = boost::system::error_code;

namespace {

// Two digits for each of the 16 bytes of an MD5 digest. The assertion guards the substr in
// getOptUrl, which would otherwise come out short or throw.
constexpr std::size_t kMd5HexLength = 32;
static_assert(version::kSignWindowOffset + version::kSignWindowLength <= kMd5HexLength,
              "the signature window lies inside the digest");

// The type name of the login's connection (it writes no log records).
constexpr std::string_view kAuthConnType = "api";
// The reply is read in pieces of this size.
constexpr std::size_t kReadPiece = 4096;

constexpr char kHexDigits[] = "0123456789abcdef";

// Gives lower-case digits, high half first: the byte 0x5A becomes "5a". A missing digest is
// thrown, not returned, and during a login netAuth catches it.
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

// ---- reply ----

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value as the decode errors name it: a number as the earlier writer
// spelled it, or by its text when it is too large to convert.
std::string describeJson(json::Node n) {
  if (n.IsNull()) return "null";
  if (n.IsBool()) return "bool";
  if (n.IsString()) return "string";
  if (n.IsObject()) return "object";
  if (n.IsArray()) return "array";
  json::Value v;
  if (json::Convert(n, v)) return "number " + std::string(n.Text());
  return "number " + json::NumberText(v);
}

[[noreturn]] void typeError(json::Node v, const std::string& where, std::string_view type) {
  throw DecodeError(fmt::Sprintf("json: cannot decode %s into %s of type %s", describeJson(v),
                                 where.empty() ? std::string("reply") : where, type));
}

// Goes by size and sign, so differently named types of one width, such as long and long long on
// 64-bit Linux, read the same in messages.
template <typename T>
constexpr const char* intTypeName() {
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  } else {
    return sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32"
                                                                               : "uint64";
  }
}

// Holds the type's own public members; those of a base class are not included.
template <typename T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

// True for structs with a Boost.Describe description, which sends them to the overload that
// matches keys to members.
template <typename T>
concept Described = boost::describe::has_describe_members<T>::value;

// A null leaves every kind of field as it was. Only the members a record
// has are converted; the others are passed over by their syntax alone.
void decodeValue(json::Node n, std::string& out, const std::string& where) {
  if (n.IsNull()) return;
  if (!n.IsString()) typeError(n, where, "string");
  json::Value v;
  json::Convert(n, v);
  out = v.GetString();
}

void decodeValue(json::Node n, bool& out, const std::string& where) {
  if (n.IsNull()) return;
  if (!n.IsBool()) typeError(n, where, "bool");
  out = n.Text().front() == 't';
}

template <std::integral T>
  requires(!std::same_as<T, bool>)
void decodeValue(json::Node n, T& out, const std::string& where) {
  if (n.IsNull()) return;
  json::Value v;
  // Fractions and exponents arrive as doubles: no integer field takes them.
  if (n.IsNumber() && !json::Convert(n, v)) {
    if (v.IsInt64()) {
      std::int64_t x = v.GetInt64();
      if (std::in_range<T>(x)) {
        out = static_cast<T>(x);
        return;
      }
    } else if (v.IsUint64()) {
      std::uint64_t x = v.GetUint64();
      if (std::in_range<T>(x)) {
        out = static_cast<T>(x);
        return;
      }
    }
  }
  typeError(n, where, intTypeName<T>());
}

template <Described T>
void decodeValue(json::Node n, T& out, const std::string& where);

// Names in a map are data: matched exactly, and of a repeated one the last
// wins. The index keeps a large map linear.
template <typename T>
void decodeValue(json::Node n, std::map<std::string, T>& out, const std::string& where) {
  if (n.IsNull()) return;
  if (!n.IsObject()) typeError(n, where, "map");
  std::vector<std::pair<std::string, json::Node>> members;
  std::unordered_map<std::string, std::size_t> last;
  json::Members walk(n);
  json::NodeMember m;
  while (walk.Next(m)) {
    members.emplace_back(json::KeyText(m.rawKey), m.value);
    last[members.back().first] = members.size() - 1;
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto& [key, value] = members[i];
    if (last[key] != i) continue;
    T element{};
    decodeValue(value, element, where + "[" + key + "]");
    out[key] = std::move(element);
  }
}

// Keys matched without regard to case; of a repeated one the last wins.
template <Described T>
void decodeValue(json::Node n, T& out, const std::string& where) {
  if (n.IsNull()) return;
  if (!n.IsObject()) typeError(n, where, "object");
  constexpr std::size_t kCount = boost::mp11::mp_size<Members<T>>::value;
  std::array<json::Node, kCount> chosen{};
  std::array<std::size_t, kCount> order{};
  std::size_t seen = 0;
  json::Members walk(n);
  json::NodeMember m;
  std::string scratch;
  while (walk.Next(m)) {
    const std::string_view key = json::KeyView(m.rawKey, scratch);
    std::size_t k = 0;
    bool taken = false;  // the first field that matches takes it
    boost::mp11::mp_for_each<Members<T>>([&](auto member) {
      if (!taken && text::EqualFold(key, member.name)) {
        chosen[k] = m.value;
        order[k] = ++seen;
        taken = true;
      }
      ++k;
    });
  }
  // In the order the chosen members stand in the reply.
  std::array<std::size_t, kCount> byPlace{};
  for (std::size_t k = 0; k < kCount; ++k) byPlace[k] = k;
  std::sort(byPlace.begin(), byPlace.end(), [&](std::size_t a, std::size_t b) { return order[a] < order[b]; });
  for (std::size_t k : byPlace) {
    if (!chosen[k].Present()) continue;
    std::size_t i = 0;
    boost::mp11::mp_for_each<Members<T>>([&](auto member) {
      if (i++ != k) return;
      decodeValue(chosen[k], out.*member.pointer,
                  where.empty() ? std::string(member.name) : where + "." + member.name);
    });
  }
}

// ---- transport ----

// A failure of one attempt, with the text the user sees.
struct AttemptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Puts the step before the cause, as in "write request: ...".
[[noreturn]] void fail(std::string_view what, const err::Error& e) {
  throw AttemptError(std::string(what) + ": " + e.Message());
}

struct Endpoint {
  std::string host;  // as dialed and verified: no brackets around an IPv6 literal
  std::string port;

  // A colon in the host marks an IPv6 literal, which needs its brackets back before a port can
  // follow: "::1" and "443" give "[::1]:443".
  std::string Text() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  }
};

// Host header and target keep the URL's percent-encoding, since requestText writes them out as
// they are.
struct Post {
  std::string hostHeader;
  std::string target;
  std::string body;
};

// What the check of the API's certificate found: the attempt's text names a
// failed check as "certificate verify failed" and its reason, whatever words
// the connection's own error uses.
struct VerifyNote {
  long error = X509_V_OK;
};

// OpenSSL's own check decides and its result is passed on unchanged; this only records the reason.
// arg is the VerifyNote that trustFor registered.
int verifyAndNote(X509_STORE_CTX* store, void* arg) {
  const int ok = X509_verify_cert(store);
  if (ok <= 0) static_cast<VerifyNote*>(arg)->error = X509_STORE_CTX_get_error(store);
  return ok;
}

// The host's roots plus ca_file, for the API and an https proxy alike.
conn::TlsConfig trustFor(const Options& opts, const std::string& host, VerifyNote& note) {
  std::string pem;
  if (!opts.caFile.empty()) {
    path::FileText file = path::ReadFile(opts.caFile);
    if (!file.opened) throw AttemptError(fmt::Sprintf("ca_file %s: %s", opts.caFile, std::strerror(file.error)));
    if (file.error) throw AttemptError(fmt::Sprintf("ca_file %s: read failed", opts.caFile));
    pem = std::move(file.text);
    // An empty text is also what stands for "no ca_file" in the call below, so without this test
    // an empty file would pass unnoticed and only the host's roots would count.
    if (pem.empty()) throw AttemptError(fmt::Sprintf("ca_file %s: no certificate in the file", opts.caFile));
  }
  err::Result<conn::TlsConfig> tls = conn::HostRootsTlsConfig(host, pem);
  if (tls.err) {
    if (opts.caFile.empty()) throw AttemptError(tls.err.Message());
    throw AttemptError(fmt::Sprintf("ca_file %s: %v", opts.caFile, tls.err));
  }
  // The context keeps the address of note, so note has to outlive every handshake made with it.
  SSL_CTX_set_cert_verify_callback(tls.value.ctx->native_handle(), verifyAndNote, &note);
  return std::move(tls.value);
}

std::string requestText(const Post& post) {
  std::string text;
  text.reserve(post.target.size() + post.hostHeader.size() + post.body.size() + 160);
  text.append("POST ").append(post.target).append(" HTTP/1.1\r\n");
  text.append("Host: ").append(post.hostHeader).append("\r\n");
  text.append("User-Agent: ").append(kAuthUserAgent).append("\r\n");
  text.append("Content-Type: ").append(kAuthContentType).append("\r\n");
  // size() counts bytes, as Content-Length requires, also when the body holds UTF-8 text.
  text.append("Content-Length: ").append(std::to_string(post.body.size())).append("\r\n\r\n");
  text.append(post.body);
  return text;
}

// Hands what arrived to the parser; the parser keeps what it has not used.
void feed(http::response_parser<http::string_body>& parser, std::string& pending) {
  while (!pending.empty() && !parser.is_done()) {
    ErrorCode ec;
    const std::size_t used = parser.put(asio::buffer(pending), ec);
    // Used bytes go even when the parser asks for more. What remains, such as half a header line,
    // is joined with the next piece read.
    pending.erase(0, used);
    if (ec == http::error::need_more) return;
    if (ec) fail("read reply", err::New(err::Kind::kProtocol, ec.message()));
    // No progress and no error: wait for more input rather than offer the same bytes forever.
    if (used == 0) return;
  }
}

// The API's TLS handshake comes with the request's write: it has the
// handshake's limit; the reply has what is left of the attempt.
asio::awaitable<std::string> roundTrip(conn::Conn& c, const Endpoint& api, const Post& post,
                                       conn::Deadline deadline, const VerifyNote& note) {
  c.SetDeadline(std::min(conn::Clock::now() + kAuthHandshakeTimeout, deadline));
  conn::IoResult w = co_await c.Write(requestText(post));
  if (w.err) {
    if (note.error != X509_V_OK) {
      throw AttemptError(fmt::Sprintf("tls handshake with %s: certificate verify failed: %s", api.host,
                                      X509_verify_cert_error_string(note.error)));
    }
    fail("write request", w.err);
  }
  c.SetDeadline(deadline);

  std::array<char, kReadPiece> buf;
  std::string pending;
  bool ended = false;
  for (;;) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(kAuthReplyLimit);
    parser.eager(true);
    // What came after an interim reply belongs to the next one.
    feed(parser, pending);
    while (!parser.is_done()) {
      if (ended) {
        // A reply without a length ends with the stream.
        ErrorCode ec;
        parser.put_eof(ec);
        if (ec) fail("read reply", err::New(err::Kind::kProtocol, ec.message()));
        break;
      }
      conn::IoResult r = co_await c.Read(buf);
      pending.append(buf.data(), r.n);
      feed(parser, pending);
      if (r.err && conn::IsEof(r.err)) {
        ended = true;
      } else if (r.err && !parser.is_done()) {
        fail("read reply", r.err);
      }
    }
    // An interim reply (100 Continue, 102, 103) comes before the final one
    // and has no body: only the final one counts. 101 ends HTTP, so it is
    // final.
    const unsigned status = parser.get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;
    co_return parser.release().body();
  }
}

asio::awaitable<std::string> exchange(const conn::TlsConfig& tls, const Endpoint& api,
                                      const std::string& proxyUrl, const Post& post,
                                      const VerifyNote& note) {
  conn::DialOptions limits;
  limits.connect = kAuthConnectTimeout;
  limits.proxyHandshake = kAuthHandshakeTimeout;
  limits.by = conn::Clock::now() + kAuthTotalTimeout;
  limits.quiet = true;
  err::Result<std::unique_ptr<conn::Conn>> dialed;
  if (proxyUrl.empty()) {
    dialed = co_await conn::Dial(api.Text(), kAuthConnType, tls, limits);
  } else {
    dialed = co_await conn::DialHttpProxy(proxyUrl, api.Text(), kAuthConnType, tls, tls.ctx, limits);
  }
  if (dialed.err) throw AttemptError(dialed.err.Message());
  std::unique_ptr<conn::Conn> c = std::move(dialed.value);
  conn::CloseOnExit closer{*c};
  co_return co_await roundTrip(*c, api, post, limits.by, note);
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

  VerifyNote note;
  const conn::TlsConfig tls = trustFor(opts, api.host, note);
  asio::io_context io;
  std::exception_ptr failure;
  std::string reply;
  // The attempt ends when the exchange does: a TLS close lingers for the
  // peer's end (conn's drain, up to 3 s), and nothing here waits for that.
  // Stopping the context drops the drain with it, which closes the socket;
  // the reply has been read whole by then, or the attempt failed.
  asio::co_spawn(io, exchange(tls, api, config.HttpProxy, request, note),
                 [&](std::exception_ptr e, std::string r) {
                   failure = e;
                   reply = std::move(r);
                   io.stop();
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

// Body and URL are built anew for each attempt, which matters for the URL because its signature
// carries an expiry time.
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
  // The same string goes into the digest and, in clear, at the end of _upt; the two must agree for
  // the signature to be checked against the time sent.
  const std::string expiry = std::to_string((seconds + kAuthSignLifetime).count());
  // Signs only the path argument, not a path prefix that apiUrl may bring along.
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
  json::Writer w(json::LineSeparators::kEscape);
  w.BeginObject();
  w.Key("Authtoken").String(request.Authtoken);
  w.Key("Clienttoken").String(request.Clienttoken);
  w.Key("Token").String(request.Token);
  w.EndObject();
  return w.Take();
}

err::Result<AuthRespon> decodeAuthRespon(std::string_view body) {
  json::Node root;
  if (json::ParseResult r = json::Check(body, root))
    return fmt::Errorf("json: reply is not JSON: %s", json::Explain(r.error));
  AuthRespon reply;
  try {
    decodeValue(root, reply, "");
  } catch (const DecodeError& e) {
    return err::New(e.what());
  }
  return reply;
}

err::Error authRefusal(const AuthRespon& reply) {
  return fmt::Errorf("认证错误 请登录 %s 查看相关信息 : errorCode :%v Msg:%v \n", version::kSiteUrl,
                     reply.errorCode, reply.msg);
}

// No exception leaves the attempt past this point. The text logged and the text returned are the
// same.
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

// Tries without limit until a reply is decoded, and leaves config untouched until one reports
// success. The hooks can stand in for the output, the attempt and the sleep, so the loop can run
// without network or delay.
err::Error AuthRun(Configuration& config, const Options& opts, const AuthHooks& hooks) {
  fmt::Writer& out = hooks.out ? *hooks.out : fmt::Stdout();
  std::chrono::seconds wait = kAuthFirstWait;
  err::Result<AuthRespon> reply;
  for (;;) {
    reply = hooks.attempt ? hooks.attempt(config, opts) : netAuth(config, opts);
    if (!reply.err) break;
    out.Write(fmt::Sprintf("连接认证服务器错误 %d 秒后重试...\n", wait.count()));
    if (hooks.sleep) {
      hooks.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    // Doubled after the sleep, so the message above shows the wait about to happen. The waits run
    // w, 2w, 4w and so on up to kAuthMaxWait.
    wait = std::min(wait * 2, kAuthMaxWait);
  }

  // A refusal is the server's answer, not a failure to reach it, so it is returned at once without
  // another try.
  if (!reply.value.success) return authRefusal(reply.value);
  AuthData& data = reply.value.data;
  config.ServerAddr = std::move(data.ServerAddr);
  config.InspectAddr = std::move(data.InspectAddr);
  config.UserId = data.UserId;
  config.UserLevel = data.UserLevel;
  config.UserExpire = data.UserExpire;
  config.Tunnels = std::move(data.Tunnels);
  config.ServerType = std::move(data.ServerType);
  // The version is handed to a setter of its own instead of config, and only after a successful
  // login.
  SetServerVersion(std::move(data.Version));
  return {};
}

}  // namespace orvex::client::config
