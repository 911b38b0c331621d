#pragma once

// The client's standing relation with the tunnel server: the reconnecting
// control loop, the table of live tunnels, the protocol handlers and the
// client's metrics. The model is also the State the views read.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/config/config.h"
#include "client/join.h"
#include "client/metrics.h"
#include "client/model_settings.h"
#include "client/mvc/mvc.h"
#include "conn/conn.h"
#include "conn/tls.h"
#include "lib/chan/crossing.h"
#include "lib/err/error.h"
#include "log/logger.h"
#include "msg/msg.h"

namespace orvex::client {

// The time of the last Pong on one control connection, written by the
// control loop and read by that connection's heartbeat. Each value is
// stored and loaded whole. The heartbeat compares the monotonic value, so
// that a jump of the system clock can neither fake nor hide a stale
// connection; the wall-clock value is only for the log.
struct LastPong {
  std::atomic<std::int64_t> monoNanos{0};  // steady clock
  std::atomic<std::int64_t> unixNanos{0};  // system clock, since the Unix epoch

  // Stores the current time in both.
  void Touch();
};

class ClientModel final : public mvc::Model,
                          public mvc::State,
                          public log::PrefixLogger,
                          public std::enable_shared_from_this<ClientModel> {
 public:
  // Use newClientModel.
  // The HTTP handler's hub and parsers run on ex.
  ClientModel(boost::asio::any_io_executor ex, const config::Configuration& config, mvc::Controller& ctl,
              const ModelSettings& settings, conn::TlsConfig tlsConfig,
              std::shared_ptr<boost::asio::ssl::context> proxyRoots);

  // mvc::Model
  boost::asio::awaitable<void> PlayRequest(mvc::Tunnel tunnel, std::string payload) override;
  boost::asio::awaitable<void> Run() override;
  boost::asio::awaitable<void> Shutdown() override;

  // mvc::State
  std::pair<const metrics::Counter&, const metrics::Histogram&> GetBytesInMetrics() const override;
  std::pair<const metrics::Counter&, const metrics::Histogram&> GetBytesOutMetrics() const override;
  std::string GetClientVersion() const override;
  mvc::ConnStatus GetConnStatus() const override { return connStatus_; }
  std::pair<const metrics::Meter&, const metrics::Timer&> GetConnectionMetrics() const override;
  std::vector<std::shared_ptr<proto::Protocol>> GetProtocols() const override { return protocols_; }
  std::string GetServerVersion() const override;
  std::vector<mvc::Tunnel> GetTunnels() const override;
  mvc::UpdateStatus GetUpdateStatus() const override { return updateStatus_; }
  void SetUpdateStatus(mvc::UpdateStatus status) override { updateStatus_ = status; }

  // One control connection from dial to failure; returns when it is over.
  boost::asio::awaitable<void> control();
  // Watches one control connection: a Ping every interval, and the
  // connection closed when its Pong is overdue.
  boost::asio::awaitable<void> heartbeat(std::shared_ptr<LastPong> lastPong, std::shared_ptr<conn::Conn> c);
  // Serves one ReqProxy: a proxy connection from dial to close.
  boost::asio::awaitable<void> proxy();

  // Publishes the model to the controller's hub.
  boost::asio::awaitable<void> update();

  // Dials the tunnel server, through the HTTP proxy when one is set, with
  // the model's trust settings: the control and every proxy connection.
  boost::asio::awaitable<err::Result<std::unique_ptr<conn::Conn>>> DialServer(std::string_view type);

  // Read by proxy tasks.
  const std::string& Id() const { return id_; }
  const std::map<std::string, mvc::Tunnel>& Tunnels() const { return tunnels_; }
  ClientMetrics& Metrics() { return *metrics_; }
  const Timings& GetTimings() const { return timings_; }
  const std::string& ServerAddr() const { return serverAddr_; }
  const std::string& ProxyUrl() const { return proxyUrl_; }
  const conn::TlsConfig& TlsConfig() const { return tlsConfig_; }
  int CountNewTunnelError() const { return countNewTunnelError_; }
  const std::map<std::string, std::shared_ptr<proto::Protocol>>& ProtoMap() const { return protoMap_; }
  // Where joined connections are copied; null: on the model's loop.
  DataLoops* Loops() const { return dataLoops_; }

  // A join handed to a data loop, back on the model's loop when it is over:
  // its counts (or the exception that escaped it), its connections, closed,
  // to be destroyed here, and what its proxy task left with it. The proxy
  // task itself ends at the hand-off, so an idle pair keeps nothing on the
  // model's loop.
  struct AwayJoin : JoinReport {
    std::string publicUrl;
    metrics::TimePoint start;
    std::size_t loop = 0;
  };
  // The one channel every away join reports on, and the one task on the
  // model's loop (ex) that takes the reports in turn, started with the first.
  chan::Crossing<AwayJoin> AwayJoins(const boost::asio::any_io_executor& ex);

  ~ClientModel() override;

 private:
  // Handles one message of the read loop.
  boost::asio::awaitable<void> dispatch(conn::Conn& c, msg::Message m, LastPong& lastPong);
  boost::asio::awaitable<void> newTunnel(conn::Conn& c, const msg::NewTunnel& m);
  boost::asio::awaitable<void> refusedTunnel();

  std::string id_;
  // The loop is single-threaded: the control loop writes these between its
  // waits, so every reader sees a whole table.
  std::map<std::string, mvc::Tunnel> tunnels_;
  std::unique_ptr<ClientMetrics> metrics_;
  mvc::UpdateStatus updateStatus_ = 0;
  mvc::ConnStatus connStatus_ = mvc::ConnStatus::Connecting;
  std::map<std::string, std::shared_ptr<proto::Protocol>> protoMap_;
  std::vector<std::shared_ptr<proto::Protocol>> protocols_;
  mvc::Controller& ctl_;
  std::string serverAddr_;
  std::string proxyUrl_;
  std::string authToken_;
  std::string clientToken_;
  conn::TlsConfig tlsConfig_;
  // Trust roots for an https proxy: the host's, plus ca_file's when given;
  // null for the host's alone.
  std::shared_ptr<boost::asio::ssl::context> proxyRoots_;
  std::uint32_t userId_ = 0;
  int countNewTunnelError_ = 0;
  Timings timings_;
  std::string crashInHeartbeat_;
  DataLoops* dataLoops_ = nullptr;
  boost::asio::awaitable<void> takeAwayJoins(chan::Crossing<AwayJoin> joins);
  std::optional<chan::Crossing<AwayJoin>> awayJoins_;
};

// Creates the model: the protocol registry, the metrics, the settings taken
// from the configuration, and the trust roots (the embedded root, or
// settings.caFile instead of it). Fails when the trust roots cannot be
// loaded. The model's tasks run on ex, the loop.
err::Result<std::shared_ptr<ClientModel>> newClientModel(boost::asio::any_io_executor ex,
                                                         const config::Configuration& config, mvc::Controller& ctl,
                                                         const ModelSettings& settings = {});

}  // namespace orvex::client
