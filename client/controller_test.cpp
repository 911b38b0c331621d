/*
 * Runs a whole Controller against a fake model and fake views, with an exit hook in place of the
 * end of the process. The fixture installs both before Run; a test then acts from a task beside
 * Run, or queues its work ahead of it, and makes its last checks once Run has returned. The fakes
 * report through channels and counters, so a test can stop a shutdown halfway and look at what the
 * loop does meanwhile.
 */
#include "client/controller.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "conn/testing/fixture.h"
#include "lib/chan/chan.h"
#include "lib/metrics/counter.h"
#include "lib/metrics/histogram.h"
#include "lib/metrics/meter.h"
#include "lib/metrics/timer.h"
#include "version/service.h"

namespace orvex::client {
namespace {

using boost::asio::awaitable;
using conn::testing::LogCapture;
using conn::testing::RunTask;
using conn::testing::Yield;

// A State that names itself, so tests can tell states apart.
class namedState : public mvc::State {
 public:
  explicit namedState(std::string name) : name(std::move(name)) {}
  // The pair holds references to the members below, so it must not outlive this state.
  std::pair<const metrics::Counter&, const metrics::Histogram&> GetBytesInMetrics() const override { return {count, hist}; }
  std::pair<const metrics::Counter&, const metrics::Histogram&> GetBytesOutMetrics() const override {
    return {count, hist};
  }
  std::string GetClientVersion() const override { return name; }
  mvc::ConnStatus GetConnStatus() const override { return mvc::ConnStatus::Connecting; }
  std::pair<const metrics::Meter&, const metrics::Timer&> GetConnectionMetrics() const override {
    return {meter, timer};
  }
  // With no protocols, setupViews adds no HTTP view on top of those the test and the configuration
  // ask for.
  std::vector<std::shared_ptr<proto::Protocol>> GetProtocols() const override { return {}; }
  std::string GetServerVersion() const override { return {}; }
  std::vector<mvc::Tunnel> GetTunnels() const override { return {}; }
  mvc::UpdateStatus GetUpdateStatus() const override { return 0; }
  void SetUpdateStatus(mvc::UpdateStatus) override {}

  std::string name;
  metrics::Counter count;
  metrics::Histogram hist;
  metrics::Meter meter;
  metrics::Timer timer;
};

// A model whose operations report to the test through queues.
class fakeModel : public mvc::Model, public namedState {
 public:
  // Model and state are one object here, so the fixture can pass it for both arguments of
  // SetModel, as SetupModel does with the client model.
  fakeModel() : namedState("model") {}

  // Runs in a task that the controller starts with Go, so a send that waits for the test does not
  // hold up the loop.
  awaitable<void> PlayRequest(mvc::Tunnel tunnel, std::string payload) override {
    co_await played.Send(tunnel.PublicUrl + " " + payload);
  }
  awaitable<void> Run() override {
    ran = true;
    // Leaves through the completion handler that Go attached, which hands the exception to
    // crashed.
    if (runThrows) throw std::runtime_error("model run broke");
    co_return;
  }
  awaitable<void> Shutdown() override {
    ++shutdowns;
    co_return;
  }

  chan::Chan<std::string> played;
  bool ran = false;
  bool runThrows = false;
  int shutdowns = 0;
};

// A view whose Shutdown returns only when the test lets it.
class fakeView : public mvc::View {
 public:
  awaitable<void> Shutdown() override {
    // Tells the test that the shutdown has begun. The counter moves only after the release, so it
    // counts finished shutdowns, not calls.
    co_await started.Send(true);
    co_await release.Recv();
    ++shutdowns;
  }
  chan::Chan<bool> started;
  chan::Chan<bool> release;
  int shutdowns = 0;
};

struct fixture {
  std::shared_ptr<Controller> ctl;
  std::shared_ptr<fakeModel> model = std::make_shared<fakeModel>();
  // Empty until the exit hook has run, which keeps "not ended yet" apart from an end with the
  // message "".
  std::optional<std::string> exitMessage;

  explicit fixture(boost::asio::any_io_executor ex) : ctl(NewController(ex)) {
    // Because a model is present, Run skips SetupModel and makes no real client model.
    ctl->SetModel(model, model);
    // The hook captures this, so the fixture must stay where it is until Run has returned.
    ctl->SetExitForTest([this](std::string m) { exitMessage = std::move(m); });
  }

