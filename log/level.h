#pragma once

#include <string_view>

namespace orvex::log {

// In ascending order; a filter passes records at or above its level.
enum class Level : int {
  kFinest = 0,
  kFine = 1,
  kDebug = 2,
  kTrace = 3,
  kInfo = 4,
  kWarning = 5,
  kError = 6,
  kCritical = 7,
};

// The name LogTo accepts: "FINEST" ... "CRITICAL".
std::string_view LevelName(Level level);
// The four letters in log lines: "FNST", "FINE", "DEBG", "TRAC", "INFO",
// "WARN", "EROR", "CRIT".
std::string_view LevelAbbrev(Level level);
// Exact, case-sensitive match of a LevelName; anything else gives kDebug.
Level ParseLevel(std::string_view name);

}  // namespace orvex::log
