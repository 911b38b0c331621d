/*
 * Checks the default timings, then the parser on good and bad text, then the loader with a lambda
 * in place of the real environment. Each case starts from a fresh ModelSettings, so a comparison
 * with Timings{} shows whether anything was changed. A returned error converts to true, which is
 * why success is written as EXPECT_FALSE.
 */
#include "client/model_settings.h"

#include <map>
#include <string>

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
  // These three defaults come from constants in other headers, so a change there shows up here.
  EXPECT_EQ(t.joinIdle, 300s);
  EXPECT_EQ(t.udpReplyIdle, 300s);
  EXPECT_EQ(t.teeTimeout, 120s);
  EXPECT_EQ(t.dialTimeout, 10s);
  EXPECT_EQ(t.handshakeTimeout, 10s);
  EXPECT_EQ(t.connectAnswerTimeout, 10s);
  EXPECT_EQ(t.authRespTimeout, 30s);
  EXPECT_TRUE(ModelSettings{}.crashInHeartbeat.empty());
  EXPECT_TRUE(ModelSettings{}.caFile.empty());
}

TEST(ModelSettings, TestSettingsOverrideNamedTimings) {
  ModelSettings s;
  // The extra blanks at the start, in the middle and at the end must be skipped without yielding
  // an empty pair.
  EXPECT_FALSE(ApplyTestSettings("  ping_interval=2s pong_grace=250ms  reconnect_first=1.5s crash_in_heartbeat=boom ", s));
  EXPECT_EQ(s.timings.pingInterval, 2s);
  EXPECT_EQ(s.timings.pongGrace, 250ms);
  EXPECT_EQ(s.timings.reconnectFirst, 1500ms);
  EXPECT_EQ(s.timings.pongCheck, 1s) << "keys not given keep their value";
  EXPECT_EQ(s.crashInHeartbeat, "boom");
  // Applied to the same s, so this call adds to the settings made by the first.
  EXPECT_FALSE(ApplyTestSettings("dial_timeout=1s handshake_timeout=2s connect_answer_timeout=3s auth_resp_timeout=4s", s));
  EXPECT_EQ(s.timings.dialTimeout, 1s);
  EXPECT_EQ(s.timings.handshakeTimeout, 2s);
  EXPECT_EQ(s.timings.connectAnswerTimeout, 3s);
  EXPECT_EQ(s.timings.authRespTimeout, 4s);
  // Empty text is what an unset variable gives, and it must succeed.
  EXPECT_FALSE(ApplyTestSettings("", s));
}

TEST(ModelSettings, BadTestSettingsAreErrors) {
  // The first three fail for want of '=', of any value and of a unit. In "nans" and "infs" the
  // final s is taken as the unit, leaving "nan" and "inf" as the number, and 3601s is just past
  // the cap.
  for (const char* text : {"ping_interval", "ping_interval=", "ping_interval=5", "ping_interval=-1s", "ping_interval=xs",
                           "ping_interval=0ms", "heartbeat=1s", "crash_in_heartbeat=", "ping_interval=nans",
                           "ping_interval=infs", "ping_interval=3601s", "ping_interval=1e999s", "ping_interval=1e-999s",
                           "ping_interval=0x10s", "ping_interval=+1s"}) {
    ModelSettings s;
    err::Error e = ApplyTestSettings(text, s);
    EXPECT_TRUE(e) << text;
    // EXPECT_TRUE does not end the test, so the message is looked at only when there is an error.
    if (e) {
      EXPECT_TRUE(e.Message().starts_with("VELMOR_TEST_SETTINGS: ")) << e.Message();
    }
    // Each text holds a single bad pair, so no timing may have moved from its default.
    EXPECT_EQ(s.timings, Timings{}) << text;
  }
}

// The loader is the one reader of the environment: each variable lands in
// its own field, and a limit that is no positive number leaves the default.
TEST(ModelSettings, LoadTestSettingsReadsTheEnvironmentOnce) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string wantText;
    Timings want;
  };
  Timings fast;
  fast.joinIdle = 150ms;
  fast.udpReplyIdle = 40ms;
  fast.teeTimeout = 2000ms;
  Timings beat;
  beat.pingInterval = 2s;
  // The third case fails each limit in a different way: zero, negative, and digits followed by a
  // letter.
  for (const Case& c : {
           Case{{}, "", Timings{}},
           Case{{{"VELMOR_TEST_JOIN_IDLE_MS", "150"}, {"VELMOR_TEST_UDP_IDLE_MS", "40"},
                 {"VELMOR_TEST_TEE_TIMEOUT_MS", "2000"}},
                "",
                fast},
           Case{{{"VELMOR_TEST_JOIN_IDLE_MS", "0"}, {"VELMOR_TEST_UDP_IDLE_MS", "-5"},
                 {"VELMOR_TEST_TEE_TIMEOUT_MS", "12x"}},
                "",
                Timings{}},
           Case{{{"VELMOR_TEST_SETTINGS", "ping_interval=2s"}}, "ping_interval=2s", beat},
       }) {
    int reads = 0;
    ModelSettings s;
    err::Result<std::string> text = LoadTestSettings(
        [&](const std::string& name) {
          ++reads;
          auto it = c.env.find(name);
          // An absent variable reads as an empty string, the form in which the loader sees an
          // unset one.
          return it == c.env.end() ? std::string() : it->second;
        },
        s);
    EXPECT_FALSE(text.err);
    EXPECT_EQ(text.value, c.wantText);
    EXPECT_EQ(s.timings, c.want);
    // Three limits and the settings text, each asked for once, whether set or not.
    EXPECT_EQ(reads, 4);
  }
  // An error in the settings text must come back through the loader and not be dropped like a bad
  // limit.
  ModelSettings s;
  err::Result<std::string> bad = LoadTestSettings([](const std::string& name) {
    return name == "VELMOR_TEST_SETTINGS" ? std::string("heartbeat=1s") : std::string();
  }, s);
  EXPECT_TRUE(bad.err);
}

}  // namespace
}  // namespace orvex::client
