/*
 * Checks both status pages and the time format against exact text, without a server or a real
 * client. A fake state supplies fixed metrics and tunnels, a helper supplies the rest of the
 * source, and the tests pass the current time in, so uptime comes from chosen offsets and not from
 * waiting. Because whole bodies are compared, a change to a key, a help text or the order of the
 * output has to be repeated here.
 */
#include "client/views/web/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/views/web/fixture_test.h"
#include "lib/metrics/counter.h"
#include "lib/metrics/histogram.h"
#include "lib/metrics/meter.h"
#include "lib/metrics/timer.h"

namespace orvex::client::views::web {
namespace {

using namespace std::chrono_literals;

// A state with figures of its own: three connections opened, two finished
// (after 1 s and 3 s), 100 bytes in and 2000 out on one of them.
class FiguresState final : public mvc::State {
 public:
  FiguresState() {
    // Three marks against the two timer updates below leave one connection open, the figure both
    // pages must derive.
    connMeter.Mark(3);
    connTimer.Update(1s);
    connTimer.Update(3s);
    // The histogram and the counter are fed separately because the pages read them separately:
    // totals come from the counter, the per-connection summary from the histogram.
    bytesIn.Update(100);
    bytesInCount.Inc(100);
    bytesOut.Update(2000);
    bytesOutCount.Inc(2000);
  }

  // Public, so that a test can adjust a state after building it, as the second half of the JSON
  // test does with status and tunnels.
  metrics::Meter connMeter;
  metrics::Timer connTimer;
  metrics::Histogram bytesIn, bytesOut;
  metrics::Counter bytesInCount, bytesOutCount;
  mvc::ConnStatus status = mvc::ConnStatus::Online;
  // Two protocols with different URL forms, so the expected JSON shows that each tunnel carries
  // its own name and that the order is kept.
  std::vector<mvc::Tunnel> tunnels = {
      {"http://a.example", std::make_shared<testing::FakeProtocol>("http"), "127.0.0.1:80"},
      {"tcp://b.example:9000", std::make_shared<testing::FakeProtocol>("tcp"), "127.0.0.1:22"},
  };

