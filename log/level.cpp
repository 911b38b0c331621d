/*
 * Turns log levels into full or four-letter names and full names back into levels, using kDebug
 * for anything unknown.
 */
#include "log/level.h"

namespace orvex::log {
namespace {

struct LevelText {
  std::string_view name;
  std::string_view abbrev;
};

// A row's position is the numeric value of its Level, so the order must follow the enum.
constexpr LevelText kLevels[] = {
    {"FINEST", "FNST"}, {"FINE", "FINE"},       {"DEBUG", "DEBG"}, {"TRACE", "TRAC"},
    {"INFO", "INFO"},   {"WARNING", "WARN"},    {"ERROR", "EROR"}, {"CRITICAL", "CRIT"},
};

const LevelText& text(Level level) {
  auto i = static_cast<unsigned>(level);
  return kLevels[i < 8 ? i : static_cast<unsigned>(Level::kDebug)];
}

}  // namespace

std::string_view LevelName(Level level) { return text(level).name; }

std::string_view LevelAbbrev(Level level) { return text(level).abbrev; }

Level ParseLevel(std::string_view name) {
  for (unsigned i = 0; i < 8; ++i) {
    if (kLevels[i].name == name) return static_cast<Level>(i);
  }
  return Level::kDebug;
}

}  // namespace orvex::log
