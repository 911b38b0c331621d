#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/err/error.h"

namespace orvex::ini {

// The section that keys before any header belong to, and that every lookup
// falls back to. It always exists.
inline constexpr std::string_view kDefaultSection = "DEFAULT";
// Longest line accepted, not counting its LF or CRLF; a longer one makes the
// whole file unreadable.
inline constexpr std::size_t kMaxLineBytes = 65535;
// Replacements allowed in one expansion pass before it is taken for a cycle.
inline constexpr int kMaxExpansions = 200;

// Looks up an environment variable; unset and empty are both "".
using Getenv = std::function<std::string(const std::string&)>;
// The process environment.
std::string ProcessEnv(const std::string& name);

// An INI-style options file. Sections and keys are case-sensitive; a key
// given twice keeps the later value. Values may refer to other keys with
// "%(name)s" and to the environment with "${NAME}"; Get expands both.
class File {
 public:
  File();

  // Parses a whole file. Any line that fits no rule fails the whole parse
  // ("could not parse line: <line>"): the caller gets nothing half-read.
  static err::Result<File> Parse(std::string_view text);
  // Reads and parses the file at path, line by line, without holding an
  // over-long line in memory.
  static err::Result<File> Read(const std::string& path);

  bool HasSection(const std::string& section) const;
  std::vector<std::string> Sections() const;

  // The value as written, from section, else from DEFAULT.
  err::Result<std::string> Raw(const std::string& section, const std::string& key) const;
  // The value with "%(name)s" references (from section, else DEFAULT) and
  // then "${NAME}" references (from env) expanded. A reference that expands
  // to nothing fails with "Option not found: <name>"; a pass that reaches
  // kMaxExpansions replacements fails as a possible cycle.
  err::Result<std::string> Get(const std::string& section, const std::string& key,
                               const Getenv& env = ProcessEnv) const;

  void Set(const std::string& section, const std::string& key, std::string value);

 private:
  class Parser;

  const std::string* find(const std::string& section, const std::string& key) const;

  std::map<std::string, std::map<std::string, std::string>, std::less<>> sections_;
};

}  // namespace orvex::ini
