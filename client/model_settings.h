#pragma once

// What the client model takes besides the configuration: the trust root of
// a private tunnel server, the timings of the control connection and the
// data path's limits. Tests may shorten the timings through the
// environment, read once at start-up by LoadTestSettings; the defaults are
// the real ones.

#include <chrono>
#include <string>
#include <string_view>

#include "client/join.h"
#include "client/process_udp.h"
#include "conn/tee.h"
#include "lib/err/error.h"
#include "lib/ini/ini.h"

namespace orvex::client {

class DataLoops;

struct Timings {
  // The heartbeat: a Ping this often, a look for its Pong this often, and
  // the longest a Pong may take (exactly this long still counts).
  std::chrono::nanoseconds pingInterval = std::chrono::seconds(20);
  std::chrono::nanoseconds pongCheck = std::chrono::seconds(1);
  std::chrono::nanoseconds pongGrace = std::chrono::seconds(15);
  // The reconnect wait: starts here, doubles up to the cap, and starts over
  // after a connection that had a tunnel.
  std::chrono::nanoseconds reconnectFirst = std::chrono::seconds(1);
  std::chrono::nanoseconds reconnectMax = std::chrono::seconds(30);
  // Reading stops this long after each refused tunnel.
  std::chrono::nanoseconds refusalPause = std::chrono::seconds(1);
  // The data path: a joined pair's idle limit, a UDP tunnel's reply
  // socket's, and how long the capture watches an inspected leg (a replay
  // leg stays open as long).
  std::chrono::nanoseconds joinIdle = kJoinIdle;
  std::chrono::nanoseconds udpReplyIdle = kUdpReplyIdle;
  std::chrono::nanoseconds teeTimeout = conn::kHttpTimeout;
  // Limits of setting up a connection to the tunnel server, so that a
  // server or proxy that stops answering fails the attempt instead of
  // holding it for ever: the dial (look-up and connect), the TLS handshake,
  // an HTTP proxy's answer to CONNECT, and the AuthResp after the Auth was
  // written.
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds connectAnswerTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds authRespTimeout = std::chrono::seconds(30);

  friend bool operator==(const Timings&, const Timings&) = default;
};

struct ModelSettings {
  // PEM trust roots for the tunnel server, used instead of the embedded
  // root (config.ini's ca_file). Empty: the embedded root.
  std::string caFile;
  Timings timings;
  // Where joined connections are copied: these loops, or the model's own
  // loop when null or empty. Not owned; outlives the model.
  DataLoops* dataLoops = nullptr;
  // Test only: the heartbeat raises this text as soon as it starts, so that
  // the crash path can be seen end to end. Empty: never.
  std::string crashInHeartbeat;
};

// The environment variable that carries test settings.
inline constexpr std::string_view kTestSettingsEnv = "VELMOR_TEST_SETTINGS";

// Applies test settings to s: blank-separated key=value pairs. Keys:
// ping_interval, pong_check, pong_grace, reconnect_first, reconnect_max,
// refusal_pause, dial_timeout, handshake_timeout, connect_answer_timeout,
// auth_resp_timeout (durations such as 250ms or 2s) and crash_in_heartbeat
// (a text without blanks). An unknown key or a bad value is an error.
err::Error ApplyTestSettings(std::string_view text, ModelSettings& s);

// The one reading of the test-only environment, at start-up: applies
// kTestSettingsEnv (see ApplyTestSettings) and the data path's limits in
// decimal milliseconds, VELMOR_TEST_JOIN_IDLE_MS, VELMOR_TEST_UDP_IDLE_MS
// and VELMOR_TEST_TEE_TIMEOUT_MS (a value that is not a positive number is
// ignored). Returns the kTestSettingsEnv text, empty when unset.
err::Result<std::string> LoadTestSettings(const ini::Getenv& getenv, ModelSettings& s);

}  // namespace orvex::client
