#include "client/config/config.h"

#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "client/config/cli.h"
#include "client/config/global.h"
#include "lib/fmt/fmt.h"
#include "lib/path/file.h"
#include "lib/path/path.h"
#include "lib/text/host_port.h"

namespace orvex::client::config {

namespace urls = boost::urls;

namespace {

std::string dirOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the part to be cleaned, so "/velmor" passes on "/" and not an empty string.
  return orvex::path::CleanPath(path.substr(0, slash + 1));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  // Adding "/" to an empty dir would turn the relative name into one at the file system root.
  if (dir.empty()) return std::string(name);
  return orvex::path::CleanPath(std::string(dir) + "/" + std::string(name));
}

std::string currentDir() {
  std::string buf(4096, '\0');
  for (;;) {
    // Going through c_str() ends the result at the first NUL and so drops the unused rest of the
    // buffer.
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.c_str();
    // ERANGE means the buffer is too small, and is the one error worth another try. Sizes double
    // from 4096; a 1 MiB buffer is not yet over the bound, so the last try is made with 2 MiB.
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerScheme(std::string_view url, std::size_t schemeLen) {
  std::string out(url);
  for (std::size_t i = 0; i < schemeLen && i < out.size(); ++i) out[i] = lower(out[i]);
  return out;
}

err::Error checkApiUrl(const std::string& url) {
  auto r = urls::parse_absolute_uri(url);
  if (!r || lowerScheme(r->scheme(), r->scheme().size()) != "https" || r->host().empty()) {
    return fmt::Errorf("api_url must be an https:// URL, got %q", RedactUrl(url));
  }
  return {};
}

bool isDecimalInteger(std::string_view s) {
  // One leading sign is allowed, but a digit must follow: "+80" is accepted, "+" is not.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A whole file of at most limit bytes.
struct boundedFile {
  bool missing = false;  // no file under the path
  std::string problem;   // why it cannot be read; empty when it was
  std::string text;
};

std::string mib(std::size_t bytes) {
  // 4194304 gives "4 MiB", while 1500, not a whole multiple, gives "1500 bytes".
  return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MiB"
                                    : std::to_string(bytes) + " bytes";
}

boundedFile readBounded(const std::string& path, std::size_t limit) {
  path::FileText file = path::ReadFile(path, limit);
  boundedFile f;
  if (file.error) {
    // ENOENT counts as a missing file only if the file was never opened; an error after opening is
    // a read problem to be reported.
    f.missing = !file.opened && file.error == ENOENT;
    f.problem = std::strerror(file.error);
  } else if (file.tooLarge) {
    f.problem = file.size >= 0 ? fmt::Sprintf("larger than %s (%d bytes)", mib(limit), file.size)
                               : "larger than " + mib(limit);
  } else {
    f.text = std::move(file.text);
  }
  return f;
}

// A reason fit for one line on a terminal: control bytes shown as '?', and
// cut short (an unparsable line may be 64 KiB long).
std::string oneLine(std::string_view text) {
  constexpr std::size_t kMax = 160;
  std::string out;
  for (char c : text.substr(0, kMax)) {
    // Where char is signed, bytes of UTF-8 sequences are negative and would compare below 0x20, so
    // without the cast they would all become '?'.
    auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7f ? '?' : c;
  }
  if (text.size() > kMax) {
    // Not in the middle of a UTF-8 sequence.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    out += "...";
  }
  return out;
}

std::string sslReason() {
  // Takes the oldest queued error and then empties the queue, so that leftovers are not blamed on
  // a later OpenSSL call. The reason is looked up from the code alone and may be null.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : "unknown error";
}

}  // namespace

std::string getPath(std::string_view invocationName, std::string_view cwd) {
  // A bare "velmor" has the directory ".", so with cwd "/srv" the path to clean is "/srv/.": the
  // working directory counts, not the place where a PATH search found the program.
  std::string dir = dirOf(invocationName);
  if (dir.starts_with('/')) return dir;
  if (cwd.empty()) return {};
  return orvex::path::CleanPath(std::string(cwd) + "/" + dir);
}

std::string getPath(std::string_view invocationName) {
  return getPath(invocationName, currentDir());
}

std::string RedactUrl(std::string_view url) {
  std::size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t begin = url.find("//");
  // Skips the "//" so that the scheme's colon is not taken for the one before the password. Text
  // without "//" ahead of the '@' is searched from its start.
  begin = begin != std::string_view::npos && begin < at ? begin + 2 : 0;
  std::size_t colon = url.find(':', begin);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

err::Result<std::string> checkProxyUrl(std::string_view url) {
  auto r = urls::parse_uri_reference(url);
  if (!r) return fmt::Errorf("parse %q: not a valid URL", RedactUrl(url));
  // Schemes are case-insensitive; consumers get the lower-case form.
  std::string lowered = lowerScheme(url, r->scheme().size());
  // Lowering keeps the length, so the parsed scheme's size still fits. A reference without a
  // scheme gives an empty view here and is refused below.
  std::string_view scheme = std::string_view(lowered).substr(0, r->scheme().size());
  if (scheme != "http" && scheme != "https") {
    return fmt::Errorf("代理服务器http_proxy只能是http://或者https://开头. 您设置的是 http_proxy=%v",
                       RedactUrl(lowered));
  }
  return lowered;
}

err::Result<Options> optsFromFile(const ini::File& file, std::string_view dir,
                                  const ini::Getenv& getenv) {
  Options opts;
  const std::string section(kOptionsSection);
  auto take = [&](const char* key, std::string& field) {
    err::Result<std::string> v = file.Get(section, key, getenv);
    if (v && !v.value.empty()) field = std::move(v.value);
  };
  take("authtoken", opts.authtoken);
  take("clienttoken", opts.clienttoken);
  take("logto", opts.logto);
  take("loglevel", opts.loglevel);
  take("http_proxy", opts.httpProxy);
  take("api_url", opts.apiUrl);
  take("ca_file", opts.caFile);
  take("api_key", opts.apiKey);
  take("api_secret", opts.apiSecret);
  take("inspect_addr", opts.inspectAddr);
  std::string logMaxSize, logKeep;
  take("log_max_size", logMaxSize);
  take("log_keep", logKeep);

  if (opts.httpProxy.empty() && getenv) opts.httpProxy = getenv("http_proxy");
  if (!opts.httpProxy.empty()) {
    err::Result<std::string> proxy = checkProxyUrl(opts.httpProxy);
    if (!proxy) return proxy.err;
    opts.httpProxy = std::move(proxy.value);
  }
  if (err::Error e = checkApiUrl(opts.apiUrl)) return e;
  if (!logMaxSize.empty()) {
    err::Result<std::uint64_t> size = parseLogSize(logMaxSize);
    if (!size) return size.err;
    opts.logLimits.maxSize = size.value;
  }
  if (!logKeep.empty()) {
    err::Result<int> keep = parseLogKeep(logKeep);
    if (!keep) return keep.err;
    opts.logLimits.keep = keep.value;
  }
  // A relative ca_file means a file beside config.ini, wherever we run from.
  // (loadOptsFromFile passes the directory config.ini really lies in.)
  if (!opts.caFile.empty() && !opts.caFile.starts_with('/') && !dir.empty()) {
    opts.caFile = joinPath(dir, opts.caFile);
  }
  return opts;
}

err::Result<Options> loadOptsFromFile(std::string_view dir, const ini::Getenv& getenv, std::string* ignored) {
  const std::string path = joinPath(dir, kOptionsFile);
  boundedFile raw = readBounded(path, kMaxOptionsFileBytes);
  std::string problem = raw.problem;
  err::Result<ini::File> file;
  if (problem.empty()) {
    file = ini::File::Parse(raw.text);
    if (!file) {
      problem = oneLine(file.err.Message());
      // Editors on some systems add one; it is invisible in the line above.
      if (raw.text.starts_with("\xEF\xBB\xBF")) problem += " (the file starts with a byte-order mark)";
    }
  }
  if (problem.empty()) {
    // Beside the file itself, links followed: the program's config.ini is
    // a link to /etc/velmor/config.ini on a router, and ca.pem lies there.
    std::string fileDir(dir);
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      fileDir = dirOf(real);
      std::free(real);
    }
    return optsFromFile(file.value, fileDir, getenv);
  }
  if (ignored && !raw.missing) *ignored = fmt::Sprintf("Ignoring options file %s: %s", path, problem);
  return Options{};
}

err::Result<std::uint64_t> parseLogSize(std::string_view text) {
  auto bad = [&] {
    return fmt::Errorf("log_max_size %q: not a size (a number of bytes, or with K, M or G, as in 512K)", text);
  };
  std::string_view digits = text;
  std::uint64_t unit = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'k': case 'K': unit = 1024; break;
      case 'm': case 'M': unit = 1024 * 1024; break;
      case 'g': case 'G': unit = 1024 * 1024 * 1024; break;
      default: break;
    }
    if (unit != 1) digits.remove_suffix(1);
  }
  // At most 12 digits keep n below 10^12, so the sum cannot overflow 64 bits.
  if (digits.empty() || digits.size() > 12) return bad();
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n == 0) return fmt::Errorf("log_max_size %q: must be more than 0 (leave it empty for no limit)", text);
  // Dividing the bound instead of multiplying n avoids overflow. The limit is 2^50 bytes, so with
  // G the largest n is 1048576. "512K" passes and returns 524288.
  if (n > (std::uint64_t(1) << 50) / unit) return bad();
  return n * unit;
}

