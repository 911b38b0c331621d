#include "client/controller.h"

#include <exception>
#include <optional>
#include <utility>

#include "client/main.h"
#include "client/model.h"
#include "client/views/term/http.h"
#include "client/views/term/view.h"
#include "client/views/web/http.h"
#include "client/views/web/status.h"
#include "client/views/web/view.h"
#include "proto/http.h"
#include "lib/chan/spawn.h"
#include "lib/chan/wait_group.h"
#include "util/errors.h"

namespace orvex::client {

namespace {

using boost::asio::awaitable;

awaitable<void> runThenDone(awaitable<void> task, std::shared_ptr<chan::WaitGroup> wg) {
  co_await std::move(task);
  wg->Done();
}

awaitable<void> unregThenSignal(mvc::Updates& updates, chan::Chan<mvc::StatePtr> listener,
                                chan::Chan<bool> left) {
  co_await updates.UnReg(listener);
  co_await left.Send(true);
}

}  // namespace

Controller::Controller(boost::asio::any_io_executor ex)
    : ex_(ex), updates_(ex), exit_([](std::string message) { Exit(message); }) {
  AddLogPrefix("controller");
}

std::shared_ptr<Controller> NewController(boost::asio::any_io_executor ex) {
  return std::make_shared<Controller>(std::move(ex));
}

err::Result<std::shared_ptr<ClientModel>> Controller::SetupModel(const config::Configuration& config,
                                                                 const ModelSettings& settings) {
  auto model = newClientModel(ex_, config, *this, settings);
  if (model.err) return model.err;
  SetModel(model.value, model.value);
  return model.value;
}

void Controller::SetModel(std::shared_ptr<mvc::Model> model, mvc::StatePtr state) {
  model_ = std::move(model);
  initialState_ = std::move(state);
}

void Controller::AddView(std::shared_ptr<mvc::View> view) { views_.push_back(std::move(view)); }

std::string Controller::GetWebInspectAddr() const { return config_.InspectAddr; }

void Controller::Go(awaitable<void> task) {
  chan::Spawn(ex_, std::move(task), [self = shared_from_this()](std::exception_ptr e) {
    if (e) self->crashed(std::move(e));
  });
}

void Controller::crashed(std::exception_ptr e) {
  // The stack is the loop's at the task's end, not the raise site: a
  // coroutine leaves no stack of its own behind.
  std::string text = util::MakePanicTrace(util::DescribeException(e), util::CurrentStack());
  Error("%s", text);
  chan::Spawn(ex_, [](chan::Chan<detail::command> cmds, std::string text) -> awaitable<void> {
    detail::command quit = detail::cmdQuit{std::move(text)};
    co_await cmds.Send(std::move(quit));
  }(cmds_, std::move(text)));
}

awaitable<void> Controller::PlayRequest(mvc::Tunnel tunnel, std::string payload) {
  // Named first: GCC 12 copies a braced temporary handed by value to a
  // coroutine byte for byte, which leaves a short string pointing into the
  // caller's frame.
  detail::command play = detail::cmdPlayRequest{std::move(tunnel), std::move(payload)};
  co_await cmds_.Send(std::move(play));
}

awaitable<void> Controller::Shutdown(std::string message) {
  detail::command quit = detail::cmdQuit{std::move(message)};
  co_await cmds_.Send(std::move(quit));
}

awaitable<mvc::StatePtr> Controller::State() {
  std::optional<mvc::StatePtr> s = co_await state_.Recv();
  co_return s ? *s : nullptr;
}

awaitable<void> Controller::Update(mvc::StatePtr state) { co_await updates_.In().Send(std::move(state)); }

awaitable<void> Controller::setupViews() {
  // Each view is appended before the model starts, so that a view that
  // registers on Updates while it is made sees every state.
  std::shared_ptr<views::web::WebView> web;
  if (config_.InspectAddr != config::kInspectDisabled) {
    web = views::web::NewWebView(*this, config_.InspectAddr, ex_);
    views::web::StatusSource status;
    status.serverAddr = config_.ServerAddr;
    if (auto client = std::dynamic_pointer_cast<ClientModel>(model_)) {
      status.clientId = [client] { return client->Id(); };
      const ClientMetrics& m = client->Metrics();
      status.proxySetup = &m.proxySetupTimer;
      status.connDurations = &m.connDurations;
      status.setupDurations = &m.setupDurations;
      status.receivedSizes = &m.receivedSizes;
      status.sentSizes = &m.sentSizes;
      status.reconnects = &m.reconnects;
      status.tunnelFigures = [client](const std::string& url) {
        std::vector<std::int64_t> v = client->Metrics().perTunnel.Get(url);
        return std::array<std::int64_t, 3>{v[ClientMetrics::kTunnelConnections], v[ClientMetrics::kTunnelReceived],
                                           v[ClientMetrics::kTunnelSent]};
      };
    }
    views::web::AddStatusRoutes(*web, std::move(status));
    AddView(web);
  }
  // The dashboard owns the terminal, so not when the log goes there.
  std::shared_ptr<views::term::TermView> term;
  if (config_.LogTo != "stdout") {
    term = co_await views::term::NewTermView(*this, ex_);
    AddView(term);
  }
  for (const auto& protocol : initialState_->GetProtocols()) {
    auto* http = dynamic_cast<proto::Http*>(protocol.get());
    if (http == nullptr) continue;
    if (term) AddView(term->NewHttpView(*http));
    if (web) AddView(web->NewHttpView(*http));
  }
}

awaitable<void> Controller::doShutdown() {
  Info("Shutting down");
  auto wg = std::make_shared<chan::WaitGroup>();
  wg->Add(static_cast<long>(views_.size()) + 1);
  for (const auto& v : views_) Go(runThenDone(v->Shutdown(), wg));
  Go(runThenDone(model_->Shutdown(), wg));
  co_await wg->Wait();
}

awaitable<void> Controller::shutdownThenReport(std::string message, chan::Chan<std::string> done) {
  auto self = shared_from_this();
  co_await doShutdown();
  co_await done.Send(std::move(message));
}

awaitable<void> Controller::leave(chan::Chan<mvc::StatePtr> listener) {
  // The hub may be handing us a state right now: keep taking them until it
  // has accepted the removal.
  chan::Chan<bool> left;
  chan::Spawn(ex_, unregThenSignal(updates_, listener, left));
  for (bool gone = false; !gone;) {
    co_await chan::Select(chan::OnRecv(listener), chan::OnRecv(left, [&](std::optional<bool>) { gone = true; }));
  }
}

// GCC 12 takes Asio's aligned_alloc and free of this frame for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> Controller::Run(config::Configuration config) {
  auto self = shared_from_this();
  config_ = std::move(config);
  if (!model_) {
    auto m = SetupModel(config_);
    if (m.err) {
      exit_(m.err.Message());
      co_return;
    }
  }
  co_await setupViews();
  Go(model_->Run());

