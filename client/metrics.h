#pragma once

#include <cstddef>
#include <memory>

#include "lib/metrics/buckets.h"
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

  // For /metrics beside the figures above: the same values in fixed
  // buckets (seconds, bytes), which add up across scrapes and clients as the
  // decaying samples the dashboard reads cannot.
  metrics::Buckets connDurations{metrics::kSecondsBounds};
  metrics::Buckets setupDurations{metrics::kSecondsBounds};
  metrics::Buckets receivedSizes{metrics::kBytesBounds};
  metrics::Buckets sentSizes{metrics::kBytesBounds};
  // Control connections replaced after a failure.
  metrics::Counter reconnects;
  // Per tunnel, keyed by its public URL (mvc::PublicUrlHost would not do:
  // an http and an https tunnel may share a host).
  enum TunnelFigure : std::size_t { kTunnelConnections, kTunnelReceived, kTunnelSent, kTunnelFigures };
  metrics::KeyedCounters perTunnel{kTunnelFigures};
};

std::unique_ptr<ClientMetrics> NewClientMetrics();

}  // namespace orvex::client
