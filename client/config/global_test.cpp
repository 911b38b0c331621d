/*
 * Checks that the process configuration starts out null, can be published once and stays readable
 * afterwards, while the server version can be set again and again.
 */
#include "client/config/global.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvex::client::config {
namespace {

// The only test in this binary that publishes the process configuration.
TEST(ConfigGlobal, SetOnce) {
  EXPECT_EQ(Global(), nullptr);
  Configuration c;
  c.InspectAddr = "disabled";
  c.UserId = 7;
  SetGlobal(c);
  ASSERT_NE(Global(), nullptr);
  EXPECT_EQ(Global()->InspectAddr, "disabled");
  EXPECT_EQ(Global()->UserId, 7u);

  // The refused second publish must also leave the first configuration untouched.
  Configuration other;
  EXPECT_THROW(SetGlobal(other), std::logic_error);
  EXPECT_EQ(Global()->InspectAddr, "disabled");
}

TEST(ConfigGlobal, ServerVersion) {
  SetServerVersion("");
  EXPECT_EQ(ServerVersion(), "");
  SetServerVersion("1.40");
  EXPECT_EQ(ServerVersion(), "1.40");
}

}  // namespace
}  // namespace orvex::client::config
