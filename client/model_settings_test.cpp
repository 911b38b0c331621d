#include "client/model_settings.h"

#include <gtest/gtest.h>

namespace orvex::client {
namespace {

using namespace std::chrono_literals;

// The real timeline; test settings may only shorten it.
TEST(ModelSettings, DefaultsAreTheRealTimings) {
  Timings t;
  EXPECT_EQ(t.pingInterval, 20s);
  EXPECT_EQ(t.pongCheck, 1s);
  EXPECT_EQ(t.pongGrace, 15s);
  EXPECT_EQ(t.reconnectFirst, 1s);
  EXPECT_EQ(t.reconnectMax, 30s);
  EXPECT_EQ(t.refusalPause, 1s);
  EXPECT_TRUE(ModelSettings{}.crashInHeartbeat.empty());
  EXPECT_TRUE(ModelSettings{}.caFile.empty());
}

TEST(ModelSettings, TestSettingsOverrideNamedTimings) {
  ModelSettings s;
  EXPECT_FALSE(ApplyTestSettings("  ping_interval=2s pong_grace=250ms  reconnect_first=1.5s crash_in_heartbeat=boom ", s));
  EXPECT_EQ(s.timings.pingInterval, 2s);
  EXPECT_EQ(s.timings.pongGrace, 250ms);
  EXPECT_EQ(s.timings.reconnectFirst, 1500ms);
  EXPECT_EQ(s.timings.pongCheck, 1s) << "keys not given keep their value";
  EXPECT_EQ(s.crashInHeartbeat, "boom");
  EXPECT_FALSE(ApplyTestSettings("", s));
}

TEST(ModelSettings, BadTestSettingsAreErrors) {
  for (const char* text : {"ping_interval", "ping_interval=", "ping_interval=5", "ping_interval=-1s", "ping_interval=xs",
                           "ping_interval=0ms", "heartbeat=1s", "crash_in_heartbeat="}) {
    ModelSettings s;
    err::Error e = ApplyTestSettings(text, s);
    EXPECT_TRUE(e) << text;
    if (e) {
      EXPECT_TRUE(e.Message().starts_with("VELMOR_TEST_SETTINGS: ")) << e.Message();
    }
    EXPECT_EQ(s.timings, Timings{}) << text;
  }
}

}  // namespace
}  // namespace orvex::client
