#pragma once

// The process's own figures that Prometheus clients export under process_*:
// resident memory, CPU time, open descriptors and start time, read from
// procfs.

#include <optional>
#include <string>

namespace orvex::metrics {

struct ProcessFigures {
  std::optional<double> residentBytes;
  std::optional<double> cpuSeconds;        // user and system
  std::optional<double> openFds;
  std::optional<double> startTimeSeconds;  // since the epoch
};

// From proc (normally "/proc"): self/statm, self/stat, self/fd and stat's
// btime. A figure whose file cannot be read or parsed is left empty.
ProcessFigures ReadProcessFigures(const std::string& proc = "/proc");

}  // namespace orvex::metrics
