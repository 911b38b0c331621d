#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "lib/err/error.h"
#include "lib/fmt/writer.h"
#include "lib/ini/ini.h"
#include "log/logger.h"
#include "version/service.h"

namespace orvex::client::config {

// The raw settings from the options file and the command line.
struct Options {
  std::string logto = "none";
  std::string loglevel = "DEBUG";
  std::string authtoken;
  std::string clienttoken;
  std::string command;  // set by ParseArgs; not read afterwards
  std::string httpProxy;
  std::vector<std::string> args;  // set by ParseArgs; not read afterwards
  // Account API settings; config.ini can override each.
  std::string apiUrl{version::kApiUrl};
  std::string caFile;  // PEM trust roots; empty: none. Made absolute against the file's directory.
  std::string apiKey{version::kApiKey};
  std::string apiSecret{version::kApiSecret};
  // inspect_addr: where the inspector listens instead of where the login
  // reply says ("disabled" turns it off); empty: the reply's.
  std::string inspectAddr;
  // log_max_size and log_keep; unset, a log file is never rotated while
  // running and every old one is kept.
  log::FileLimits logLimits;
};

// One tunnel of the account, as the login reply gives it.
struct TunnelConfiguration {
  std::string Subdomain;
  std::string Hostname;
  std::map<std::string, std::string> Protocols;  // protocol name -> local host:port
  std::string HttpAuth;
  std::uint16_t RemotePort = 0;
  std::uint32_t TunnelId = 0;
  bool Https = false;

  friend bool operator==(const TunnelConfiguration&, const TunnelConfiguration&) = default;
};
BOOST_DESCRIBE_STRUCT(TunnelConfiguration, (),
                      (Subdomain, Hostname, Protocols, HttpAuth, RemotePort, TunnelId, Https))

// The run-time configuration: built once at start-up, read-only afterwards.
struct Configuration {
  std::string HttpProxy;
  std::string ServerAddr;
  std::string InspectAddr;
  bool TrustHostRootCerts = false;
  std::string AuthToken;
  std::string ClientToken;
  // A tunnel that the reply gives as null arrives here with no protocols.
  std::map<std::string, TunnelConfiguration> Tunnels;
  std::string LogTo;
  std::string Path;
  std::uint32_t UserId = 0;
  std::uint8_t UserLevel = 0;
  std::int32_t UserExpire = 0;
  std::string ServerType;

  friend bool operator==(const Configuration&, const Configuration&) = default;
};
BOOST_DESCRIBE_STRUCT(Configuration, (),
                      (HttpProxy, ServerAddr, InspectAddr, TrustHostRootCerts, AuthToken,
                       ClientToken, Tunnels, LogTo, Path, UserId, UserLevel, UserExpire,
                       ServerType))

inline constexpr std::string_view kOptionsFile = "config.ini";
inline constexpr std::string_view kOptionsSection = "default";
inline constexpr std::string_view kDefaultInspectAddr = "127.0.0.1:4040";
inline constexpr std::string_view kInspectDisabled = "disabled";
// config.ini holds a handful of keys; a larger file is not read at all, so
// that a wrong file cannot take the memory of a small router.
inline constexpr std::size_t kMaxOptionsFileBytes = 1024 * 1024;
// A PEM bundle of every public root is about 200 KiB.
inline constexpr std::size_t kMaxCaFileBytes = 4 * 1024 * 1024;

// The directory the options file is looked for in: the directory part of
// the invocation name, made absolute against cwd and cleaned. Empty when it
// cannot be made absolute (a relative name and no cwd).
std::string getPath(std::string_view invocationName, std::string_view cwd);
// The same against the process's working directory.
std::string getPath(std::string_view invocationName);

// Fills Options from an already parsed options file and the environment:
// the keys of section "default" (with the DEFAULT fallback), then the
// environment's http_proxy when the file gives none, then the proxy check.
// dir is where the file lay; a relative ca_file is taken from there.
err::Result<Options> optsFromFile(const ini::File& file, std::string_view dir,
                                  const ini::Getenv& getenv);
// Reads dir/config.ini (or config.ini when dir is empty). A file that is
// missing or cannot be used (unreadable, over kMaxOptionsFileBytes, a line
// that cannot be parsed) is ignored as a whole: the defaults come back and
// the environment is not consulted. For a file that exists but cannot be
// used, *ignored (when given) gets one line naming the file and the reason.
// Errors only for a bad setting.
err::Result<Options> loadOptsFromFile(std::string_view dir, const ini::Getenv& getenv,
                                      std::string* ignored = nullptr);

// log_max_size: a number of bytes, or with K, M or G (binary multiples).
err::Result<std::uint64_t> parseLogSize(std::string_view text);
// log_keep: 0 to 999.
err::Result<int> parseLogKeep(std::string_view text);

// Reads and checks a PEM file of trust roots: it must be readable, at most
// kMaxCaFileBytes, and hold at least one certificate, every one of which
// parses. The error is "ca_file <path>: <reason>".
err::Error CheckCaFile(const std::string& path);

// Checks an HTTP(S) proxy URL; returns it with its scheme in lower case.
err::Result<std::string> checkProxyUrl(std::string_view url);
// The URL with any password replaced by "xxxxx", for messages. It errs
// toward hiding: everything between the first ':' of the authority and the
// last '@' goes.
std::string RedactUrl(std::string_view url);

// Brings an address into host:port form: a bare port gets ":" in front, an
// empty host becomes 127.0.0.1, and an IPv6 host keeps its brackets.
err::Result<std::string> normalizeAddress(std::string_view addr, std::string_view label);
// Accepts "tcp", "udp", "http", "https" and "http+https".
err::Error validateProtocol(std::string_view protocol, std::string_view label);
// Completes and checks the configuration after the login: default and
// normalised addresses, every tunnel's protocols, the log target.
err::Error loadConfiguration(Configuration& config, const Options& opts);

// What start-up needs from the process and from the steps that live elsewhere.
struct Startup {
  std::vector<std::string> argv;  // as the process received it, program name first
  std::optional<std::string> cwd;  // unset: the process's working directory
  ini::Getenv getenv = ini::ProcessEnv;
  fmt::Writer* out = nullptr;     // unset: standard output
  fmt::Writer* errOut = nullptr;  // unset: standard error
  // Sets up logging from logto and loglevel.
  std::function<err::Error(const Options&)> setUpLog;
  // Logs in to the account API; fills the configuration on success.
  std::function<err::Error(Configuration&, const Options&)> login;
  // Where the finished configuration goes; unset: SetGlobal.
  std::function<void(const Configuration&)> publish;
};

// The end of start-up's configuration steps.
struct Loaded {
  std::optional<int> exitStatus;  // help, version or a flag error: end now with this status
  err::Error err;                 // print on standard output, end with status 1
  Configuration config;
};

// Options file (with a line on errOut when it exists but cannot be used),
// command line, the ca_file check, log set-up, login, completion and
// checks, then the configuration is published. setUpLog and login must be
// set.
Loaded LoadsConfiguration(const Startup& startup);

}  // namespace orvex::client::config
