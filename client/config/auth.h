#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "client/config/config.h"
#include "lib/err/error.h"

// The account login: one signed HTTPS POST to the account API before any
// tunnel server is dialed, repeated with growing waits until the service
// answers.
namespace orvex::client::config {

// The login request body; the keys are the field names, in this order.
struct AuthRequest {
  std::string Authtoken;
  std::string Clienttoken;
  std::string Token;
};

// "data" of the login reply.
struct AuthData {
  std::string ServerAddr;
  std::string InspectAddr;
  std::uint32_t UserId = 0;
  std::uint8_t UserLevel = 0;
  std::int32_t UserExpire = 0;
  std::map<std::string, TunnelConfiguration> Tunnels;
  std::string ServerType;
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(AuthData, (),
                      (ServerAddr, InspectAddr, UserId, UserLevel, UserExpire, Tunnels,
                       ServerType, Version))

// The login reply.
struct AuthRespon {
  bool success = false;
  std::int32_t errorCode = 0;
  std::string msg;
  AuthData data;
};
BOOST_DESCRIBE_STRUCT(AuthRespon, (), (success, errorCode, msg, data))

inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr std::string_view kAuthUserAgent = "Velmor Client";
inline constexpr std::string_view kAuthContentType = "application/json; charset=utf-8";
// How long a signed URL stays valid; the service rejects it afterwards.
inline constexpr std::chrono::seconds kAuthSignLifetime{300};
// Limits of one attempt: connecting (name look-up included), each TLS
// handshake, and the whole exchange up to the last byte of the reply.
inline constexpr std::chrono::seconds kAuthConnectTimeout{10};
inline constexpr std::chrono::seconds kAuthHandshakeTimeout{10};
inline constexpr std::chrono::seconds kAuthTotalTimeout{30};
// A reply is a few hundred bytes per tunnel; anything past this is not one.
inline constexpr std::size_t kAuthReplyLimit = 4 * 1024 * 1024;
// Waits between attempts: the first, doubled after each failure up to the last.
inline constexpr std::chrono::seconds kAuthFirstWait{1};
inline constexpr std::chrono::seconds kAuthMaxWait{30};

// The signed URL of an account-API operation: api_url, the path, and
// "?_upt=" with 8 hex digits of MD5("<api_secret>&<expiry>&<path>") taken at
// the service's window, followed by the expiry (now + 5 minutes, decimal
// seconds since the epoch).
std::string getOptUrl(std::string_view path, const Options& opts,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Compact JSON, keys in field order, < > & and U+2028/U+2029 escaped as the
// service's own writer does; bytes that are not UTF-8 become U+FFFD.
std::string encodeAuthRequest(const AuthRequest& request);

// Decodes a reply. Keys of the records match without regard to case, later
// keys overwrite earlier ones, unknown keys are ignored, null and missing
// keys leave zero values. A value of another JSON type, or a number that does
// not fit its field (a fraction, a negative unsigned, past the field's
// width), is an error, as is anything that is not one JSON value.
err::Result<AuthRespon> decodeAuthRespon(std::string_view body);

// The error AuthRun returns for a refused login.
err::Error authRefusal(const AuthRespon& reply);

// One attempt: POSTs the AuthRequest to the signed "/auth" URL through
// config.HttpProxy when it is set (never through the environment's proxy),
// verifying the service's certificate against the host's roots plus
// opts.caFile, and decodes the reply whatever its HTTP status. Every failure
// is logged as "认证服务器错误:<what>" and returned as "internal error: <what>".
err::Result<AuthRespon> netAuth(const Configuration& config, const Options& opts);

// What AuthRun uses from outside; each unset member has the real default.
struct AuthHooks {
  // One attempt; unset: netAuth.
  std::function<err::Result<AuthRespon>(const Configuration&, const Options&)> attempt;
  // Blocks for the wait between attempts; unset: sleeps on this thread.
  std::function<void(std::chrono::seconds)> sleep;
  // Where the retry lines go; unset: standard output.
  fmt::Writer* out = nullptr;
};

// Logs in, retrying after 1, 2, 4, 8, 16 and then every 30 seconds until an
// attempt gets a reply. An accepted login fills config and the server
// version; a refusal comes back as authRefusal's error.
err::Error AuthRun(Configuration& config, const Options& opts, const AuthHooks& hooks = {});

}  // namespace orvex::client::config
