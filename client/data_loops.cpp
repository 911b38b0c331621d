#include "client/data_loops.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "client/heap_trim.h"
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
  std::mutex lock;  // the threads below and stopping: the loop's threads and Stop
  thread::Thread thread;
  thread::Thread ended;  // the thread the current one took over from, to join
  bool stopping = false;
  std::atomic<bool> renew{false};
  // A sweep of the heap has the loop carry on on a new thread. The blocks
  // its tasks freed stay cached by the allocator for the thread that freed
  // them, pinning their pages: only the thread's end gives them back.
  SweepRenews swept{ctx.get_executor(), [this] { Renew(); }};

  // From any thread: the running thread stops after its handler and the
  // loop carries on on a new one with everything pending.
  void Renew() {
    renew.store(true);
    ctx.stop();
  }

  void run() {
    for (;;) {
      try {
        ctx.run();
      } catch (const std::exception& e) {
        // Every join reports its own failure; this is a handler's.
        log::Error("data loop: %s", e.what());
        continue;
      }
      if (!renew.exchange(false)) return;
      std::lock_guard<std::mutex> guard(lock);
      if (stopping) return;
      ctx.restart();
      auto next = thread::Thread::Start(kDataLoopStack, [this] { takeOver(); });
      // Without a new thread this one carries on.
      if (next.err) continue;
      ended = std::move(thread);
      thread = std::move(next.value);
      return;
    }
  }

  // The new thread's start: the old one has ended (its cache is back in
  // the heap) before this one allocates anything, and then the heap's free
  // pages go back.
  void takeOver() {
    thread::Thread old;
    {
      std::lock_guard<std::mutex> guard(lock);
      old = std::move(ended);
    }
    old.Join();
    TrimHeap();
    run();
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
    {
      std::lock_guard<std::mutex> guard(lock);
      if (stopping || !thread.Joinable()) return;
      stopping = true;
    }
    work.reset();
    ctx.stop();
    // A thread that took over before stopping was set is joined too.
    for (;;) {
      thread::Thread t;
      {
        std::lock_guard<std::mutex> guard(lock);
        t = std::move(thread.Joinable() ? thread : ended);
      }
      if (!t.Joinable()) return;
      t.Join();
    }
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

void DataLoops::Renew() {
  for (auto& l : loops_) l->Renew();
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
