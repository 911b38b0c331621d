/*
 * Checks the inspector's two status pages by comparing rendered text with expected text, so names,
 * order, escaping and number forms are all pinned. FiguresState supplies the model's side with
 * fixed figures, and source() supplies the rest with a fixed error and a start time chosen by the
 * test. Each test passes "now" as an offset from that same start, so the uptime is exact and no
 * test waits. The render functions are called directly, with no server or socket involved.
 */
#include "client/views/web/status.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/views/web/fixture_test.h"
#include "lib/metrics/buckets.h"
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
  // The counts of meter and timer differ on purpose: 3 marks less 2 finished durations give the 1
  // open connection both pages are expected to show. Changing either changes the expected texts.
  FiguresState() {
    connMeter.Mark(3);
    connTimer.Update(1s);
    connTimer.Update(3s);
    bytesIn.Update(100);
    bytesInCount.Inc(100);
    bytesOut.Update(2000);
    bytesOutCount.Inc(2000);
  }

  // Public so that a test can alter the state between construction and rendering. The getters
  // below hand out references to these members, so the state must outlive whatever was obtained
  // from it.
  metrics::Meter connMeter;
  metrics::Timer connTimer;
  metrics::Histogram bytesIn, bytesOut;
  metrics::Counter bytesInCount, bytesOutCount;
  mvc::ConnStatus status = mvc::ConnStatus::Online;
  // One URL without a port and one with, so that the metrics' host label is seen both ways: the
  // scheme goes, the port stays, as in "b.example:9000".
  std::vector<mvc::Tunnel> tunnels = {
      {"http://a.example", std::make_shared<testing::FakeProtocol>("http"), "127.0.0.1:80"},
      {"tcp://b.example:9000", std::make_shared<testing::FakeProtocol>("tcp"), "127.0.0.1:22"},
  };

  std::pair<const metrics::Counter&, const metrics::Histogram&> GetBytesInMetrics() const override {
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
  // Empty although the tunnels have protocols: the protocol names expected in both pages can
  // therefore come only from the tunnels themselves.
  std::vector<std::shared_ptr<proto::Protocol>> GetProtocols() const override { return {}; }
  std::string GetServerVersion() const override { return "test-1"; }
  std::vector<mvc::Tunnel> GetTunnels() const override { return tunnels; }
  mvc::UpdateStatus GetUpdateStatus() const override { return 0; }
  void SetUpdateStatus(mvc::UpdateStatus) override {}
};

// 2026-12-21 03:04:05 UTC.
const auto kErrorTime = std::chrono::system_clock::from_time_t(1797822245);

// A source with just what the JSON page needs fixed. The metric pointers stay null and
// tunnelFigures stays empty, while process keeps its default, which reads the live process; a test
// that compares the metrics text has to replace these.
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
  // The extra 900 ms shows that uptime is cut to whole seconds, not rounded: 75.9 s gives 75.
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
  fresh.status = mvc::ConnStatus::Reconnecting;
  fresh.tunnels.clear();
  StatusSource s = source(t0);
  s.lastError = [] { return std::optional<log::ErrorNote>(); };
  // Leaves the std::function empty. Calling it would throw std::bad_function_call, so this also
  // requires the page to test it first and write an empty client_id.
  s.clientId = nullptr;
  std::string json = StatusJson(fresh, s, t0);
  // Matching across neighbouring fields checks their order too, and that no tunnels gives an empty
  // array rather than a missing field.
  EXPECT_NE(json.find("\"status\":\"Reconnecting...\",\"server_addr\":\"tunnel.example:443\",\"client_id\":\"\","
                      "\"tunnels\":[],"),
            std::string::npos)
      << json;
  // With now equal to the start the uptime is 0. A missing error is written as null, so readers
  // find the key in either case, and the body ends in a newline.
  EXPECT_TRUE(json.ends_with("\"uptime_seconds\":0,\"last_error\":null}\n")) << json;
}

