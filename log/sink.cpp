#include "log/sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "lib/fmt/fmt.h"

namespace orvex::log {
namespace {

// The number of numbered predecessors a log file can have: path.001 to path.999.
constexpr int kMaxLogNumber = 999;

std::tm localTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

class ConsoleWriter final : public LineWriter {
 public:
  explicit ConsoleWriter(int fd) : fd_(fd) {}

  // A failing terminal or pipe loses its line; there is nowhere to say so
  // and later lines may still get through.
  bool Write(const Record& r) override {
    line_.clear();
    layout_.Append(r, line_);
    WriteAll(fd_, line_);
    return true;
  }

 private:
  int fd_;
  ConsoleLayout layout_;
  std::string line_;
};

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string numberedName(const std::string& path, int n) { return fmt::Sprintf("%s.%03d", path, n); }

// Moves an existing regular file at path to its first free numbered name;
// returns the error text, empty on success. Devices and pipes (/dev/null, a
// fifo) are written in place: renaming one would take it away from everyone
// else on the system.
//
// With keep set, the old files are first cut to keep - 1 (oldest deleted)
// and renumbered 001 upwards, so the file moved aside takes the next number:
// the numbers stay in the order of age, without gaps. keep 0 deletes the
// file itself too.
std::string rotate(const std::string& path, std::optional<int> keep) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (!keep) {
    for (int n = 1; n <= kMaxLogNumber; ++n) {
      std::string name = numberedName(path, n);
      if (exists(name)) continue;
      if (::rename(path.c_str(), name.c_str()) != 0) return fmt::Sprintf("Rotate: %s\n", std::strerror(errno));
      return {};
    }
    return fmt::Sprintf("Rotate: Cannot find free log number to rename %s\n", path);
  }
  std::vector<int> old;
  for (int n = 1; n <= kMaxLogNumber; ++n) {
    if (exists(numberedName(path, n))) old.push_back(n);
  }
  const std::size_t stay = *keep > 0 ? static_cast<std::size_t>(*keep - 1) : 0;
  const std::size_t drop = old.size() > stay ? old.size() - stay : 0;
  for (std::size_t i = 0; i < drop; ++i) {
    if (::unlink(numberedName(path, old[i]).c_str()) != 0 && errno != ENOENT) {
      return fmt::Sprintf("Rotate: %s\n", std::strerror(errno));
    }
  }
  old.erase(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(drop));
  // Ascending, so a target number is never one still to be moved.
  for (std::size_t i = 0; i < old.size(); ++i) {
    const int want = static_cast<int>(i) + 1;
    if (old[i] == want) continue;
    if (::rename(numberedName(path, old[i]).c_str(), numberedName(path, want).c_str()) != 0) {
      return fmt::Sprintf("Rotate: %s\n", std::strerror(errno));
    }
  }
  const int r = *keep == 0 ? ::unlink(path.c_str())
                           : ::rename(path.c_str(), numberedName(path, static_cast<int>(old.size()) + 1).c_str());
  if (r != 0) return fmt::Sprintf("Rotate: %s\n", std::strerror(errno));
  return {};
}

int openLog(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660); }

class FileWriter final : public LineWriter {
 public:
  FileWriter(int fd, std::string path, int errFd, const FileLimits& limits)
      : fd_(fd), errFd_(errFd), path_(std::move(path)), limits_(limits) {
    struct stat st;
    // Only a regular file is moved aside; a device or a pipe is written on.
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
      size_ = static_cast<std::uint64_t>(st.st_size);
    } else {
      limits_.maxSize = 0;
    }
  }
  ~FileWriter() override { ::close(fd_); }

  bool Write(const Record& r) override {
    line_.clear();
    layout_.Append(r, line_);
    if (limits_.maxSize != 0 && size_ > 0 && size_ + line_.size() > limits_.maxSize) rollOver();
    if (WriteAll(fd_, line_)) {
      size_ += line_.size();
      return true;
    }
    std::string why = fmt::Sprintf("write %s: %s", path_, std::strerror(errno));
    WriteAll(errFd_, fmt::Sprintf("FileLogWriter(%q): %s\n", path_, why));
    return false;
  }

 private:
  // Moves the full file aside and goes on in a new one. On failure the
  // lines keep going to the file as it is and rotation stops: one report,
  // not one per line.
  void rollOver() {
    std::string why = rotate(path_, limits_.keep);
    if (why.empty()) {
      int fd = openLog(path_);
      if (fd >= 0) {
        ::close(fd_);
        fd_ = fd;
        size_ = 0;
        return;
      }
      why = fmt::Sprintf("open %s: %s", path_, std::strerror(errno));
    }
    WriteAll(errFd_, fmt::Sprintf("FileLogWriter(%q): %s\n", path_, why));
    limits_.maxSize = 0;
  }

  int fd_;
  int errFd_;
  std::string path_;
  FileLimits limits_;
  std::uint64_t size_ = 0;  // bytes in the current file
  FileLayout layout_;
  std::string line_;
};

}  // namespace

