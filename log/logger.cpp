#include "log/logger.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "log/sink.h"

namespace orvex::log {
namespace {

// Records still queued when the process exits are written first, but a
// stuck output may hold the exit only this long.
constexpr std::chrono::seconds kExitDrainLimit{1};

constexpr int kNoFilter = 8;  // above every level

const char* functionName(Level level) {
  switch (level) {
    case Level::kDebug: return "PrefixLogger.Debug";
    case Level::kInfo: return "PrefixLogger.Info";
    case Level::kWarning: return "PrefixLogger.Warn";
    case Level::kError: return "PrefixLogger.Error";
    default: return "PrefixLogger";
  }
}

struct Filter {
  Level level;
  std::shared_ptr<Sink> sink;
};

// The filters by name. LogTo installs its one filter before any task runs;
// the lock only makes the test hooks safe, and the lowest level lets
// filtered-out records return before taking it.
class Root {
 public:
  bool Enabled(Level level) const { return static_cast<int>(level) >= lowest_.load(std::memory_order_acquire); }

  void Install(const std::string& name, Level level, std::shared_ptr<Sink> sink) {
    std::shared_ptr<Sink> old;
    {
      std::lock_guard lock(mu_);
      Filter& f = filters_[name];
      old = std::move(f.sink);
      f = Filter{level, std::move(sink)};
      updateLowest();
    }
    static std::once_flag drainAtExit;
    std::call_once(drainAtExit, [] { std::atexit([] { root().WaitWritten(kExitDrainLimit); }); });
  }

  void Emit(Level level, const char* function, std::uint32_t line, std::string message) {
    std::vector<std::shared_ptr<Sink>> targets;
    {
      std::lock_guard lock(mu_);
      for (const auto& [name, f] : filters_) {
        if (f.level <= level) targets.push_back(f.sink);
      }
    }
    if (targets.empty()) return;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    Record r{level, std::chrono::duration_cast<std::chrono::seconds>(now).count(), function, line, std::move(message)};
    for (std::size_t i = 1; i < targets.size(); ++i) targets[i]->Put(r);
    targets[0]->Put(std::move(r));
  }

  void WaitWritten(std::chrono::steady_clock::duration limit) {
    for (auto& s : sinks()) s->WaitWritten(limit);
  }

  void Clear() {
    std::map<std::string, Filter> old;
    {
      std::lock_guard lock(mu_);
      old.swap(filters_);
      updateLowest();
    }
    // The sinks end here, after writing what they hold.
  }

  static Root& root() {
    // Never destroyed: writer threads may still run while the process exits.
    static Root* r = new Root;
    return *r;
  }

  std::atomic<int> stdoutFd{1};
  std::atomic<int> stderrFd{2};

 private:
  std::vector<std::shared_ptr<Sink>> sinks() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Sink>> v;
    for (const auto& [name, f] : filters_) v.push_back(f.sink);
    return v;
  }

  void updateLowest() {
    int lowest = kNoFilter;
    for (const auto& [name, f] : filters_) lowest = std::min(lowest, static_cast<int>(f.level));
    lowest_.store(lowest, std::memory_order_release);
  }

  std::mutex mu_;
  std::map<std::string, Filter> filters_;
  std::atomic<int> lowest_{kNoFilter};
};

}  // namespace

namespace detail {

bool Enabled(Level level) { return Root::root().Enabled(level); }

void Emit(Level level, const char* function, std::uint32_t line, std::string message) {
  Root::root().Emit(level, function, line, std::move(message));
}

namespace {
// Errors are made on the loop and, before it runs, on the start-up path.
std::mutex lastErrorMu;
std::optional<ErrorNote> lastError;
}  // namespace

void NoteError(const std::string& message) {
  ErrorNote note{message, std::chrono::system_clock::now()};
  std::lock_guard lock(lastErrorMu);
  lastError = std::move(note);
}

}  // namespace detail

std::optional<ErrorNote> LastError() {
  std::lock_guard lock(detail::lastErrorMu);
  return detail::lastError;
}

void PrefixLogger::AddLogPrefix(std::string_view prefix) {
  if (!prefix_.empty()) prefix_ += ' ';
  prefix_ += '[';
  prefix_ += prefix;
  prefix_ += ']';
}

void PrefixLogger::ClearLogPrefixes() { prefix_.clear(); }

void PrefixLogger::Emit(Level level, std::uint32_t line, std::string message) {
  detail::Emit(level, functionName(level), line, std::move(message));
}

void LogTo(std::string_view target, std::string_view levelName, const FileLimits& limits) {
  Root& root = Root::root();
  if (target == "none") return;
  std::shared_ptr<Sink> sink;
  if (target == "stdout") {
    sink = NewConsoleSink(root.stdoutFd.load());
  } else {
    sink = NewFileSink(std::string(target), root.stderrFd.load(), limits);
    if (!sink) return;
  }
  root.Install("log", ParseLevel(levelName), std::move(sink));
}

void SetOutputsForTest(int stdoutFd, int stderrFd) {
  Root::root().stdoutFd = stdoutFd;
  Root::root().stderrFd = stderrFd;
}

void FlushForTest() { Root::root().WaitWritten(std::chrono::hours(1)); }

void ResetForTest() {
  Root::root().Clear();
  SetOutputsForTest(1, 2);
}

}  // namespace orvex::log