err::Result<int> parseLogKeep(std::string_view text) {
  auto bad = [&] { return fmt::Errorf("log_keep %q: not a number from 0 to 999", text); };
  // The length is checked first, so at most three digits are ever summed.
  if (text.empty() || text.size() > 3) return bad();
  // Leading zeros are fine: "007" gives 7. Unlike the log size, 0 is a valid result.
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + (c - '0');
  }
  return n;
}

err::Error CheckCaFile(const std::string& path) {
  boundedFile raw = readBounded(path, kMaxCaFileBytes);
  if (!raw.problem.empty()) return fmt::Errorf("ca_file %s: %s", path, raw.problem);
  // The BIO reads raw.text in place without copying it, so raw must outlive it; being declared
  // earlier, raw is destroyed later. The cast to int fits because the read was limited to 4 MiB.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(raw.text.data(), static_cast<int>(raw.text.size())),
                                                BIO_free);
  if (!bio) return fmt::Errorf("ca_file %s: out of memory", path);
  // A stale error in this thread's queue could be mistaken for the outcome of the reads below.
  ERR_clear_error();
  // Every CERTIFICATE block is read, as the connections that use the file
  // read it; other blocks are skipped.
  for (int count = 0;; ++count) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert) {
      X509_free(cert);
      // Still runs ++count, so count is the number of certificates read so far.
      continue;
    }
    unsigned long code = ERR_peek_last_error();
    // The PEM reader reports the end of the input as "no start line", which is success once a
    // certificate has been read. Any other error concerns a block that was found but could not be
    // read, and it rejects the whole file even after good certificates.
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      if (count == 0) return fmt::Errorf("ca_file %s: no certificate in the file", path);
      return {};
    }
    return fmt::Errorf("ca_file %s: bad certificate: %s", path, sslReason());
  }
}

