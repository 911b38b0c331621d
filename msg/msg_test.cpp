/*
 * Pins the registry's names and order, the round trip from name to message and back, and the
 * refusal of unknown names.
 */
#include "msg/msg.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvex::msg {
namespace {

TEST(Registry, OrderAndExactNames) {
  const std::vector<std::string_view> want = {
      "Auth",       "AuthResp", "ReqTunnel", "NewTunnel", "RegProxy",      "ReqProxy",
      "StartProxy", "Ping",     "Pong",      "UdpPacket", "TunnelAlready"};
  ASSERT_EQ(std::vector<std::string_view>(kTypeNames.begin(), kTypeNames.end()), want);
  for (std::string_view name : want) {
    auto m = NewMessage(name);
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(TypeName(*m), name);
  }
  EXPECT_FALSE(NewMessage("pong"));
  EXPECT_FALSE(NewMessage("Foo"));
  // Looks the name up by type, where the round trip above goes by index.
  EXPECT_EQ(kTypeName<TunnelAlready>, "TunnelAlready");
}

}  // namespace
}  // namespace orvex::msg