TEST(Status, EveryFigureAsPrometheusText) {
  FiguresState state;
  const auto t0 = std::chrono::steady_clock::now();
  metrics::Timer setup;
  setup.Update(250ms);
  StatusSource s = source(t0);
  s.proxySetup = &setup;
  // The model's own figures, over buckets of the test's.
  metrics::Buckets durations{1, 5}, setups{1, 5}, received{1024, 4096}, sent{1024, 4096};
  // Upper bounds are inclusive: 1 falls in le="1" and 3 in le="5". The buckets are cumulative, so
  // the lines read 1, 2, 2, with sum 4 and count 2.
  durations.Observe(1);
  durations.Observe(3);
  setups.Observe(0.25);
  received.Observe(100);
  // Above the first bound and below the second, so the cumulative lines read 0, 1, 1; the 100
  // bytes received read 1, 1, 1.
  sent.Observe(2000);
  metrics::Counter reconnects;
  reconnects.Inc(2);
  // The source keeps plain pointers to these locals, which must stay alive until MetricsText has
  // returned.
  s.connDurations = &durations;
  s.setupDurations = &setups;
  s.receivedSizes = &received;
  s.sentSizes = &sent;
  s.reconnects = &reconnects;
  // In the order connections, received, sent. The second tunnel gets zeros, and its lines are
  // still expected, with the value 0.
  s.tunnelFigures = [](const std::string& url) {
    return url == "http://a.example" ? std::array<std::int64_t, 3>{3, 100, 2000} : std::array<std::int64_t, 3>{};
  };
  // Replaces the live reading, which would differ from run to run. The large values must come out
  // in full digits, not with an exponent, and 1.5 must keep its fraction.
  s.process = [] {
    return metrics::ProcessFigures{.residentBytes = 7340032, .cpuSeconds = 1.5, .openFds = 12,
                                   .startTimeSeconds = 1797822000};
  };
  // Compares the whole body, so a family added, dropped or moved, or a changed HELP or TYPE line,
  // fails here. The samples of one family stay together under its HELP and TYPE: each per-tunnel
  // family lists both tunnels before the next begins.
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
            "# HELP velmor_reconnects_total Control connections replaced after they failed.\n"
            "# TYPE velmor_reconnects_total counter\n"
            "velmor_reconnects_total 2\n"
            "# HELP velmor_connection_duration_seconds How long joined connections lasted.\n"
            "# TYPE velmor_connection_duration_seconds histogram\n"
            "velmor_connection_duration_seconds_bucket{le=\"1\"} 1\n"
            "velmor_connection_duration_seconds_bucket{le=\"5\"} 2\n"
            "velmor_connection_duration_seconds_bucket{le=\"+Inf\"} 2\n"
            "velmor_connection_duration_seconds_sum 4\n"
            "velmor_connection_duration_seconds_count 2\n"
            "# HELP velmor_proxy_setup_duration_seconds Time to open the private leg to the local service.\n"
            "# TYPE velmor_proxy_setup_duration_seconds histogram\n"
            "velmor_proxy_setup_duration_seconds_bucket{le=\"1\"} 1\n"
            "velmor_proxy_setup_duration_seconds_bucket{le=\"5\"} 1\n"
            "velmor_proxy_setup_duration_seconds_bucket{le=\"+Inf\"} 1\n"
            "velmor_proxy_setup_duration_seconds_sum 0.25\n"
            "velmor_proxy_setup_duration_seconds_count 1\n"
            "# HELP velmor_received_bytes_total Bytes from visitors to local services.\n"
            "# TYPE velmor_received_bytes_total counter\n"
            "velmor_received_bytes_total 100\n"
            "# HELP velmor_sent_bytes_total Bytes from local services to visitors.\n"
            "# TYPE velmor_sent_bytes_total counter\n"
            "velmor_sent_bytes_total 2000\n"
            "# HELP velmor_connection_received_bytes Bytes from the visitor, per finished connection.\n"
            "# TYPE velmor_connection_received_bytes histogram\n"
            "velmor_connection_received_bytes_bucket{le=\"1024\"} 1\n"
            "velmor_connection_received_bytes_bucket{le=\"4096\"} 1\n"
            "velmor_connection_received_bytes_bucket{le=\"+Inf\"} 1\n"
            "velmor_connection_received_bytes_sum 100\n"
            "velmor_connection_received_bytes_count 1\n"
            "# HELP velmor_connection_sent_bytes Bytes to the visitor, per finished connection.\n"
            "# TYPE velmor_connection_sent_bytes histogram\n"
            "velmor_connection_sent_bytes_bucket{le=\"1024\"} 0\n"
            "velmor_connection_sent_bytes_bucket{le=\"4096\"} 1\n"
            "velmor_connection_sent_bytes_bucket{le=\"+Inf\"} 1\n"
            "velmor_connection_sent_bytes_sum 2000\n"
            "velmor_connection_sent_bytes_count 1\n"
            "# HELP velmor_tunnel_connections_total Visitor connections joined, per tunnel.\n"
            "# TYPE velmor_tunnel_connections_total counter\n"
            "velmor_tunnel_connections_total{host=\"a.example\",protocol=\"http\"} 3\n"
            "velmor_tunnel_connections_total{host=\"b.example:9000\",protocol=\"tcp\"} 0\n"
            "# HELP velmor_tunnel_received_bytes_total Bytes from visitors, per tunnel.\n"
            "# TYPE velmor_tunnel_received_bytes_total counter\n"
            "velmor_tunnel_received_bytes_total{host=\"a.example\",protocol=\"http\"} 100\n"
            "velmor_tunnel_received_bytes_total{host=\"b.example:9000\",protocol=\"tcp\"} 0\n"
            "# HELP velmor_tunnel_sent_bytes_total Bytes to visitors, per tunnel.\n"
            "# TYPE velmor_tunnel_sent_bytes_total counter\n"
            "velmor_tunnel_sent_bytes_total{host=\"a.example\",protocol=\"http\"} 2000\n"
            "velmor_tunnel_sent_bytes_total{host=\"b.example:9000\",protocol=\"tcp\"} 0\n"
            "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
            "# TYPE process_resident_memory_bytes gauge\n"
            "process_resident_memory_bytes 7340032\n"
            "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
            "# TYPE process_cpu_seconds_total counter\n"
            "process_cpu_seconds_total 1.5\n"
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 12\n"
            "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
            "# TYPE process_start_time_seconds gauge\n"
            "process_start_time_seconds 1797822000\n");
}

TEST(Status, Rfc3339Utc) {
  // The epoch shows that months, days and times are padded to two digits.
  EXPECT_EQ(Rfc3339Utc(std::chrono::system_clock::from_time_t(0)), "1970-01-01T00:00:00Z");
  // A fraction of a second is dropped, not rounded: 05.999 stays 05.
  EXPECT_EQ(Rfc3339Utc(kErrorTime + 999ms), "2026-12-21T03:04:05Z");
}

}  // namespace
}  // namespace orvex::client::views::web
