#include "client/views/web/status.h"

#include <ctime>
#include <memory>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "client/views/web/json.h"
#include "client/views/web/server.h"
#include "client/views/web/view.h"
#include "lib/metrics/buckets.h"
#include "lib/metrics/counter.h"
#include "lib/metrics/histogram.h"
#include "lib/metrics/meter.h"
#include "lib/metrics/prometheus.h"
#include "lib/metrics/timer.h"
#include "proto/http.h"
#include "proto/protocol.h"

namespace orvex::client::views::web {

namespace http = boost::beast::http;
using boost::asio::awaitable;

namespace {

// The divisor for timer summaries, which turns nanoseconds into the seconds their names promise.
// Byte summaries are passed without it.
constexpr double kNanosPerSecond = 1e9;

std::int64_t uptimeSeconds(const StatusSource& source, std::chrono::steady_clock::time_point now) {
  // The cast drops the fraction: 75.9 s gives 75. The steady clock keeps the figure unaffected by
  // changes to the system time.
  return std::chrono::duration_cast<std::chrono::seconds>(now - source.started).count();
}

// A connection counts as open from its private leg's dial to the end of its
// join: the meter marks the first, the timer records the second.
std::int64_t openConnections(const metrics::Meter& opened, const metrics::Timer& finished) {
  std::int64_t open = opened.Count() - finished.Count();
  // With 3 opened and 2 finished, 1 is open. A negative difference is reported as 0.
  return open > 0 ? open : 0;
}

// The first HTTP protocol in the list, or null if there is none. The pointer does not own the
// object, so use it only while the state keeps its protocols alive.
proto::Http* httpHandler(const mvc::State& state) {
  for (const auto& p : state.GetProtocols()) {
    if (auto* h = dynamic_cast<proto::Http*>(p.get())) return h;
  }
  return nullptr;
}

// Sets the type that Ok leaves open, so the body is not sniffed, and forbids caching because the
// figures are out of date at the next request.
Response answer(const Request& req, std::string_view type, std::string body) {
  Response res = Ok(req, std::move(body));
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  return res;
}

}  // namespace

std::string Rfc3339Utc(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Writes into the local tm; plain gmtime would share a static one between callers.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string StatusJson(const mvc::State& state, const StatusSource& source, std::chrono::steady_clock::time_point now) {
  auto [opened, finished] = state.GetConnectionMetrics();
  json::Writer w = PageWriter();
  w.BeginObject();
  w.Key("version").String(state.GetClientVersion());
  w.Key("server_version").String(state.GetServerVersion());
  w.Key("status").String(mvc::StatusWords(state.GetConnStatus()));
  w.Key("server_addr").String(source.serverAddr);
  w.Key("client_id").String(source.clientId ? source.clientId() : std::string());
  w.Key("tunnels").BeginArray();
  for (const mvc::Tunnel& t : state.GetTunnels()) {
    w.BeginObject();
    w.Key("url").String(t.PublicUrl);
    w.Key("protocol").String(t.Protocol ? t.Protocol->GetName() : std::string_view());
    w.Key("local_addr").String(t.LocalAddr);
    w.EndObject();
  }
  w.EndArray();
  w.Key("connections").BeginObject();
  w.Key("total").Int(opened.Count());
  w.Key("open").Int(openConnections(opened, finished));
  w.EndObject();
  w.Key("bytes").BeginObject();
  w.Key("in").Int(state.GetBytesInMetrics().first.Count());
  w.Key("out").Int(state.GetBytesOutMetrics().first.Count());
  w.EndObject();
  w.Key("uptime_seconds").Int(uptimeSeconds(source, now));
  w.Key("last_error");
  std::optional<log::ErrorNote> last = source.lastError ? source.lastError() : std::nullopt;
  if (last) {
    w.BeginObject();
    w.Key("message").String(last->message);
    w.Key("time").String(Rfc3339Utc(last->time));
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take() + "\n";
}

std::string MetricsText(const mvc::State& state, const StatusSource& source, std::chrono::steady_clock::time_point now) {
  metrics::PrometheusText p;
  p.Gauge("velmor_info", "The client's version; always 1.", 1, {{"version", state.GetClientVersion()}});
  p.Gauge("velmor_uptime_seconds", "Seconds since the client started serving.",
          static_cast<double>(uptimeSeconds(source, now)));
  p.Gauge("velmor_online", "1 while a tunnel is established on the control connection, else 0.",
          state.GetConnStatus() == mvc::ConnStatus::Online ? 1 : 0);
  const std::vector<mvc::Tunnel> tunnels = state.GetTunnels();
  p.Gauge("velmor_tunnels", "Tunnels established now.", static_cast<double>(tunnels.size()));

  auto [opened, finished] = state.GetConnectionMetrics();
  p.Counter("velmor_connections_total", "Visitor connections joined to their local service.",
            static_cast<double>(opened.Count()));
  p.Gauge("velmor_connections_open", "Visitor connections joined now.",
          static_cast<double>(openConnections(opened, finished)));
  if (source.reconnects) {
    p.Counter("velmor_reconnects_total", "Control connections replaced after they failed.",
              static_cast<double>(source.reconnects->Count()));
  }
  if (source.connDurations) {
    p.Histogram("velmor_connection_duration_seconds", "How long joined connections lasted.",
                source.connDurations->Snapshot());
  }
  if (source.setupDurations) {
    p.Histogram("velmor_proxy_setup_duration_seconds", "Time to open the private leg to the local service.",
                source.setupDurations->Snapshot());
  }

  auto [inCount, inSizes] = state.GetBytesInMetrics();
  auto [outCount, outSizes] = state.GetBytesOutMetrics();
  p.Counter("velmor_received_bytes_total", "Bytes from visitors to local services.",
            static_cast<double>(inCount.Count()));
  p.Counter("velmor_sent_bytes_total", "Bytes from local services to visitors.", static_cast<double>(outCount.Count()));
  if (source.receivedSizes) {
    p.Histogram("velmor_connection_received_bytes", "Bytes from the visitor, per finished connection.",
                source.receivedSizes->Snapshot());
  }
  if (source.sentSizes) {
    p.Histogram("velmor_connection_sent_bytes", "Bytes to the visitor, per finished connection.",
                source.sentSizes->Snapshot());
  }

  if (source.tunnelFigures && !tunnels.empty()) {
    // One series per established tunnel, named by its public URL's host.
    std::vector<std::pair<metrics::Labels, double>> figures[3];
    for (const mvc::Tunnel& t : tunnels) {
      const std::array<std::int64_t, 3> got = source.tunnelFigures(t.PublicUrl);
      const metrics::Labels labels = {{"host", mvc::PublicUrlHost(t.PublicUrl)}, {"protocol", mvc::PublicUrlScheme(t.PublicUrl)}};
      for (std::size_t i = 0; i < 3; ++i) figures[i].emplace_back(labels, static_cast<double>(got[i]));
    }
    p.Counters("velmor_tunnel_connections_total", "Visitor connections joined, per tunnel.", figures[0]);
    p.Counters("velmor_tunnel_received_bytes_total", "Bytes from visitors, per tunnel.", figures[1]);
    p.Counters("velmor_tunnel_sent_bytes_total", "Bytes to visitors, per tunnel.", figures[2]);
  }

  if (const proto::Http* h = httpHandler(state)) {
    p.Counter("velmor_http_requests_total", "HTTP requests read on HTTP and HTTPS tunnels.",
              static_cast<double>(h->ReqMeter().Count()));
    p.Histogram("velmor_http_request_duration_seconds", "From an HTTP request to the end of its response.",
                h->ReqDurations().Snapshot());
  }

  // The names every Prometheus client library uses for its process.
  if (source.process) {
    const metrics::ProcessFigures proc = source.process();
    if (proc.residentBytes) p.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", *proc.residentBytes);
    if (proc.cpuSeconds) p.Counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", *proc.cpuSeconds);
    if (proc.openFds) p.Gauge("process_open_fds", "Number of open file descriptors.", *proc.openFds);
    if (proc.startTimeSeconds) {
      p.Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
              *proc.startTimeSeconds);
    }
  }
  return p.Text();
}

void AddStatusRoutes(WebView& view, StatusSource source) {
  // One constant copy, shared by both handlers and kept alive by them.
  auto src = std::make_shared<const StatusSource>(std::move(source));
  // A plain pointer: the view must outlive its routes and any request still running in them.
  WebView* v = &view;
  // Both read the live state from the controller, as every view does.
  auto route = [v, src](bool metricsPage) {
    // This lambda is a coroutine and reads its captures from the closure object after it resumes,
    // so the registered handler must stay in place until the request ends.
    return [v, src, metricsPage](Exchange& x) -> awaitable<std::optional<Response>> {
      if (x.Req.method() != http::verb::get && x.Req.method() != http::verb::head) {
        Response res = TextError(x.Req, http::status::method_not_allowed, "Method Not Allowed");
        // HTTP requires a 405 answer to name the methods that are allowed.
        res.set(http::field::allow, "GET, HEAD");
        co_return res;
      }
      // The task may be suspended here. The local state then holds what both builders read by
      // reference, and a null one becomes a 503.
      mvc::StatePtr state = co_await v->Ctl().State();
      if (!state) co_return TextError(x.Req, http::status::service_unavailable, "Service Unavailable");
      // Read after the wait, so the uptime belongs to the moment the body is built.
      const auto now = std::chrono::steady_clock::now();
      if (metricsPage) co_return answer(x.Req, metrics::kPrometheusContentType, MetricsText(*state, *src, now));
      co_return answer(x.Req, "application/json; charset=utf-8", StatusJson(*state, *src, now));
    };
  };
  // Neither path ends in "/", so each matches only itself. Adding the routes twice to one view
  // would register a pattern twice, which the router refuses with std::logic_error.
  view.Routes().Handle(std::string(kStatusPath), route(false));
  view.Routes().Handle(std::string(kMetricsPath), route(true));
}

}  // namespace orvex::client::views::web
