#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/config/config.h"
#include "lib/err/error.h"
#include "lib/fmt/writer.h"

namespace orvex::client::config {

// The usage text; invocationName is the program name as the process got it.
std::string UsageText(std::string_view invocationName);

// What start-up does after the command line.
struct ArgsResult {
  // Set for help and version (0) and for a flag syntax error (2): the output
  // is written and the process ends with this status.
  std::optional<int> exitStatus;
  // The argument error: start-up fails (the entry point prints it, status 1).
  err::Error err;
};

// Parses argv (program name first) into opts: a non-empty option value
// replaces the file's. Flag errors and help go to errOut with the usage text;
// the version goes to out.
ArgsResult ParseArgs(Options& opts, const std::vector<std::string>& argv, fmt::Writer& out,
                     fmt::Writer& errOut);

}  // namespace orvex::client::config
