#pragma once

// Helpers of the heartbeat (ClientModel::heartbeat in heartbeat.cpp).

#include <cstdint>
#include <string>

namespace orvex::client {

// A wall-clock time as the stale report prints it, in local time:
// "2017-05-04 10:20:30.5 +0800 CST" (fractional seconds only as far as they
// are not zero, up to nine digits).
std::string FormatLogTime(std::int64_t unixNanos);

}  // namespace orvex::client
