/*
 * Pins the version strings, so changing one means updating this test.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace orvex::version {

TEST(Version, Strings) {
  EXPECT_EQ(Full(), "2.3.4");
  EXPECT_EQ(kProto, "4");
  EXPECT_EQ(kMajorMinor, "2.1");
}

}  // namespace orvex::version