  std::pair<const metrics::Counter&, const metrics::Histogram&> GetBytesInMetrics() const override {
    // The pair holds references to the members, so the result must not outlive this state.
    return {bytesInCount, bytesIn};
  }
  std::pair<const metrics::Counter&, const metrics::Histogram&> GetBytesOutMetrics() const override {
    return {bytesOutCount, bytesOut};
  }
  std::string GetClientVersion() const override { return "2.3.4"; }
  mvc::ConnStatus GetConnStatus() const override { return status; }
  std::pair<const metrics::Meter&, const metrics::Timer&> GetConnectionMetrics() const override {
    return {connMeter, connTimer};
  }
  // With no protocols there is no HTTP handler to find, which is why the expected metrics hold no
  // velmor_http lines.
  std::vector<std::shared_ptr<proto::Protocol>> GetProtocols() const override { return {}; }
  std::string GetServerVersion() const override { return "test-1"; }
  std::vector<mvc::Tunnel> GetTunnels() const override { return tunnels; }
  // The update status is on neither page; these two overrides only complete the interface.
  mvc::UpdateStatus GetUpdateStatus() const override { return 0; }
  void SetUpdateStatus(mvc::UpdateStatus) override {}
};

// 2026-12-21 03:04:05 UTC.
const auto kErrorTime = std::chrono::system_clock::from_time_t(1797822245);

// Replaces the default lastError, which would read the process's own log and make the result
// depend on what ran before. The start time is a parameter so that each test can measure from its
// own t0.
StatusSource source(std::chrono::steady_clock::time_point started) {
  StatusSource s;
  s.serverAddr = "tunnel.example:443";
  s.clientId = [] { return std::string("abc123"); };
  s.started = started;
  s.lastError = [] { return std::optional<log::ErrorNote>(log::ErrorNote{"[client] refused <x>", kErrorTime}); };
  return s;
}

TEST(Status, TheStateAsJson) {
  FiguresState state;
  const auto t0 = std::chrono::steady_clock::now();
  // The extra 900 ms proves that uptime is cut and not rounded: 75.9 s must give 75.
  EXPECT_EQ(StatusJson(state, source(t0), t0 + 75s + 900ms),
            "{\"version\":\"2.3.4\",\"server_version\":\"test-1\",\"status\":\"Online\","
            "\"server_addr\":\"tunnel.example:443\",\"client_id\":\"abc123\","
            "\"tunnels\":[{\"url\":\"http://a.example\",\"protocol\":\"http\",\"local_addr\":\"127.0.0.1:80\"},"
            "{\"url\":\"tcp://b.example:9000\",\"protocol\":\"tcp\",\"local_addr\":\"127.0.0.1:22\"}],"
            "\"connections\":{\"total\":3,\"open\":1},\"bytes\":{\"in\":100,\"out\":2000},"
            "\"uptime_seconds\":75,"
            "\"last_error\":{\"message\":\"[client] refused \\u003cx\\u003e\",\"time\":\"2026-12-21T03:04:05Z\"}}\n");

  // Before any error, before any connection, the dashboard's words.
  FiguresState fresh;
  // The page must print the display text "Reconnecting...", with its dots, and not the
  // enumerator's name.
  fresh.status = mvc::ConnStatus::Reconnecting;
  fresh.tunnels.clear();
  StatusSource s = source(t0);
  // A function that is set but returns nothing, unlike clientId below, which is not set at all.
  // Both must be handled without a throw.
  s.lastError = [] { return std::optional<log::ErrorNote>(); };
  s.clientId = nullptr;
  // Passing t0 as the current time makes the uptime exactly 0.
  std::string json = StatusJson(fresh, s, t0);
  // Only the part that differs from the first case is searched for. It runs from the status to the
  // tunnels, so it also proves that an empty list is written as [] and not left out.
  EXPECT_NE(json.find("\"status\":\"Reconnecting...\",\"server_addr\":\"tunnel.example:443\",\"client_id\":\"\","
                      "\"tunnels\":[],"),
            std::string::npos)
      << json;
  // Checks the end of the body by itself: null in place of the error object, then the closing
  // brace and the line feed.
  EXPECT_TRUE(json.ends_with("\"uptime_seconds\":0,\"last_error\":null}\n")) << json;
}

TEST(Status, EveryFigureAsPrometheusText) {
  FiguresState state;
  const auto t0 = std::chrono::steady_clock::now();
  metrics::Timer setup;
  // A single sample of 250 ms, so each quantile and the sum must be 0.25 once nanoseconds are
  // turned into seconds.
  setup.Update(250ms);
  StatusSource s = source(t0);
  // The source only borrows the timer, so setup has to live until the text is built. Setting it is
  // what brings the velmor_proxy_setup_seconds block into the output.
  s.proxySetup = &setup;
  // The two durations of 1 s and 3 s give a sum of 4, a count of 2 and a median of 2, halfway
  // between them; from 0.75 up the quantiles are the larger sample. The byte summaries have one
  // sample each and stay unscaled, so 100 and 2000 appear as they were recorded.
  EXPECT_EQ(MetricsText(state, s, t0 + 75s),
            "# HELP velmor_info The client's version; always 1.\n"
            "# TYPE velmor_info gauge\n"
            "velmor_info{version=\"2.3.4\"} 1\n"
            "# HELP velmor_uptime_seconds Seconds since the client started serving.\n"
            "# TYPE velmor_uptime_seconds gauge\n"
            "velmor_uptime_seconds 75\n"
            "# HELP velmor_online 1 while a tunnel is established on the control connection, else 0.\n"
            "# TYPE velmor_online gauge\n"
            "velmor_online 1\n"
            "# HELP velmor_tunnels Tunnels established now.\n"
            "# TYPE velmor_tunnels gauge\n"
            "velmor_tunnels 2\n"
            "# HELP velmor_connections_total Visitor connections joined to their local service.\n"
            "# TYPE velmor_connections_total counter\n"
            "velmor_connections_total 3\n"
            "# HELP velmor_connections_open Visitor connections joined now.\n"
            "# TYPE velmor_connections_open gauge\n"
            "velmor_connections_open 1\n"
            "# HELP velmor_connection_duration_seconds How long joined connections lasted.\n"
            "# TYPE velmor_connection_duration_seconds summary\n"
            "velmor_connection_duration_seconds{quantile=\"0.5\"} 2\n"
            "velmor_connection_duration_seconds{quantile=\"0.75\"} 3\n"
            "velmor_connection_duration_seconds{quantile=\"0.95\"} 3\n"
            "velmor_connection_duration_seconds{quantile=\"0.99\"} 3\n"
            "velmor_connection_duration_seconds{quantile=\"0.999\"} 3\n"
            "velmor_connection_duration_seconds_sum 4\n"
            "velmor_connection_duration_seconds_count 2\n"
            "# HELP velmor_proxy_setup_seconds Time to open the private leg to the local service.\n"
            "# TYPE velmor_proxy_setup_seconds summary\n"
            "velmor_proxy_setup_seconds{quantile=\"0.5\"} 0.25\n"
            "velmor_proxy_setup_seconds{quantile=\"0.75\"} 0.25\n"
            "velmor_proxy_setup_seconds{quantile=\"0.95\"} 0.25\n"
            "velmor_proxy_setup_seconds{quantile=\"0.99\"} 0.25\n"
            "velmor_proxy_setup_seconds{quantile=\"0.999\"} 0.25\n"
            "velmor_proxy_setup_seconds_sum 0.25\n"
            "velmor_proxy_setup_seconds_count 1\n"
            "# HELP velmor_bytes_in_total Bytes from visitors to local services.\n"
            "# TYPE velmor_bytes_in_total counter\n"
            "velmor_bytes_in_total 100\n"
            "# HELP velmor_bytes_out_total Bytes from local services to visitors.\n"
            "# TYPE velmor_bytes_out_total counter\n"
            "velmor_bytes_out_total 2000\n"
            "# HELP velmor_connection_bytes_in Bytes from the visitor, per finished connection.\n"
            "# TYPE velmor_connection_bytes_in summary\n"
            "velmor_connection_bytes_in{quantile=\"0.5\"} 100\n"
            "velmor_connection_bytes_in{quantile=\"0.75\"} 100\n"
            "velmor_connection_bytes_in{quantile=\"0.95\"} 100\n"
            "velmor_connection_bytes_in{quantile=\"0.99\"} 100\n"
            "velmor_connection_bytes_in{quantile=\"0.999\"} 100\n"
            "velmor_connection_bytes_in_sum 100\n"
            "velmor_connection_bytes_in_count 1\n"
            "# HELP velmor_connection_bytes_out Bytes to the visitor, per finished connection.\n"
            "# TYPE velmor_connection_bytes_out summary\n"
            "velmor_connection_bytes_out{quantile=\"0.5\"} 2000\n"
            "velmor_connection_bytes_out{quantile=\"0.75\"} 2000\n"
            "velmor_connection_bytes_out{quantile=\"0.95\"} 2000\n"
            "velmor_connection_bytes_out{quantile=\"0.99\"} 2000\n"
            "velmor_connection_bytes_out{quantile=\"0.999\"} 2000\n"
            "velmor_connection_bytes_out_sum 2000\n"
            "velmor_connection_bytes_out_count 1\n");
}

TEST(Status, Rfc3339Utc) {
  // The epoch has one-digit months, days and hours, so this also checks the zero padding.
  EXPECT_EQ(Rfc3339Utc(std::chrono::system_clock::from_time_t(0)), "1970-01-01T00:00:00Z");
  // 999 ms past the second must not move the result to 03:04:06, since the fraction is dropped.
  EXPECT_EQ(Rfc3339Utc(kErrorTime + 999ms), "2026-12-21T03:04:05Z");
}

}  // namespace
}  // namespace orvex::client::views::web
