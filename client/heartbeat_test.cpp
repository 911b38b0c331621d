/*
 * Checks the text FormatLogTime builds, with TZ pinned for the test and restored afterwards so
 * that the machine's own zone plays no part.
 */
#include "client/heartbeat.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>

namespace orvex::client {
namespace {

TEST(FormatLogTime, LocalTimeWithTheFractionThatIsNotZero) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may overwrite what getenv returned; old then serves only to tell unset
  // from empty.
  std::string saved = old ? old : "";
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  // The digit separator in each value divides seconds from nanoseconds.
  struct {
    std::int64_t nanos;
    const char* want;
  } cases[] = {
      {1493864430'500000000, "2017-05-04 10:20:30.5 +0800 CST"},
      {1493864430'000000000, "2017-05-04 10:20:30 +0800 CST"},
      {1493864430'000000001, "2017-05-04 10:20:30.000000001 +0800 CST"},
      {1493864430'123456780, "2017-05-04 10:20:30.12345678 +0800 CST"},
      // A router's clock before NTP has answered.
      {0, "1970-01-01 08:00:00 +0800 CST"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogTime(c.nanos), c.want) << c.nanos;
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace orvex::client