void ConsoleLayout::Append(const Record& r, std::string& out) {
  if (r.time != second_) {
    std::tm tm = localTime(r.time);
    char buf[40];
    std::snprintf(buf, sizeof buf, "[%02d/%02d/%02d %02d:%02d:%02d] [", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    time_ = buf;
    second_ = r.time;
  }
  out += time_;
  out += LevelAbbrev(r.level);
  out += "] ";
  out += r.message;
  out += '\n';
}

void FileLayout::Append(const Record& r, std::string& out) {
  if (r.time != second_) {
    std::tm tm = localTime(r.time);
    char buf[80];
    std::snprintf(buf, sizeof buf, "[%04d/%02d/%02d %02d:%02d:%02d %s] [", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_zone ? tm.tm_zone : "");
    dateTime_ = buf;
    second_ = r.time;
  }
  out += dateTime_;
  out += LevelAbbrev(r.level);
  out += "] (";
  out += r.function;
  out += ':';
  out += std::to_string(r.line);
  out += ") ";
  out += r.message;
  out += '\n';
}

Sink::Sink(std::unique_ptr<LineWriter> writer, std::size_t stack) : writer_(std::move(writer)) {
  auto started = thread::Thread::Start(stack, [this] { run(); });
  if (!started.err) thread_ = std::move(started.value);
}

Sink::~Sink() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.Join();
}

void Sink::Put(Record r) {
  std::unique_lock lock(mu_);
  if (!thread_.Joinable()) {
    if (stopped_) return;
    ++handed_;
    ++done_;
    if (!writer_->Write(r)) stopped_ = true;
    return;
  }
  changed_.wait(lock, [this] { return stopped_ || queue_.size() < kQueueSize; });
  if (stopped_) return;
  queue_.push_back(std::move(r));
  ++handed_;
  lock.unlock();
  changed_.notify_all();
}

bool Sink::WaitWritten(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  std::uint64_t target = handed_;
  return changed_.wait_for(lock, limit, [this, target] { return done_ >= target; });
}

void Sink::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, all written
    Record r = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    changed_.notify_all();  // room for a waiting Put
    bool ok = writer_->Write(r);
    lock.lock();
    ++done_;
    if (!ok) {
      stopped_ = true;
      done_ += queue_.size();
      queue_.clear();
      lock.unlock();
      changed_.notify_all();
      return;
    }
    lock.unlock();
    changed_.notify_all();  // a flush may be waiting
    lock.lock();
  }
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      return false;
    }
    if (n == 0) errno = EIO;
    return false;
  }
  return true;
}

std::shared_ptr<Sink> NewConsoleSink(int fd) {
  return std::make_shared<Sink>(std::make_unique<ConsoleWriter>(fd));
}

std::shared_ptr<Sink> NewFileSink(const std::string& path, int errFd, const FileLimits& limits) {
  std::string why = rotate(path, limits.keep);
  int fd = -1;
  if (why.empty()) {
    fd = openLog(path);
    if (fd < 0) why = fmt::Sprintf("open %s: %s", path, std::strerror(errno));
  }
  if (!why.empty()) {
    WriteAll(errFd, fmt::Sprintf("FileLogWriter(%q): %s\n", path, why));
    return nullptr;
  }
  return std::make_shared<Sink>(std::make_unique<FileWriter>(fd, path, errFd, limits));
}

}  // namespace orvex::log
