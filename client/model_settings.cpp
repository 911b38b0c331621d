/*
 * Turns text from the environment into overrides on a ModelSettings that already holds its
 * defaults. LoadTestSettings first sets the three data path limits from their own variables, then
 * passes the general text to ApplyTestSettings, which splits it into pairs and has parseDuration
 * read each time. Values are written straight into the caller's struct as they are parsed, so a
 * failure part-way leaves the earlier ones in place.
 */
#include "client/model_settings.h"

#include <cstdlib>
#include <map>
#include <string>

#include "lib/fmt/float.h"
#include "lib/fmt/fmt.h"

namespace orvex::client {

namespace {

// "250ms", "2s" or "1.5s".
err::Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  std::chrono::nanoseconds unit;
  std::string_view number;
  // "ms" must be tried before "s": "250ms" ends with both, and the other order would leave "250m"
  // as the number.
  if (text.ends_with("ms")) {
    unit = std::chrono::milliseconds(1);
    number = text.substr(0, text.size() - 2);
  } else if (text.ends_with("s")) {
    unit = std::chrono::seconds(1);
    number = text.substr(0, text.size() - 1);
  } else {
    return fmt::Errorf("duration %q needs a unit, ms or s", text);
  }
  // A plain decimal only: "nan" would pass both bounds below.
  std::optional<double> value = fmt::ParseDouble(number);
  // The cap is on the number before the unit, so "3600s" passes while "5000ms" is refused.
  if (!value || !(*value > 0 && *value <= 3600)) return fmt::Errorf("bad duration %q", text);
  // For "1.5s" this is 1.5 * 1000000000, or 1500000000 ns; a fraction of a nanosecond is cut off.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(*value * static_cast<double>(unit.count())));
}

}  // namespace

err::Result<std::string> LoadTestSettings(const ini::Getenv& getenv, ModelSettings& s) {
  const std::pair<const char*, std::chrono::nanoseconds*> limits[] = {
      {"VELMOR_TEST_JOIN_IDLE_MS", &s.timings.joinIdle},
      {"VELMOR_TEST_UDP_IDLE_MS", &s.timings.udpReplyIdle},
      {"VELMOR_TEST_TEE_TIMEOUT_MS", &s.timings.teeTimeout},
  };
  for (const auto& [name, limit] : limits) {
    std::string v = getenv(name);
    char* end = nullptr;
    long long ms = std::strtoll(v.c_str(), &end, 10);
    // The three conditions refuse an empty or unset variable, trailing text as in "12x", and zero
    // or less.
    if (end != v.c_str() && *end == '\0' && ms > 0) *limit = std::chrono::milliseconds(ms);
  }
  std::string text = getenv(std::string(kTestSettingsEnv));
  if (err::Error e = ApplyTestSettings(text, s)) return e;
  return text;
}

err::Error ApplyTestSettings(std::string_view text, ModelSettings& s) {
  // The pointers lead into s, so storing through one changes the caller's settings at once.
  const std::map<std::string_view, std::chrono::nanoseconds*> durations = {
      {"ping_interval", &s.timings.pingInterval},     {"pong_check", &s.timings.pongCheck},
      {"pong_grace", &s.timings.pongGrace},           {"reconnect_first", &s.timings.reconnectFirst},
      {"reconnect_max", &s.timings.reconnectMax},     {"refusal_pause", &s.timings.refusalPause},
      {"dial_timeout", &s.timings.dialTimeout},       {"handshake_timeout", &s.timings.handshakeTimeout},
      {"connect_answer_timeout", &s.timings.connectAnswerTimeout},
      {"auth_resp_timeout", &s.timings.authRespTimeout},
  };
  while (!text.empty()) {
    std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    // Without a further blank, find gives npos and substr takes the rest, so the last pair needs
    // no terminator.
    std::string_view item = text.substr(0, text.find(' '));
    text.remove_prefix(item.size());
    // Splits at the first '=', so a value may itself contain one.
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return fmt::Errorf("%s: %q is not key=value", kTestSettingsEnv, item);
    std::string_view key = item.substr(0, eq);
    std::string_view value = item.substr(eq + 1);
    if (key == "crash_in_heartbeat") {
      if (value.empty()) return fmt::Errorf("%s: crash_in_heartbeat needs a text", kTestSettingsEnv);
      s.crashInHeartbeat = std::string(value);
      continue;
    }
    auto d = durations.find(key);
    if (d == durations.end()) return fmt::Errorf("%s: unknown key %q", kTestSettingsEnv, key);
    auto v = parseDuration(value);
    if (v.err) return fmt::Errorf("%s: %s: %s", kTestSettingsEnv, key, v.err.Message());
    *d->second = v.value;
  }
  return {};
}

}  // namespace orvex::client