err::Result<std::string> normalizeAddress(std::string_view addr, std::string_view label) {
  std::string written(addr);
  if (isDecimalInteger(written)) written.insert(0, ":");
  text::HostPort hp = text::SplitHostPort(written);
  if (!hp) {
    return fmt::Errorf("Invalid address %s '%s': %s", label, written, text::HostPortProblemText(hp.problem));
  }
  std::string host(hp.host.empty() ? std::string_view("127.0.0.1") : hp.host);
  std::string port(hp.port);
  // An IPv6 literal gets its brackets back, or the address could not be dialed.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

err::Error validateProtocol(std::string_view protocol, std::string_view label) {
  for (std::string_view ok : {"tcp", "udp", "http", "https", "http+https"}) {
    // The match is exact, so "HTTP" is refused.
    if (protocol == ok) return {};
  }
  return fmt::Errorf("Invalid protocol for %s: %s", label, protocol);
}

err::Error loadConfiguration(Configuration& config, const Options& opts) {
  if (config.ServerAddr.empty()) {
    config.ServerAddr = std::string(version::kDefaultServerHost) + ":443";
  }
  if (config.InspectAddr.empty()) config.InspectAddr = kDefaultInspectAddr;
  // The word "disabled" has no colon and would fail normalisation as an address without a port.
  if (config.InspectAddr != kInspectDisabled) {
    err::Result<std::string> addr = normalizeAddress(config.InspectAddr, "inspect_addr");
    if (!addr) return addr.err;
    config.InspectAddr = std::move(addr.value);
  }
  err::Result<std::string> server = normalizeAddress(config.ServerAddr, "server_addr");
  if (!server) return server.err;
  config.ServerAddr = std::move(server.value);

  for (auto& [name, tunnel] : config.Tunnels) {
    // A tunnel that the login reply gave as null ends up here and stops start-up.
    if (tunnel.Protocols.empty()) {
      return fmt::Errorf("Tunnel %s does not specify any protocols to tunnel.", name);
    }
    // addr refers into the map, so the normalised form replaces the original in place. An error
    // return leaves the entries handled so far already rewritten.
    for (auto& [protocol, addr] : tunnel.Protocols) {
      std::string label = fmt::Sprintf("for tunnel %s[%s]", name, protocol);
      err::Result<std::string> normal = normalizeAddress(addr, label);
      if (!normal) return normal.err;
      addr = std::move(normal.value);
      if (err::Error e = validateProtocol(protocol, label)) return e;
    }
  }
  config.LogTo = opts.logto;
  return {};
}

Loaded LoadsConfiguration(const Startup& startup) {
  if (!startup.setUpLog || !startup.login) {
    throw std::invalid_argument("LoadsConfiguration: setUpLog and login must be set");
  }
  fmt::Writer& out = startup.out ? *startup.out : fmt::Stdout();
  fmt::Writer& errOut = startup.errOut ? *startup.errOut : fmt::Stderr();
  const std::string invocationName = startup.argv.empty() ? std::string() : startup.argv.front();
  const std::string dir =
      startup.cwd ? getPath(invocationName, *startup.cwd) : getPath(invocationName);

  Loaded loaded;
  std::string ignored;
  err::Result<Options> opts = loadOptsFromFile(dir, startup.getenv, &ignored);
  // Said at once: without it a token in a broken file silently does not apply.
  if (!ignored.empty()) errOut.Write(ignored + '\n');
  if (!opts) return loaded.err = opts.err, loaded;

  ArgsResult args = ParseArgs(opts.value, startup.argv, out, errOut);
  if (args.exitStatus) return loaded.exitStatus = args.exitStatus, loaded;
  if (args.err) return loaded.err = args.err, loaded;

  // Checked once, before the login: roots that cannot be loaded mean the
  // program does not start, rather than a login retried for ever.
  if (!opts.value.caFile.empty()) {
    if (err::Error e = CheckCaFile(opts.value.caFile)) return loaded.err = e, loaded;
  }

  if (err::Error e = startup.setUpLog(opts.value)) return loaded.err = e, loaded;

  Configuration config;
  config.AuthToken = opts.value.authtoken;
  config.ClientToken = opts.value.clienttoken;
  config.HttpProxy = opts.value.httpProxy;
  if (err::Error e = startup.login(config, opts.value)) return loaded.err = e, loaded;
  // The router's owner knows which of its addresses the inspector may use.
  if (!opts.value.inspectAddr.empty()) config.InspectAddr = opts.value.inspectAddr;
  if (err::Error e = loadConfiguration(config, opts.value)) return loaded.err = e, loaded;

  if (startup.publish) {
    startup.publish(config);
  } else {
    SetGlobal(config);
  }
  loaded.config = std::move(config);
  return loaded;
}

}  // namespace orvex::client::config
