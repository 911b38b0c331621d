#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/thread/thread.h"

#include "log/level.h"
#include "log/logger.h"

// The sinks behind the root logger: a bounded queue of records and a writer
// thread each, so a slow disk or terminal never stalls the loop for longer
// than the queue needs to fill.
namespace orvex::log {

struct Record {
  Level level = Level::kDebug;
  std::int64_t time = 0;  // seconds since the epoch; shown in local time
  const char* function = "";  // the logging function that made the record
  std::uint32_t line = 0;  // the line of its call
  std::string message;
};

// "[01/02/06 15:04:05] [INFO] message\n"; the time text is remade only when
// the second changes.
class ConsoleLayout {
 public:
  void Append(const Record& r, std::string& out);

 private:
  std::int64_t second_ = INT64_MIN;
  std::string time_;
};

// "[2006/01/02 15:04:05 MST] [INFO] (function:line) message\n"; date and time
// are made once per second.
class FileLayout {
 public:
  void Append(const Record& r, std::string& out);

 private:
  std::int64_t second_ = INT64_MIN;
  std::string dateTime_;
};

// Writes one record; false when the output failed for good and the sink
// must stop.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual bool Write(const Record& r) = 0;
};

class Sink {
 public:
  // Room for this many records; a caller handing over one more waits for the
  // writer.
  static constexpr std::size_t kQueueSize = 32;
  // The writer thread's stack: a line's formatting and its write take some
  // 10 KiB (measured by the sink's test, also under the sanitizers).
  static constexpr std::size_t kWriterStack = 64 * 1024;

  // When no thread can be started (no address space for its stack), the
  // records are written by the callers themselves, under the sink's lock:
  // slower, but nothing is lost. stack is for tests.
  explicit Sink(std::unique_ptr<LineWriter> writer, std::size_t stack = kWriterStack);
  // Writes what is queued, then ends the writer thread.
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Waits while the queue is full. Once the writer has stopped, records are
  // dropped at once: a dead sink never blocks its callers.
  void Put(Record r);

  // Waits until every record handed over before the call has been written or
  // dropped, or until the limit passes; true if it got there.
  bool WaitWritten(std::chrono::steady_clock::duration limit);

  // False when the records are written by their callers.
  bool Threaded() const { return thread_.Joinable(); }

 private:
  void run();

  std::unique_ptr<LineWriter> writer_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Record> queue_;
  std::uint64_t handed_ = 0;  // records accepted by Put
  std::uint64_t done_ = 0;  // records written or dropped by the writer
  bool stopped_ = false;  // the writer gave up after a failed write
  bool closing_ = false;
  thread::Thread thread_;
};

// Writes the whole text to fd, retrying after interruptions and partial
// writes and waiting while a non-blocking fd is full; false on failure with
// errno set.
bool WriteAll(int fd, std::string_view text);

// A sink that writes console lines to fd (standard output in production).
std::shared_ptr<Sink> NewConsoleSink(int fd);

// Moves an existing log file aside to the first free name path.001 to
// path.999, opens path for appending and returns a sink writing file lines
// to it. On failure writes "FileLogWriter(<quoted path>): <error>\n" to
// errFd and returns null. A later failed write is reported the same way and
// stops the sink.
//
// With limits.keep set, old files beyond it are deleted at every move and
// the rest are renumbered from 001, oldest first, so the newest old file
// always has the highest number. With limits.maxSize set, a line that would
// take the file past it first moves the file aside the same way (a file
// holds at least one line, so one longer line is written whole); a failed
// move is reported once and the file then grows on.
std::shared_ptr<Sink> NewFileSink(const std::string& path, int errFd, const FileLimits& limits = {});

}  // namespace orvex::log
