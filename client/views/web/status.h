#pragma once

// The inspector's two pages for machines: GET /api/status, the client's
// state as JSON, and GET /metrics, every figure the client keeps in the
// Prometheus text format. Both sit behind the inspector's Host check, so
// they exist only where the inspector does.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/mvc/mvc.h"
#include "lib/metrics/process.h"
#include "log/logger.h"

namespace orvex::metrics {
class Buckets;
class Counter;
class Timer;
}  // namespace orvex::metrics

namespace orvex::client::views::web {

class WebView;

// What the pages report beside the State the views read.
struct StatusSource {
  std::string serverAddr;
  // The identifier of the last authentication; empty before the first.
  std::function<std::string()> clientId;
  // The model's set-up timer, which the State does not carry; may be null.
  const metrics::Timer* proxySetup = nullptr;
  // What only /metrics shows, kept by the model; each may be null. Durations
  // in seconds, sizes in bytes.
  const metrics::Buckets* connDurations = nullptr;
  const metrics::Buckets* setupDurations = nullptr;
  const metrics::Buckets* receivedSizes = nullptr;
  const metrics::Buckets* sentSizes = nullptr;
  const metrics::Counter* reconnects = nullptr;
  // A tunnel's connections, bytes received from visitors and bytes sent to
  // them, by its public URL.
  std::function<std::array<std::int64_t, 3>(const std::string& publicUrl)> tunnelFigures;
  std::function<metrics::ProcessFigures()> process = [] { return metrics::ReadProcessFigures(); };
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::function<std::optional<log::ErrorNote>()> lastError = log::LastError;
};

inline constexpr std::string_view kStatusPath = "/api/status";
inline constexpr std::string_view kMetricsPath = "/metrics";

// The bodies of the two pages at steady time now.
std::string StatusJson(const mvc::State& state, const StatusSource& source, std::chrono::steady_clock::time_point now);
std::string MetricsText(const mvc::State& state, const StatusSource& source, std::chrono::steady_clock::time_point now);

// "2006-01-02T15:04:05Z".
std::string Rfc3339Utc(std::chrono::system_clock::time_point t);

// Registers both routes on the view. They answer GET and HEAD; other
// methods get 405.
void AddStatusRoutes(WebView& view, StatusSource source);

}  // namespace orvex::client::views::web
