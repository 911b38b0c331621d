#pragma once

// What the model, the controller and the views know of each other.
//
// Every operation that waits (a queue hand-off, a hub, a shutdown) is a
// coroutine on the loop; the rest are plain calls.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/context.h"
#include "util/broadcast.h"

namespace orvex::metrics {
class Counter;
class Histogram;
class Meter;
class Timer;
}  // namespace orvex::metrics

namespace orvex::client::mvc {

// The control connection's state as views show it. Other values can only
// come from a bug; views show them as unknown.
enum class ConnStatus : int {
  Connecting = 0,    // from start until the first control connection ends
  Reconnecting = 1,  // set before every attempt after the first
  Online = 2,        // a tunnel came up on the current control connection
};

// The words views show for a status: "Connecting...", "Reconnecting...",
// "Online", and "Unknown" for any other value.
std::string_view StatusWords(ConnStatus status);

// A tunnel's public URL split as /metrics labels it: the scheme ("http",
// "tcp"), and the host with the port when the URL has one
// ("web.example.net", "tcp.example.net:10022").
std::string PublicUrlScheme(std::string_view url);
std::string PublicUrlHost(std::string_view url);

// Update information; nothing in the client produces any, so it stays 0.
using UpdateStatus = int;

// Tunnels and connection contexts are the protocol handlers' own records.
using proto::Tunnel;
using proto::ConnectionContext;

// The state views read. The client model is its one implementation and
// answers from its live fields, so a State is read, not copied.
class State {
 public:
  virtual ~State();

  virtual std::pair<const metrics::Counter&, const metrics::Histogram&> GetBytesInMetrics() const = 0;
  virtual std::pair<const metrics::Counter&, const metrics::Histogram&> GetBytesOutMetrics() const = 0;
  virtual std::string GetClientVersion() const = 0;
  virtual ConnStatus GetConnStatus() const = 0;
  virtual std::pair<const metrics::Meter&, const metrics::Timer&> GetConnectionMetrics() const = 0;
  virtual std::vector<std::shared_ptr<proto::Protocol>> GetProtocols() const = 0;
  virtual std::string GetServerVersion() const = 0;
  virtual std::vector<Tunnel> GetTunnels() const = 0;
  virtual UpdateStatus GetUpdateStatus() const = 0;
  virtual void SetUpdateStatus(UpdateStatus status) = 0;
};

using StatePtr = std::shared_ptr<State>;
using Updates = util::Broadcast<StatePtr>;

class Model {
 public:
  virtual ~Model();

  // Replays a raw request against the tunnel's local service.
  virtual boost::asio::awaitable<void> PlayRequest(Tunnel tunnel, std::string payload) = 0;
  // The reconnecting control loop; never returns.
  virtual boost::asio::awaitable<void> Run() = 0;
  virtual boost::asio::awaitable<void> Shutdown() = 0;
};

class View {
 public:
  virtual ~View();

  virtual boost::asio::awaitable<void> Shutdown() = 0;
};

class Controller {
 public:
  virtual ~Controller();

  virtual std::string GetWebInspectAddr() const = 0;
  // Starts task on the loop; an exception escaping it ends the program with
  // the crash text. The task owns what it needs: a coroutine's parameters
  // live in its frame, a lambda's captures do not.
  virtual void Go(boost::asio::awaitable<void> task) = 0;
  // Hands a replay to the controller's loop; returns once it took it.
  virtual boost::asio::awaitable<void> PlayRequest(Tunnel tunnel, std::string payload) = 0;
  // Asks for the end of the program; message is printed last. Returns once
  // the controller's loop took the request.
  virtual boost::asio::awaitable<void> Shutdown(std::string message) = 0;
  // The current state, from the controller's loop.
  virtual boost::asio::awaitable<StatePtr> State() = 0;
  // Publishes a state; returns once the hub took it.
  virtual boost::asio::awaitable<void> Update(StatePtr state) = 0;
  virtual mvc::Updates& Updates() = 0;
};

}  // namespace orvex::client::mvc
