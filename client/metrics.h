#pragma once

#include <cstddef>
#include <memory>

#include "lib/metrics/counter.h"
#include "lib/metrics/histogram.h"
#include "lib/metrics/meter.h"
#include "lib/metrics/timer.h"

namespace orvex::client {

// The client's traffic figures. They are registered nowhere: views reach
// them through the model's State. Each accepts updates from any task.
struct ClientMetrics {
  // Byte-count histograms keep a decaying sample of this size and decay.
  static constexpr std::size_t kBytesReservoir = 1028;
  static constexpr double kBytesAlpha = 0.015;

  metrics::Gauge connGauge;
  metrics::Meter connMeter;
  metrics::Timer connTimer;
  metrics::Timer proxySetupTimer;
  metrics::Histogram bytesIn{kBytesReservoir, kBytesAlpha};
  metrics::Histogram bytesOut{kBytesReservoir, kBytesAlpha};
  metrics::Counter bytesInCount;
  metrics::Counter bytesOutCount;
};

std::unique_ptr<ClientMetrics> NewClientMetrics();

}  // namespace orvex::client
