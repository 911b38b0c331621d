#include "proto/dump.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "lib/fmt/fmt.h"
#include "lib/idna/idna.h"
#include "lib/text/ascii.h"
#include "lib/text/host_port.h"
#include "lib/text/percent.h"

namespace orvex::proto {

namespace {

namespace http = boost::beast::http;

// The writer's chunk size: bodies are held whole, so this only sets where
// the chunk lines fall.
constexpr std::size_t kChunkSize = 32 * 1024;

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

bool isCtl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A field value may hold any byte but the controls; a tab is white space.
// Refusing CR and LF keeps a value from starting a line of its own.
bool validFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return isCtl(u) && u != '\t';
  });
}

// Whether a comma-separated field value lists `token`, in any case.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = text::Trim(value.substr(0, comma));
    if (text::EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool anyHasToken(const DumpRequest& req, http::field name, std::string_view token) {
  auto [b, e] = req.equal_range(name);
  for (auto it = b; it != e; ++it) {
    if (hasToken(it->value(), token)) return true;
  }
  return false;
}

std::string_view firstValue(const DumpRequest& req, http::field name) {
  auto it = req.find(name);
  return it == req.end() ? std::string_view() : std::string_view(it->value());
}

// --- request target ---

struct splitTarget {
  std::string_view authority;  // of an absolute-form target; may be empty
  std::string_view path;
  std::string_view query;
  bool asterisk = false;
};

// "scheme://" at the front: an absolute-form target.
std::size_t schemeEnd(std::string_view t) {
  if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0]))) return 0;
  std::size_t i = 1;
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' ||
                          t[i] == '-' || t[i] == '.')) {
    ++i;
  }
  return t.substr(i, 3) == "://" ? i + 3 : 0;
}

splitTarget parseTarget(std::string_view t) {
  splitTarget out;
  if (t == "*") {
    out.asterisk = true;
    return out;
  }
  std::string_view rest;
  if (!t.empty() && t[0] == '/') {
    rest = t;
  } else if (std::size_t s = schemeEnd(t); s != 0) {
    rest = t.substr(s);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);  // user information never reaches Host
    }
    out.authority = authority;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // Anything else (an authority-form target) has no path.
  std::size_t q = rest.find('?');
  out.path = rest.substr(0, q);
  if (q != std::string_view::npos) out.query = rest.substr(q + 1);
  return out;
}

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Characters a path keeps when it is escaped afresh.
bool keptByEscape(unsigned char c) {
  return isUnreserved(c) || std::string_view("$&+,/:;=@").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

// A received path is written as it came when its escaping is valid: only
// path characters and %XX sequences.
bool validEncodedPath(std::string_view p) {
  return std::all_of(p.begin(), p.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return keptByEscape(c) || c == '%' ||
           std::string_view("!'()*[]").find(ch) != std::string_view::npos;
  });
}

err::Result<std::string> escapedPath(std::string_view raw) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      decoded += raw[i];
      continue;
    }
    if (i + 2 >= raw.size() || text::HexValue(raw[i + 1]) < 0 || text::HexValue(raw[i + 2]) < 0) {
      return fmt::Errorf("invalid URL escape %q", raw.substr(i, 3));
    }
    decoded += static_cast<char>(text::HexValue(raw[i + 1]) * 16 + text::HexValue(raw[i + 2]));
    i += 2;
  }
  if (validEncodedPath(raw)) return std::string(raw);
  return text::PercentEncode(decoded, keptByEscape);
}

err::Result<std::string> requestTarget(const splitTarget& t) {
  if (t.asterisk) return std::string("*");
  auto path = escapedPath(t.path);
  if (!path) return path.err;
  std::string out = path.value.empty() ? std::string("/") : std::move(path.value);
  if (!t.query.empty()) {
    out += '?';
    out += t.query;
  }
  // The query goes out as received; it must not break the request line.
  if (std::any_of(out.begin(), out.end(), [](char c) {
        return isCtl(static_cast<unsigned char>(c)) || c == ' ';
      })) {
    return err::New("http: invalid character in request target");
  }
  return out;
}