  chan::Chan<mvc::StatePtr> listener = co_await updates_.Reg();
  chan::Chan<std::string> done;
  mvc::StatePtr current = initialState_;
  for (;;) {
    std::optional<detail::command> cmd;
    std::optional<std::string> finished;
    co_await chan::Select(
        chan::OnRecv(cmds_, [&](std::optional<detail::command> c) { cmd = std::move(c); }),
        chan::OnRecv(listener,
                     [&](std::optional<mvc::StatePtr> s) {
                       if (s && *s) current = std::move(*s);
                     }),
        chan::OnSend(state_, current), chan::OnRecv(done, [&](std::optional<std::string> m) { finished = std::move(m); }));
    if (cmd) {
      if (auto* quit = std::get_if<detail::cmdQuit>(&*cmd)) {
        // A plain task, so that the loop keeps serving while views shut down.
        chan::Spawn(ex_, shutdownThenReport(std::move(quit->message), done));
      } else if (auto* play = std::get_if<detail::cmdPlayRequest>(&*cmd)) {
        Go(model_->PlayRequest(std::move(play->tunnel), std::move(play->payload)));
      }
    }
    if (finished) {
      exit_(std::move(*finished));
      break;
    }
  }
  co_await leave(listener);
}
#pragma GCC diagnostic pop

}  // namespace orvex::client
