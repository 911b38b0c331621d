#pragma once

// The Prometheus text exposition format, version 0.0.4: what a Prometheus
// server (or anything that scrapes it) reads from a /metrics page.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/metrics/buckets.h"
#include "lib/metrics/histogram.h"

namespace orvex::metrics {

inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

// The quantiles a summary reports.
inline constexpr double kSummaryQuantiles[] = {0.5, 0.75, 0.95, 0.99, 0.999};

using Labels = std::vector<std::pair<std::string, std::string>>;

// Builds one page of metric families, each with its HELP and TYPE lines.
// Names must match [a-zA-Z_:][a-zA-Z0-9_:]* (checked: a bad name is a
// programming error and throws std::invalid_argument).
class PrometheusText {
 public:
  // A value that only grows; by convention the name ends in _total.
  void Counter(std::string_view name, std::string_view help, double value);
  void Gauge(std::string_view name, std::string_view help, double value, const Labels& labels = {});
  // A summary of a decaying sample: its quantiles, then _sum and _count over
  // every value ever recorded (total and count), each divided by unit (1e9
  // turns nanoseconds into seconds; a division keeps round figures exact).
  // An empty sample has NaN quantiles.
  void Summary(std::string_view name, std::string_view help, const HistogramSnapshot& sample,
               std::int64_t total, double unit = 1);

  // A counter with one sample per label set.
  void Counters(std::string_view name, std::string_view help, const std::vector<std::pair<Labels, double>>& samples);
  // A histogram of fixed buckets: name_bucket for each bound and +Inf, then
  // name_sum and name_count.
  void Histogram(std::string_view name, std::string_view help, const BucketsSnapshot& s);

  const std::string& Text() const { return text_; }

 private:
  void family(std::string_view name, std::string_view help, std::string_view type);
  void sample(std::string_view name, const Labels& labels, double value);

  std::string text_;
};

// A sample value as the format writes it: integers without a fraction,
// others in the shortest form that reads back the same, NaN, +Inf, -Inf.
std::string FormatValue(double v);

}  // namespace orvex::metrics