// --- host ---

// The ASCII (IDNA) form of a host name; nullopt when it has none. An ASCII
// name is written as it came, without the checks of the lookup.
std::optional<std::string> idnaAscii(std::string_view name) {
  if (std::all_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(name);
  }
  return idna::ToAscii(name);
}

// The Host line's value: cut at the first space or "/", the name in its
// ASCII form (a name that has none is written as it came) and any IPv6 zone
// removed, since a zone means nothing to the peer.
std::string cleanHost(std::string_view in) {
  in = in.substr(0, in.find_first_of(" /"));
  std::string host;
  if (text::HostPort hp = text::SplitHostPort(in)) {
    auto ascii = idnaAscii(hp.host);
    if (!ascii) {
      host = in;
    } else {
      host = ascii->find(':') != std::string::npos ? "[" + *ascii + "]" : *ascii;
      host += ':';
      host += hp.port;
    }
  } else {
    host = idnaAscii(in).value_or(std::string(in));
  }
  if (host.empty() || host[0] != '[') return host;
  std::size_t close = host.rfind(']');
  if (close == std::string::npos) return host;
  std::size_t zone = host.rfind('%', close);
  if (zone == std::string::npos) return host;
  return host.erase(zone, close - zone);
}

// --- body framing ---

enum class framing { none, length, chunked };

bool usuallyLacksBody(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "DELETE", "OPTIONS", "PROPFIND", "SEARCH"}) {
    if (method == m) return true;
  }
  return false;
}

