#include "client/data_loops.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/thread/thread.h"
#include "log/logger.h"

namespace orvex::client {

namespace asio = boost::asio;

std::size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::size_t DataLoopCount(std::size_t cores) {
  if (cores <= 1) return 0;
  return std::min(cores, kMaxDataLoops);
}

struct DataLoops::loop {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  thread::Thread thread;

  void run() {
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        // Every join reports its own failure; this is a handler's.
        log::Error("data loop: %s", e.what());
      }
    }
  }

  bool Start() {
    // The loop's reactor (an epoll descriptor, an eventfd, a timerfd) is made
    // now, not by the first connection moved here: out of descriptors, that
    // would throw where nothing can catch it.
    try {
      asio::use_service<asio::detail::reactor>(ctx);
    } catch (const std::exception& e) {
      log::Error("Cannot start a data loop: %s", e.what());
      return false;
    }
    auto started = thread::Thread::Start(kDataLoopStack, [this] { run(); });
    if (started.err) {
      log::Error("Cannot start a data loop: %v", started.err);
      return false;
    }
    thread = std::move(started.value);
    return true;
  }

  void Stop() {
    if (!thread.Joinable()) return;
    work.reset();
    ctx.stop();
    thread.Join();
  }
};

DataLoops::DataLoops(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto l = std::make_unique<loop>();
    if (!l->Start()) break;
    loops_.push_back(std::move(l));
  }
  busy_.assign(loops_.size(), 0);
}

DataLoops::~DataLoops() { Stop(); }

DataLoops::Pick DataLoops::Choose() {
  const auto least = std::min_element(busy_.begin(), busy_.end());
  const auto index = static_cast<std::size_t>(least - busy_.begin());
  ++*least;
  return Pick{index, loops_[index]->ctx.get_executor()};
}

void DataLoops::Returned(std::size_t index, bool joined) {
  if (index < busy_.size() && busy_[index] > 0) --busy_[index];
  if (joined) ++handed_;
}

void DataLoops::Stop() {
  for (auto& l : loops_) l->Stop();
}

namespace {
// Never destroyed: the exit path stops it, and a thread must not outlive it.
std::atomic<DataLoops*> processLoops{nullptr};
}  // namespace

DataLoops* ProcessDataLoops() { return processLoops.load(); }

DataLoops& StartProcessDataLoops(std::size_t count) {
  DataLoops* loops = processLoops.load();
  if (!loops) {
    loops = new DataLoops(count);
    processLoops.store(loops);
  }
  return *loops;
}

void StopProcessDataLoops() {
  if (DataLoops* loops = processLoops.load()) loops->Stop();
}

}  // namespace orvex::client
