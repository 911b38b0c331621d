#include "client/main.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/config/auth.h"
#include "client/config/config.h"
#include "client/controller.h"
#include "client/data_loops.h"
#include "client/heap_trim.h"
#include "client/model_settings.h"
#include "conn/conn.h"
#include "conn/tls_buffers.h"
#include "lib/chan/spawn.h"
#include "lib/thread/thread.h"
#include "log/logger.h"
#include "util/id.h"

namespace orvex::client {

namespace {

using boost::asio::awaitable;

// Exit's message, written by an exit handler. The handler is installed
// before logging is set up, so it runs after the log's own exit handler
// has written the records still queued (handlers run in reverse order).
std::string* pendingExitMessage = nullptr;
bool exitHandlerInstalled = false;

void writeExitMessage() {
  if (!pendingExitMessage) return;
  std::fwrite(pendingExitMessage->data(), 1, pendingExitMessage->size(), stdout);
  std::fflush(stdout);
}

void installExitHandler() {
  static std::once_flag once;
  std::call_once(once, [] { exitHandlerInstalled = std::atexit(writeExitMessage) == 0; });
}

// SIGINT, SIGTERM and SIGHUP end the program like the dashboard's quit.
awaitable<void> onSignals(std::shared_ptr<Controller> ctl) {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM, SIGHUP);
  for (;;) {
    co_await signals.async_wait(boost::asio::use_awaitable);
    co_await ctl->Shutdown("");
  }
}

}  // namespace

void Exit(std::string_view message) {
  // Never destroyed: the exit handler reads it after static destructors ran.
  static std::string* text = new std::string;
  text->assign(message);
  *text += '\n';
  pendingExitMessage = text;
  // No data thread may run while the exit handlers and static destructors
  // do.
  StopProcessDataLoops();
  if (!exitHandlerInstalled) writeExitMessage();
  std::exit(1);
}

void Exit(const err::Error& e) { Exit(e ? std::string_view(e.Message()) : std::string_view()); }

int Main(int argc, char** argv) {
  // Threads that libraries start (Asio's resolver, one per loop) take the
  // platform's default stack otherwise, 8 MiB of address space each. When
  // this fails they keep that default, and a thread that then cannot start
  // fails its dial.
  (void)thread::SetDefaultStack(conn::kResolverStack);
  // Before anything makes OpenSSL allocate.
  conn::KeepTlsBuffersApart();
  installExitHandler();
  // A peer that goes away must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::string caFile;
  config::Startup startup;
  startup.argv.assign(argv, argv + argc);
  startup.setUpLog = [](const config::Options& opts) {
    log::LogTo(opts.logto, opts.loglevel, opts.logLimits);
    return err::Error();
  };
  startup.login = [&caFile](config::Configuration& config, const config::Options& opts) {
    caFile = opts.caFile;
    return config::AuthRun(config, opts);
  };
  config::Loaded loaded = config::LoadsConfiguration(startup);
  if (loaded.exitStatus) return *loaded.exitStatus;
  if (loaded.err) Exit(loaded.err);

  auto seed = util::RandomSeed();
  if (seed.err) Exit("Couldn't securely seed the random number generator!");
  util::Seed(seed.value);

  ModelSettings settings;
  settings.caFile = caFile;
  err::Result<std::string> test = LoadTestSettings(ini::ProcessEnv, settings);
  if (test.err) Exit(test.err);
  if (!test.value.empty()) log::Info("Test settings in effect: %s", test.value);

  // The joins' copies run on the other cores the process may use.
  settings.dataLoops = &StartProcessDataLoops(DataLoopCount(UsableCores()));

  boost::asio::io_context loop;
  const SweepRenews sweptToo(loop.get_executor());
  std::shared_ptr<Controller> ctl = NewController(loop.get_executor());
  auto model = ctl->SetupModel(loaded.config, settings);
  if (model.err) Exit(model.err);
  ctl->Go(onSignals(ctl));
  chan::Spawn(loop, ctl->Run(std::move(loaded.config)));
  loop.run();
  return 1;
}

}  // namespace orvex::client