// Transfer-Encoding as received: chunked, or none at all. Any other coding
// would leave the body undecodable once the framing is rewritten.
err::Result<bool> receivedChunked(const DumpRequest& req) {
  auto [b, e] = req.equal_range(http::field::transfer_encoding);
  if (b == e) return false;
  int codings = 0;
  for (auto it = b; it != e; ++it) {
    std::string_view v = it->value();
    while (true) {
      std::size_t comma = v.find(',');
      std::string_view item = text::Trim(v.substr(0, comma));
      if (!item.empty()) {
        if (!text::EqualFold(item, "chunked") || ++codings > 1) {
          return fmt::Errorf("http: unsupported transfer encoding %q",
                             std::string_view(b->value()));
        }
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (codings == 0) {
    return fmt::Errorf("http: unsupported transfer encoding %q", std::string_view(b->value()));
  }
  return true;
}

// The declared Content-Length, 0 when there is none.
err::Result<std::uint64_t> declaredLength(const DumpRequest& req) {
  auto [b, e] = req.equal_range(http::field::content_length);
  if (b == e) return std::uint64_t{0};
  std::string_view first = text::Trim(b->value());
  std::uint64_t n = 0;
  bool ok = !first.empty();
  for (char c : first) {
    if (c < '0' || c > '9' || n > (UINT64_MAX >> 1) / 10) {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  for (auto it = b; ok && it != e; ++it) ok = text::Trim(it->value()) == first;
  if (!ok) return fmt::Errorf("http: invalid Content-Length %q", std::string_view(b->value()));
  return n;
}

}  // namespace

err::Result<std::string> DumpRequestOut(const DumpRequest& req, bool body) {
  std::string_view method = req.method_string();
  if (method.empty()) method = "GET";
  if (!isToken(method)) return fmt::Errorf("http: invalid method %q", method);

  for (const auto& f : req) {
    std::string_view name = f.name_string();
    if (!isToken(name)) return fmt::Errorf("http: invalid header field name %q", name);
    // The value is left out of the text: it may be a credential.
    if (!validFieldValue(f.value())) {
      return fmt::Errorf("http: invalid header field value for %q", name);
    }
  }

  splitTarget target = parseTarget(req.target());
  std::string_view rawHost = target.authority;
  if (rawHost.empty()) rawHost = firstValue(req, http::field::host);
  if (rawHost.empty()) return err::New("http: no Host in request URL");
  std::string host = cleanHost(rawHost);
  if (std::any_of(host.begin(), host.end(),
                  [](char c) { return isCtl(static_cast<unsigned char>(c)); })) {
    return err::New("http: invalid Host header");
  }
  auto requestUri = requestTarget(target);
  if (!requestUri) return requestUri.err;

  auto chunkedIn = receivedChunked(req);
  if (!chunkedIn) return chunkedIn.err;
  auto declared = declaredLength(req);
  if (!declared) return declared.err;

  const unsigned major = req.version() / 10, minor = req.version() % 10;
  const bool atLeast11 = major > 1 || (major == 1 && minor >= 1);

  // An HTTP/1.1 request closes only on "close", and that field is not sent
  // again; an HTTP/1.0 one closes unless it asks to keep the connection and
  // its Connection field is sent as it came.
  bool wantsClose = anyHasToken(req, http::field::connection, "close");
  bool dropConnection = false;
  if (major < 1) {
    wantsClose = true;
  } else if (major == 1 && minor == 0) {
    wantsClose = wantsClose || !anyHasToken(req, http::field::connection, "keep-alive");
  } else {
    dropConnection = wantsClose;
  }
  // No second "Connection: close" when the field written below says it.
  bool closeLine = wantsClose && (dropConnection ||
                                  !hasToken(firstValue(req, http::field::connection), "close"));

  framing frame = framing::none;
  std::uint64_t length = 0;
  const std::string& data = req.body();
  if (chunkedIn.value) {
    frame = framing::chunked;
  } else if (declared.value > 0) {
    frame = framing::length;
    length = declared.value;
  } else if (!data.empty()) {
    // A body with no framing of its own (never so after parsing).
    frame = atLeast11 ? framing::chunked : framing::length;
    length = data.size();
  } else if (atLeast11 && !usuallyLacksBody(method)) {
    // An empty body of unknown length goes out as a chunked body with no
    // data, except for the methods whose bodies servers do not expect.
    frame = framing::chunked;
  }
  if (body && frame == framing::length && length != data.size()) {
    return fmt::Errorf("http: ContentLength=%d with Body length %d", length,
                       static_cast<std::uint64_t>(data.size()));
  }

  std::string out;
  out.reserve(256 + (body ? data.size() + data.size() / kChunkSize * 8 + 16 : 0));
  out.append(method).append(" ").append(requestUri.value).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(host).append("\r\n");

  if (req.find(http::field::user_agent) == req.end()) {
    out.append("User-Agent: ").append(kDefaultUserAgent).append("\r\n");
  } else if (std::string_view ua = text::Trim(firstValue(req, http::field::user_agent)); !ua.empty()) {
    out.append("User-Agent: ").append(ua).append("\r\n");
  }
  if (closeLine) out.append("Connection: close\r\n");
  if (frame == framing::length) {
    out.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  } else if (frame == framing::chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  }

  std::vector<std::pair<std::string_view, std::string_view>> fields;
  for (const auto& f : req) {
    switch (f.name()) {
      case http::field::host:
      case http::field::user_agent:
      case http::field::content_length:
      case http::field::transfer_encoding:
      case http::field::trailer:
        continue;
      case http::field::connection:
        if (dropConnection) continue;
        break;
      default:
        break;
    }
    fields.emplace_back(f.name_string(), f.value());
  }
  // Byte order of the names; values of one name stay in received order.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : fields) {
    out.append(name).append(": ").append(text::Trim(value)).append("\r\n");
  }

  if (firstValue(req, http::field::accept_encoding).empty() &&
      firstValue(req, http::field::range).empty() && method != "HEAD") {
    out.append("Accept-Encoding: gzip\r\n");
  }
  out.append("\r\n");

  if (!body) return out;
  if (frame == framing::length) {
    out.append(data);
  } else if (frame == framing::chunked) {
    for (std::size_t off = 0; off < data.size(); off += kChunkSize) {
      std::size_t n = std::min(kChunkSize, data.size() - off);
      out.append(fmt::Sprintf("%x", static_cast<std::uint64_t>(n))).append("\r\n");
      out.append(data, off, n).append("\r\n");
    }
    out.append("0\r\n\r\n");
  }
  return out;
}

}  // namespace orvex::proto
