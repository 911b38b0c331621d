#pragma once

// Replaying a captured request: a private leg of its own to the tunnel's
// local service (the tunnel server is not involved), wrapped by the
// tunnel's handler exactly as a visitor's leg is, so that the HTTP capture
// records the replay as a new transaction. ClientModel::PlayRequest is the
// task; this is its body.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/mvc/mvc.h"
#include "conn/conn.h"
#include "conn/tee.h"
#include "log/logger.h"

namespace orvex::client {

// The longest a replay leg stays open, from its wrap until the local
// service ends its answer. A service that keeps idle connections open never
// ends it by itself. The capture stops watching an inspected leg this long
// after the wrap (a replay runs no copy loop, so nothing restarts the tee's
// timer) and records nothing that comes later, so waiting longer would only
// hold a connection and a task for nobody.
inline constexpr std::chrono::seconds kReplayLimit = conn::kHttpTimeout;

// Replays take the capture's own limit from the model's timings
// (teeTimeout), so a test that shortens one shortens both.

// The client address a replayed transaction carries: a replay has no
// visitor, and the views show this as its origin.
inline constexpr std::string_view kReplayClientAddr = "127.0.0.1";

// Dials tunnel.LocalAddr (type "prv", no TLS), wraps the leg with the
// tunnel's handler (context: the tunnel and kReplayClientAddr), writes
// payload in one write and reads, discarding what comes, until the service
// ends the stream, a read fails or limit has passed since the wrap. A failed
// dial is logged on log as a warning: "Failed to open private leg to <addr>:
// <error>". The leg is closed on every way out.
boost::asio::awaitable<void> playRequest(log::Logger& log, mvc::Tunnel tunnel, std::string payload,
                                         conn::Clock::duration limit);

}  // namespace orvex::client
