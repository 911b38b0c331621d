#include "lib/metrics/prometheus.h"

#include <cmath>
#include <stdexcept>

#include "lib/fmt/float.h"

namespace orvex::metrics {

namespace {

// A digit is accepted anywhere but first: ok9 passes, 9lives does not.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// HELP text escapes backslash and line feed; label values the double quote too.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  // A single pass over the input, so a backslash added for one character is not escaped again.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::FormatShortest(v);
}

void PrometheusText::family(std::string_view name, std::string_view help, std::string_view type) {
  // Checked before the first append, so a refused metric name leaves the page unchanged.
  if (!validName(name)) throw std::invalid_argument("metrics: bad metric name " + std::string(name));
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  appendEscaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void PrometheusText::sample(std::string_view name, const Labels& labels, double value) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (!validName(labels[i].first)) throw std::invalid_argument("metrics: bad label name " + labels[i].first);
      if (i > 0) text_ += ',';
      text_ += labels[i].first;
      text_ += "=\"";
      appendEscaped(text_, labels[i].second, true);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
  text_ += FormatValue(value);
  text_ += '\n';
}

void PrometheusText::Counter(std::string_view name, std::string_view help, double value) {
  family(name, help, "counter");
  sample(name, {}, value);
}

void PrometheusText::Gauge(std::string_view name, std::string_view help, double value, const Labels& labels) {
  family(name, help, "gauge");
  sample(name, labels, value);
}

// The quantiles come from the values held, but _sum uses total and not s.Sum(), which would miss
// values the sample has dropped.
void PrometheusText::Summary(std::string_view name, std::string_view help, const HistogramSnapshot& s,
                             std::int64_t total, double unit) {
  family(name, help, "summary");
  for (double q : kSummaryQuantiles) {
    // An empty snapshot's Percentile is 0, which would read as a measured zero; NaN shows that
    // there is no data.
    double v = s.Size() == 0 ? std::nan("") : s.Percentile(q) / unit;
    sample(name, {{"quantile", FormatValue(q)}}, v);
  }
  std::string n(name);
  sample(n + "_sum", {}, static_cast<double>(total) / unit);
  sample(n + "_count", {}, static_cast<double>(s.Count()));
}

void PrometheusText::Counters(std::string_view name, std::string_view help,
                              const std::vector<std::pair<Labels, double>>& samples) {
  family(name, help, "counter");
  for (const auto& [labels, value] : samples) sample(name, labels, value);
}

void PrometheusText::Histogram(std::string_view name, std::string_view help, const BucketsSnapshot& s) {
  family(name, help, "histogram");
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < s.bounds.size(); ++i) {
    sample(bucket, {{"le", FormatValue(s.bounds[i])}}, static_cast<double>(s.atOrBelow[i]));
  }
  sample(bucket, {{"le", "+Inf"}}, static_cast<double>(s.count));
  std::string n(name);
  sample(n + "_sum", {}, s.sum);
  sample(n + "_count", {}, static_cast<double>(s.count));
}

}  // namespace orvex::metrics
