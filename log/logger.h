#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "lib/err/error.h"
#include "lib/fmt/fmt.h"
#include "log/level.h"

// Logging: one process-wide root logger with at most one sink, installed by
// LogTo at start-up; objects log through a PrefixLogger naming them.
// Formats use the verbs of lib/fmt.
namespace orvex::log {

// A format text with the line it was written on. Every logging call takes
// one, built implicitly from its first argument, so each record knows the
// caller's line.
struct Format {
  Format(const char* text, std::source_location where = std::source_location::current())
      : text(text), line(where.line()) {}
  Format(std::string_view text, std::source_location where = std::source_location::current())
      : text(text), line(where.line()) {}
  Format(const std::string& text, std::source_location where = std::source_location::current())
      : text(text), line(where.line()) {}

  std::string_view text;
  std::uint32_t line;
};

namespace detail {

// True when some installed filter passes records at this level; callers
// skip formatting otherwise.
bool Enabled(Level level);
// Hands a finished message to every filter that passes its level.
void Emit(Level level, const char* function, std::uint32_t line, std::string message);
// Keeps message as the last error (LastError).
void NoteError(const std::string& message);

// The message with a prefix: the prefix, a space, the text.
inline std::string Prefixed(std::string_view prefix, std::string_view text) {
  std::string m;
  m.reserve(prefix.size() + 1 + text.size());
  m += prefix;
  m += ' ';
  m += text;
  return m;
}

}  // namespace detail

// The logging interface objects carry. The message of every record is the
// prefix, a space and the text, so an empty prefix gives a leading space.
// Debug and Info fill the format only when arguments are given (a lone "%"
// stays as written) and skip all work for a level nobody writes. Warn and
// Error always fill it and return an error carrying the message, whether
// or not the record is written.
class Logger {
 public:
  virtual ~Logger() = default;

  // Appends "[prefix]", after a space when there are prefixes already.
  virtual void AddLogPrefix(std::string_view prefix) = 0;
  virtual void ClearLogPrefixes() = 0;
  virtual std::string_view LogPrefix() const = 0;

  template <typename... Args>
  void Debug(Format format, const Args&... args) {
    log(Level::kDebug, format, args...);
  }
  template <typename... Args>
  void Info(Format format, const Args&... args) {
    log(Level::kInfo, format, args...);
  }
  template <typename... Args>
  err::Error Warn(Format format, const Args&... args) {
    return logError(Level::kWarning, format, args...);
  }
  template <typename... Args>
  err::Error Error(Format format, const Args&... args) {
    return logError(Level::kError, format, args...);
  }

  // What an implementation provides; callers use the operations above.
  // Whether a record at this level would be written anywhere:
  virtual bool Enabled(Level level) const = 0;
  // Takes one finished message; line is the caller's.
  virtual void Emit(Level level, std::uint32_t line, std::string message) = 0;

 private:
  template <typename... Args>
  void log(Level level, const Format& format, const Args&... args) {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      Emit(level, format.line, detail::Prefixed(LogPrefix(), format.text));
    } else {
      Emit(level, format.line, detail::Prefixed(LogPrefix(), fmt::Sprintf(format.text, args...)));
    }
  }

  template <typename... Args>
  err::Error logError(Level level, const Format& format, const Args&... args) {
    std::string message = detail::Prefixed(LogPrefix(), fmt::Sprintf(format.text, args...));
    err::Error e = err::New(message);
    if (level >= Level::kError) detail::NoteError(message);
    if (Enabled(level)) Emit(level, format.line, std::move(message));
    return e;
  }
};

// The Logger of the system: writes through the root logger, so the filter
// LogTo installs applies to loggers made before it. The prefix is changed
// only by the task owning the object it names, so it takes no lock.
class PrefixLogger : public Logger {
 public:
  void AddLogPrefix(std::string_view prefix) override;
  void ClearLogPrefixes() override;
  std::string_view LogPrefix() const override { return prefix_; }
  bool Enabled(Level level) const override { return detail::Enabled(level); }
  void Emit(Level level, std::uint32_t line, std::string message) override;

 private:
  std::string prefix_;
};

// A PrefixLogger with each given prefix added in turn:
// NewPrefixLogger("view", "web") writes "[view] [web] ...".
template <typename... Prefixes>
PrefixLogger NewPrefixLogger(const Prefixes&... prefixes) {
  PrefixLogger logger;
  (logger.AddLogPrefix(std::string_view(prefixes)), ...);
  return logger;
}

// Package-level logging on the root logger, without a prefix: the message is
// the format itself, filled as by Logger.
template <typename... Args>
void Debug(Format format, const Args&... args) {
  if (!detail::Enabled(Level::kDebug)) return;
  if constexpr (sizeof...(Args) == 0) {
    detail::Emit(Level::kDebug, "log.Debug", format.line, std::string(format.text));
  } else {
    detail::Emit(Level::kDebug, "log.Debug", format.line, fmt::Sprintf(format.text, args...));
  }
}

template <typename... Args>
void Info(Format format, const Args&... args) {
  if (!detail::Enabled(Level::kInfo)) return;
  if constexpr (sizeof...(Args) == 0) {
    detail::Emit(Level::kInfo, "log.Info", format.line, std::string(format.text));
  } else {
    detail::Emit(Level::kInfo, "log.Info", format.line, fmt::Sprintf(format.text, args...));
  }
}

template <typename... Args>
err::Error Error(Format format, const Args&... args) {
  std::string message = fmt::Sprintf(format.text, args...);
  err::Error e = err::New(message);
  detail::NoteError(message);
  if (detail::Enabled(Level::kError)) detail::Emit(Level::kError, "log.Error", format.line, std::move(message));
  return e;
}

// Bounds of a log file. Left unset, the file grows for as long as the client
// runs and every old file is kept (up to path.999).
struct FileLimits {
  // Once the file has this many bytes, the next line goes to a new file and
  // the full one is numbered like the files moved aside at start-up. 0: never.
  std::uint64_t maxSize = 0;
  // How many numbered old files are kept; older ones are deleted, and the
  // rest are numbered 001 (oldest) upwards. Unset: all.
  std::optional<int> keep;

  friend bool operator==(const FileLimits&, const FileLimits&) = default;
};

// Installs the root logger's one filter, "log", once at start-up. target is
// "none" (nothing is written), "stdout" (console lines on standard output)
// or a file path (file lines; an existing file is first moved aside to
// path.001 ... path.999, and limits bound the file and its predecessors).
// levelName is matched exactly against the level names; anything else means
// DEBUG. When the file cannot be set up, one line on standard error says why
// and logging stays off. Records made before LogTo are dropped.
void LogTo(std::string_view target, std::string_view levelName, const FileLimits& limits = {});

// The last record made at ERROR level, whether or not any sink wrote it
// (the status page shows it).
struct ErrorNote {
  std::string message;
  std::chrono::system_clock::time_point time;
};
std::optional<ErrorNote> LastError();

// Test hooks. In production LogTo runs once per process; tests install and
// remove sinks many times and read what they wrote.
//
// Where sinks made after the call write console lines and report their
// failures: standard output and standard error unless changed.
void SetOutputsForTest(int stdoutFd, int stderrFd);
// Returns when every record handed over so far has been written or dropped.
void FlushForTest();
// Flushes and removes every filter and sink; outputs go back to 1 and 2.
void ResetForTest();

}  // namespace orvex::log
