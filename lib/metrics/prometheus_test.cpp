#include "lib/metrics/prometheus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace orvex::metrics {
namespace {

TEST(Prometheus, FamiliesInTheTextFormat) {
  PrometheusText p;
  p.Counter("velmor_bytes_in_total", "Bytes from visitors.", 1234);
  // The label value holds quotes, a backslash and a line feed, and each must come out escaped.
  p.Gauge("velmor_info", "A back\\slash and\na line feed.", 1, {{"version", "2.3.4 \"x\"\\\n"}});
  // Sorted 1..4 s: the median lies between 2 and 3, the upper quantiles at
  // the largest value.
  p.Summary("velmor_setup_seconds", "Set-up time.", HistogramSnapshot(6, {4000000000, 1000000000, 3000000000, 2000000000}),
            11500000000, 1e9);
  p.Summary("velmor_empty", "Nothing yet.", HistogramSnapshot(0, {}), 0);
  // With four values, quantile 0.75 falls at position 0.75 * 5 = 3.75, which gives 3.75 s; 0.95 *
  // 5 = 4.75 lies past the last value and gives 4 s. The sum of 11.5 and the count of 6 come from
  // the arguments, not from the four held values, which add up to 10 s.
  EXPECT_EQ(p.Text(),
            "# HELP velmor_bytes_in_total Bytes from visitors.\n"
            "# TYPE velmor_bytes_in_total counter\n"
            "velmor_bytes_in_total 1234\n"
            "# HELP velmor_info A back\\\\slash and\\na line feed.\n"
            "# TYPE velmor_info gauge\n"
            "velmor_info{version=\"2.3.4 \\\"x\\\"\\\\\\n\"} 1\n"
            "# HELP velmor_setup_seconds Set-up time.\n"
            "# TYPE velmor_setup_seconds summary\n"
            "velmor_setup_seconds{quantile=\"0.5\"} 2.5\n"
            "velmor_setup_seconds{quantile=\"0.75\"} 3.75\n"
            "velmor_setup_seconds{quantile=\"0.95\"} 4\n"
            "velmor_setup_seconds{quantile=\"0.99\"} 4\n"
            "velmor_setup_seconds{quantile=\"0.999\"} 4\n"
            "velmor_setup_seconds_sum 11.5\n"
            "velmor_setup_seconds_count 6\n"
            "# HELP velmor_empty Nothing yet.\n"
            "# TYPE velmor_empty summary\n"
            "velmor_empty{quantile=\"0.5\"} NaN\n"
            "velmor_empty{quantile=\"0.75\"} NaN\n"
            "velmor_empty{quantile=\"0.95\"} NaN\n"
            "velmor_empty{quantile=\"0.99\"} NaN\n"
            "velmor_empty{quantile=\"0.999\"} NaN\n"
            "velmor_empty_sum 0\n"
            "velmor_empty_count 0\n");
}

TEST(Prometheus, HistogramsAndLabelledCounters) {
  Buckets b{0.25, 1, 1048576};
  for (double v : {0.125, 0.25, 3.0}) b.Observe(v);
  PrometheusText p;
  p.Histogram("velmor_setup_duration_seconds", "Set-up time.", b.Snapshot());
  p.Histogram("velmor_empty_bytes", "Nothing yet.", Buckets{1}.Snapshot());
  p.Counters("velmor_tunnel_connections_total", "Per tunnel.",
             {{{{"host", "a.example"}, {"protocol", "http"}}, 3}, {{{"host", "127.0.0.1:9000"}, {"protocol", "tcp"}}, 0}});
  EXPECT_EQ(p.Text(),
            "# HELP velmor_setup_duration_seconds Set-up time.\n"
            "# TYPE velmor_setup_duration_seconds histogram\n"
            "velmor_setup_duration_seconds_bucket{le=\"0.25\"} 2\n"
            "velmor_setup_duration_seconds_bucket{le=\"1\"} 2\n"
            "velmor_setup_duration_seconds_bucket{le=\"1048576\"} 3\n"
            "velmor_setup_duration_seconds_bucket{le=\"+Inf\"} 3\n"
            "velmor_setup_duration_seconds_sum 3.375\n"
            "velmor_setup_duration_seconds_count 3\n"
            "# HELP velmor_empty_bytes Nothing yet.\n"
            "# TYPE velmor_empty_bytes histogram\n"
            "velmor_empty_bytes_bucket{le=\"1\"} 0\n"
            "velmor_empty_bytes_bucket{le=\"+Inf\"} 0\n"
            "velmor_empty_bytes_sum 0\n"
            "velmor_empty_bytes_count 0\n"
            "# HELP velmor_tunnel_connections_total Per tunnel.\n"
            "# TYPE velmor_tunnel_connections_total counter\n"
            "velmor_tunnel_connections_total{host=\"a.example\",protocol=\"http\"} 3\n"
            "velmor_tunnel_connections_total{host=\"127.0.0.1:9000\",protocol=\"tcp\"} 0\n");
}

TEST(Prometheus, Values) {
  // The literal 9007199254740993 is 2^53 + 1, which a double cannot hold, so it is already 2^53
  // before formatting.
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.want;
}

TEST(Prometheus, BadNamesAreRefused) {
  PrometheusText p;
  for (const char* name : {"", "9lives", "has space", "dash-ed", "dot.ted"}) {
    EXPECT_THROW(p.Counter(name, "h", 1), std::invalid_argument) << name;
  }
  // The metric name is valid here, so the throw comes from the label name.
  EXPECT_THROW(p.Gauge("ok", "h", 1, {{"bad-label", "v"}}), std::invalid_argument);
  EXPECT_NO_THROW(p.Gauge("ok:with_colon9", "h", 1, {{"_label", "v"}}));
}

}  // namespace
}  // namespace orvex::metrics
