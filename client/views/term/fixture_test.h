#pragma once

// What the dashboard's tests share: a State and a Controller that the test
// sets by hand, and a loop that the test runs until every task waits.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "client/mvc/mvc.h"
#include "client/views/term/grid.h"
#include "client/views/term/view.h"
#include "lib/chan/spawn.h"
#include "lib/metrics/counter.h"
#include "lib/metrics/histogram.h"
#include "lib/metrics/meter.h"
#include "lib/metrics/timer.h"
#include "util/errors.h"

namespace orvex::client::views::term::testing {

class fakeState : public mvc::State {
 public:
  std::pair<const metrics::Counter&, const metrics::Histogram&> GetBytesInMetrics() const override {
    return {count, hist};
  }
  std::pair<const metrics::Counter&, const metrics::Histogram&> GetBytesOutMetrics() const override {
    return {count, hist};
  }
  std::string GetClientVersion() const override { return clientVersion; }
  mvc::ConnStatus GetConnStatus() const override { return status; }
  std::pair<const metrics::Meter&, const metrics::Timer&> GetConnectionMetrics() const override {
    return {connMeter, timer};
  }
  std::vector<std::shared_ptr<proto::Protocol>> GetProtocols() const override { return {}; }
  std::string GetServerVersion() const override { return serverVersion; }
  std::vector<mvc::Tunnel> GetTunnels() const override { return tunnels; }
  mvc::UpdateStatus GetUpdateStatus() const override { return 0; }
  void SetUpdateStatus(mvc::UpdateStatus) override {}

  mvc::ConnStatus status = mvc::ConnStatus::Connecting;
  std::string clientVersion = "2.3.4";
  std::string serverVersion = "2.3.4";
  std::vector<mvc::Tunnel> tunnels;
  metrics::Counter count;
  metrics::Histogram hist;
  metrics::Meter connMeter;
  metrics::Timer timer;
};

// Hands out the state the test set, records quits and crashes.
class fakeController : public mvc::Controller {
 public:
  explicit fakeController(boost::asio::any_io_executor ex) : ex_(ex), updates_(ex) {}

  std::string GetWebInspectAddr() const override { return inspectAddr; }
  void Go(boost::asio::awaitable<void> task) override {
    chan::Spawn(ex_, std::move(task), [this](std::exception_ptr e) {
      if (e) crashes.push_back(util::DescribeException(e));
    });
  }
  boost::asio::awaitable<void> PlayRequest(mvc::Tunnel, std::string) override { co_return; }
  boost::asio::awaitable<void> Shutdown(std::string message) override {
    quits.push_back(std::move(message));
    co_return;
  }
  boost::asio::awaitable<mvc::StatePtr> State() override {
    ++stateCalls;
    co_return state;
  }
  boost::asio::awaitable<void> Update(mvc::StatePtr s) override { co_await updates_.In().Send(std::move(s)); }
  mvc::Updates& Updates() override { return updates_; }

  std::string inspectAddr = "127.0.0.1:4040";
  mvc::StatePtr state;
  std::vector<std::string> quits;
  std::vector<std::string> crashes;
  int stateCalls = 0;

 private:
  boost::asio::any_io_executor ex_;
  mvc::Updates updates_;
};

// A dashboard on an in-memory terminal. Each step runs the loop until
// every task waits, so the grid is then what the user would see.
struct Dashboard {
  explicit Dashboard(int w = 100, int h = 40, bool noTerminal = false)
      : grid(std::make_shared<GridScreen>(w, h, noTerminal)) {
    ctl.state = state;
    Do([this]() -> boost::asio::awaitable<void> { view = co_await NewTermView(ctl, ctx.get_executor(), grid); });
  }

  // Runs every ready handler until none is left: each spawned task then
  // waits (spawned tasks count as work, so run() would not return).
  void Settle() {
    ctx.restart();
    while (ctx.poll() > 0) {
    }
  }
  // Runs the task to its end, and everything it set off until all waits.
  void Do(std::function<boost::asio::awaitable<void>()> task) {
    bool done = false;
    chan::Spawn(ctx, [](std::function<boost::asio::awaitable<void>()> t, bool& d) -> boost::asio::awaitable<void> {
      co_await t();
      d = true;
    }(std::move(task), done));
    Settle();
    if (!done) throw std::runtime_error("the step is still waiting");
  }
  // Publishes the state, as the model does after every change.
  void Publish() {
    Do([this]() -> boost::asio::awaitable<void> { co_await ctl.Update(state); });
  }

  boost::asio::io_context ctx;
  std::shared_ptr<GridScreen> grid;
  fakeController ctl{ctx.get_executor()};
  std::shared_ptr<fakeState> state = std::make_shared<fakeState>();
  std::shared_ptr<TermView> view;
};

// The colours of a row's cells from x, for n cells, all equal to fg.
inline bool RowColoured(const GridScreen& g, int y, int x, int n, Attribute fg) {
  for (int i = x; i < x + n; ++i) {
    if (g.At(i, y).fg != fg || g.At(i, y).bg != kDefault) return false;
  }
  return true;
}

}  // namespace orvex::client::views::term::testing