  // Logging to stdout keeps setupViews from making the terminal view. The inspect address is a
  // real one, so Run adds a web view to those a test has added.
  config::Configuration config() const {
    config::Configuration c;
    c.InspectAddr = "127.0.0.1:4040";
    c.LogTo = "stdout";
    return c;
  }
};

// Each test drives the controller from a task beside Run; Run returns
// once the program would have ended.
TEST(Controller, StateIsTheModelUntilAnotherIsPublished) {
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    fixture f(ex);
    // The closure is gone at the end of this statement while the task goes on, so the lambda
    // captures nothing and takes f as a parameter, which lives in the coroutine's frame.
    chan::Spawn(f.ctl->Executor(), [](fixture& f) -> awaitable<void> {
      // Waits until the loop offers its state. Run registers its own listener before it enters the
      // loop, so after this line that registration is known to be done.
      mvc::StatePtr first = co_await f.ctl->State();
      EXPECT_EQ(first, f.model);
      // The hub serves listeners in order: once ours has the state, the
      // controller's (registered first) has it too.
      chan::Chan<mvc::StatePtr> mine = co_await f.ctl->Updates().Reg();
      auto other = std::make_shared<namedState>("other");
      chan::Spawn(f.ctl->Executor(), f.ctl->Update(other));
      std::optional<mvc::StatePtr> delivered = co_await mine.Recv();
      EXPECT_EQ(delivered, other);
      mvc::StatePtr now = co_await f.ctl->State();
      EXPECT_EQ(now, other);
      EXPECT_EQ(f.ctl->GetWebInspectAddr(), "127.0.0.1:4040");
      EXPECT_TRUE(f.model->ran);
      co_await f.ctl->Shutdown("");
    }(f));
    co_await f.ctl->Run(f.config());
    EXPECT_EQ(f.exitMessage, "");
  });
}

TEST(Controller, QuitShutsDownEveryViewAndTheModelBeforeExit) {
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    fixture f(ex);
    auto v1 = std::make_shared<fakeView>();
    auto v2 = std::make_shared<fakeView>();
    f.ctl->AddView(v1);
    f.ctl->AddView(v2);
    chan::Spawn(f.ctl->Executor(), [](fixture& f, std::shared_ptr<fakeView> v1,
                                      std::shared_ptr<fakeView> v2) -> awaitable<void> {
      // Returns once the loop can have the command, not once the shutdown is over; the views are
      // still to be released below.
      co_await f.ctl->Shutdown("bye");
      // Both views are shutting down at once.
      co_await v1->started.Recv();
      co_await v2->started.Recv();
      // The loop keeps serving while they do.
      EXPECT_EQ(co_await f.ctl->State(), f.model);
      mvc::Tunnel tunnel{"http://a", nullptr, "x"};
      co_await f.ctl->PlayRequest(std::move(tunnel), "GET /");
      EXPECT_EQ(co_await f.model->played.Recv(), "http://a GET /");
      co_await v1->release.Send(true);
      // Gives the other tasks a turn, so that an exit that did not wait for v2 would show. The
      // wait group started at 4 (v1, v2, the web view and the model) and cannot reach zero while
      // v2 is held.
      co_await Yield();
      EXPECT_FALSE(f.exitMessage) << "a view still shutting down holds the exit";
      co_await v2->release.Send(true);
    }(f, v1, v2));
    co_await f.ctl->Run(f.config());
    EXPECT_EQ(f.exitMessage, "bye");
    EXPECT_EQ(v1->shutdowns, 1);
    EXPECT_EQ(v2->shutdowns, 1);
    EXPECT_EQ(f.model->shutdowns, 1);
  });
}

TEST(Controller, CrashInATaskEndsTheProgramWithTheCrashText) {
  // In place before the crash, because crashed logs the text before it sends the quit command.
  LogCapture logs;
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    fixture f(ex);
    // Started ahead of Run: crashed sends its quit from a separate task, and the loop picks it up
    // once it serves commands.
    f.ctl->Go([]() -> awaitable<void> {
      throw std::runtime_error("boom");
      // Makes the lambda a coroutine. Without it the exception would be thrown by the call itself,
      // before Go had a task to watch.
      co_return;
    }());
    co_await f.ctl->Run(f.config());
    EXPECT_EQ(f.model->shutdowns, 1);
    // Not an ASSERT, which would leave by a plain return, and a coroutine may not contain one. The
    // value_or below keeps the later checks valid when there is no message.
    EXPECT_TRUE(f.exitMessage);
    const std::string text = f.exitMessage.value_or("");
    EXPECT_TRUE(text.starts_with("panic: boom\n\n")) << text;
    // The stack trace between head and tail differs from run to run, so only the two ends are
    // compared.
    const std::string tail =
        "\n\nOh noes! velmor crashed!\n\nPlease submit the stack trace and any relevant information to:\n" +
        std::string(version::kSiteUrl);
    EXPECT_TRUE(text.ends_with(tail)) << text;
  });
  bool logged = false;
  for (const std::string& line : logs.Lines()) {
    if (line.find("[EROR] [controller] panic: boom") != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST(Controller, CrashInTheModelsRunEndsTheProgram) {
  RunTask([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    fixture f(ex);
    // Run starts the model through Go, so this throw takes the same way as a crash in another
    // task: crashed, a quit command, an orderly shutdown, then the exit hook.
    f.model->runThrows = true;
    co_await f.ctl->Run(f.config());
    const std::string text = f.exitMessage.value_or("");
    EXPECT_TRUE(text.starts_with("panic: model run broke\n\n")) << text;
  });
}

}  // namespace
}  // namespace orvex::client
