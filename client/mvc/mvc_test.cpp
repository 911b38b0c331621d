/*
 * Pins the numbers behind the connection status and checks that a connection context does not
 * follow later changes to its tunnel.
 */
#include "client/mvc/mvc.h"

#include <gtest/gtest.h>

namespace orvex::client::mvc {
namespace {

// Views show the status by these numbers.
TEST(ConnStatusTest, ValuesAreFixed) {
  EXPECT_EQ(static_cast<int>(ConnStatus::Connecting), 0);
  EXPECT_EQ(static_cast<int>(ConnStatus::Reconnecting), 1);
  EXPECT_EQ(static_cast<int>(ConnStatus::Online), 2);
}

TEST(ConnectionContextTest, HoldsItsOwnCopyOfTheTunnel) {
  Tunnel t{"http://a.example", nullptr, "127.0.0.1:80"};
  ConnectionContext ctx{t, "1.2.3.4:5"};
  // Changed after ctx was built; a context referring to t would now show port 81.
  t.LocalAddr = "127.0.0.1:81";
  EXPECT_EQ(ctx.Tunnel.LocalAddr, "127.0.0.1:80");
  EXPECT_EQ(ctx.ClientAddr, "1.2.3.4:5");
}

}  // namespace
}  // namespace orvex::client::mvc
