#pragma once

// The program's spine above the control connection: owns the model and the
// views, starts every long-running task through Go, relays commands and
// distributes the model's state.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/config/config.h"
#include "client/model_settings.h"
#include "client/mvc/mvc.h"
#include "lib/chan/chan.h"
#include "lib/err/error.h"
#include "log/logger.h"

namespace orvex::client {

class ClientModel;

namespace detail {

// The commands the controller's loop serves.
struct cmdQuit {
  std::string message;
};
struct cmdPlayRequest {
  mvc::Tunnel tunnel;
  std::string payload;
};
using command = std::variant<cmdQuit, cmdPlayRequest>;

}  // namespace detail

class Controller final : public mvc::Controller,
                         public log::PrefixLogger,
                         public std::enable_shared_from_this<Controller> {
 public:
  // Use NewController: tasks the controller starts hold it alive.
  explicit Controller(boost::asio::any_io_executor ex);

  // Creates the client model and stores it. Fails when its trust roots
  // cannot be loaded.
  err::Result<std::shared_ptr<ClientModel>> SetupModel(const config::Configuration& config,
                                                       const ModelSettings& settings = {});
  // A model set before Run serves instead of one made by SetupModel; state
  // is what State returns until the model publishes one.
  void SetModel(std::shared_ptr<mvc::Model> model, mvc::StatePtr state);
  void AddView(std::shared_ptr<mvc::View> view);

  // Sets up views and model and serves the loop until the program ends
  // through Exit (so in production it never returns).
  boost::asio::awaitable<void> Run(config::Configuration config);

  std::string GetWebInspectAddr() const override;
  void Go(boost::asio::awaitable<void> task) override;
  boost::asio::awaitable<void> PlayRequest(mvc::Tunnel tunnel, std::string payload) override;
  boost::asio::awaitable<void> Shutdown(std::string message) override;
  boost::asio::awaitable<mvc::StatePtr> State() override;
  boost::asio::awaitable<void> Update(mvc::StatePtr state) override;
  mvc::Updates& Updates() override { return updates_; }

  const boost::asio::any_io_executor& Executor() const { return ex_; }

  // Tests end the program without ending the process: the hook gets the
  // message Exit would print, and Run then returns.
  void SetExitForTest(std::function<void(std::string)> exitFn) { exit_ = std::move(exitFn); }

 private:
  boost::asio::awaitable<void> setupViews();
  void crashed(std::exception_ptr e);
  boost::asio::awaitable<void> doShutdown();
  boost::asio::awaitable<void> shutdownThenReport(std::string message, chan::Chan<std::string> done);
  boost::asio::awaitable<void> leave(chan::Chan<mvc::StatePtr> listener);

  boost::asio::any_io_executor ex_;
  mvc::Updates updates_;
  std::shared_ptr<mvc::Model> model_;
  mvc::StatePtr initialState_;
  std::vector<std::shared_ptr<mvc::View>> views_;
  chan::Chan<detail::command> cmds_;
  chan::Chan<mvc::StatePtr> state_;
  config::Configuration config_;
  std::function<void(std::string)> exit_;
};

std::shared_ptr<Controller> NewController(boost::asio::any_io_executor ex);

}  // namespace orvex::client
