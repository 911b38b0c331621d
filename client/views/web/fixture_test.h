#pragma once

// An inspector on a free port of 127.0.0.1 with a fake controller, and a
// Beast client on the same loop.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "client/mvc/mvc.h"
#include "client/views/web/http.h"
#include "client/views/web/view.h"
#include "lib/chan/chan.h"
#include "proto/protocol.h"

// ASSERT_EQ for a test's coroutine, which cannot use a plain return.
#define CO_ASSERT_EQ(a, b)     \
  do {                         \
    if (!((a) == (b))) {       \
      EXPECT_EQ(a, b);         \
      co_return;               \
    }                          \
  } while (0)

namespace orvex::client::views::web::testing {

class FakeProtocol final : public proto::Protocol {
 public:
  explicit FakeProtocol(std::string name) : name_(std::move(name)) {}
  std::string_view GetName() const override { return name_; }
  std::unique_ptr<conn::Conn> WrapConn(std::unique_ptr<conn::Conn> c, mvc::ConnectionContext) override { return c; }

 private:
  std::string name_;
};

class FakeState final : public mvc::State {
 public:
  std::vector<mvc::Tunnel> tunnels;

  std::pair<const metrics::Counter&, const metrics::Histogram&> GetBytesInMetrics() const override { std::abort(); }
  std::pair<const metrics::Counter&, const metrics::Histogram&> GetBytesOutMetrics() const override { std::abort(); }
  std::string GetClientVersion() const override { return "2.3.4"; }
  mvc::ConnStatus GetConnStatus() const override { return mvc::ConnStatus::Online; }
  std::pair<const metrics::Meter&, const metrics::Timer&> GetConnectionMetrics() const override { std::abort(); }
  std::vector<std::shared_ptr<proto::Protocol>> GetProtocols() const override { return {}; }
  std::string GetServerVersion() const override { return "test"; }
  std::vector<mvc::Tunnel> GetTunnels() const override { return tunnels; }
  mvc::UpdateStatus GetUpdateStatus() const override { return 0; }
  void SetUpdateStatus(mvc::UpdateStatus) override {}
};

struct Play {
  mvc::Tunnel tunnel;
  std::string payload;
};

class FakeController final : public mvc::Controller {
 public:
  explicit FakeController(boost::asio::io_context& ioc) : ioc_(ioc), updates_(ioc.get_executor()) {}

  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  std::vector<Play> plays;
  // Set to make State or PlayRequest raise, as a broken controller would.
  bool stateFails = false;
  bool playFails = false;

  std::string GetWebInspectAddr() const override { return "127.0.0.1:0"; }
  // An escaped exception ends the test's loop with it.
  void Go(boost::asio::awaitable<void> task) override;
  boost::asio::awaitable<void> PlayRequest(mvc::Tunnel tunnel, std::string payload) override;
  boost::asio::awaitable<void> Shutdown(std::string) override { co_return; }
  boost::asio::awaitable<mvc::StatePtr> State() override;
  boost::asio::awaitable<void> Update(mvc::StatePtr) override { co_return; }
  mvc::Updates& Updates() override { return updates_; }

 private:
  boost::asio::io_context& ioc_;
  mvc::Updates updates_;
};

using Stream = boost::beast::tcp_stream;
using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the inspector and its transaction view; returns once it listens.
  void Start(WebViewOptions options = {});
  // Runs body on the loop until it ends (failing the test after a bound).
  void Run(std::function<boost::asio::awaitable<void>()> body);

  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  Request Get(std::string target) const;
  boost::asio::awaitable<Response> Fetch(Request req);
  // Opens the feed with a browser's handshake (Origin of this server).
  boost::asio::awaitable<std::unique_ptr<WsStream>> OpenPage(int receiveBuffer = 0);
  boost::asio::awaitable<std::string> ReadMessage(WsStream& ws);
  boost::asio::awaitable<void> Publish(std::string text);
  // Waits until the view reports this many open pages.
  boost::asio::awaitable<void> WaitPages(std::size_t n);

  // The log so far, and how many of its lines hold text.
  std::string Log();
  int LogCount(std::string_view text);

  std::unique_ptr<boost::asio::io_context> ioc_ = std::make_unique<boost::asio::io_context>();
  std::unique_ptr<FakeController> ctl_ = std::make_unique<FakeController>(*ioc_);
  std::unique_ptr<TxnHub> txns_ = std::make_unique<TxnHub>(ioc_->get_executor());
  std::shared_ptr<WebView> view_;
  std::shared_ptr<WebHttpView> httpView_;
  std::uint16_t port_ = 0;
  std::size_t pages_ = 0;
  chan::Chan<std::size_t> pagesChanged_;

 private:
  std::string dir_;
  int logFd_ = -1;
};

// A captured transaction as the capture publishes it: the request parsed
// from raw bytes, from a visitor of the given tunnel.
proto::HttpTxnPtr Captured(std::string_view rawRequest, const mvc::Tunnel& tunnel, std::string clientAddr);
// The response parsed from raw bytes, as the capture's second publication
// carries it.
void Respond(proto::HttpTxn& txn, std::string_view rawResponse);

}  // namespace orvex::client::views::web::testing
