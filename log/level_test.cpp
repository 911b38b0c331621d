/*
 * Runs one table of all eight levels through the three level functions, so that name, abbreviation
 * and parsed level agree for each, then checks that near misses of a name fall back to kDebug.
 */
#include "log/level.h"

#include <gtest/gtest.h>

namespace orvex::log {
namespace {

TEST(Level, NamesAndAbbreviations) {
  struct {
    Level level;
    const char* name;
    const char* abbrev;
  } cases[] = {
      {Level::kFinest, "FINEST", "FNST"}, {Level::kFine, "FINE", "FINE"},       {Level::kDebug, "DEBUG", "DEBG"},
      {Level::kTrace, "TRACE", "TRAC"},   {Level::kInfo, "INFO", "INFO"},       {Level::kWarning, "WARNING", "WARN"},
      {Level::kError, "ERROR", "EROR"},   {Level::kCritical, "CRITICAL", "CRIT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelName(c.level), c.name);
    EXPECT_EQ(LevelAbbrev(c.level), c.abbrev);
    EXPECT_EQ(ParseLevel(c.name), c.level);
  }
  // "WARN" is an abbreviation and not a name, so it parses to kDebug too.
  for (const char* other : {"", "warning", "WARN", "Info", " INFO", "ERROR "}) {
    EXPECT_EQ(ParseLevel(other), Level::kDebug) << other;
  }
}

}  // namespace
}  // namespace orvex::log
