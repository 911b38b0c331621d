#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/err/error.h"
#include "lib/fmt/writer.h"

namespace orvex::flag {

// Returned by Parse for -h or -help when neither is defined: the usage has
// been shown and no message written.
err::Error ErrHelp();

// A set of command-line flags. Syntax: -name=value, -name value, --name
// works like -name; bool flags take a value only after "=". Parsing stops at
// the first argument not starting with "-", at a lone "-" (kept as an
// argument) and after "--" (dropped). A flag given twice keeps the later value.
class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define a flag; the returned value lives as long as the set. Defining a
  // name twice is a programming error and throws std::logic_error.
  const std::string* String(const std::string& name, std::string def, std::string usage);
  const bool* Bool(const std::string& name, bool def, std::string usage);

  // Where error messages (and the default usage) go; standard error unless set.
  void SetOutput(fmt::Writer& out);
  fmt::Writer& Output() const;

  // Called on a parse error after its message is written, and alone for -h
  // and -help. Unset, it writes "Usage of <name>:" and the defaults.
  std::function<void()> Usage;

  // Parses the arguments after the program name. On error the message and a
  // line feed are written to Output(), Usage runs, and the error is returned;
  // what follows (the exit status) is the caller's choice.
  err::Error Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }

  // Every flag in name order, each "  -name type" and then its usage on a
  // line starting with four spaces and a tab; a non-empty default is added.
  std::string Defaults() const;
  void PrintDefaults() const;

 private:
  enum class Kind { String, Bool };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defText;
    std::string str;
    bool b = false;
  };

  Flag& define(const std::string& name, Kind kind, std::string usage);
  err::Error failf(std::string message);
  void usage();
  // The flag at args[next]; false when the flags have ended or on error.
  bool parseOne(const std::vector<std::string>& args, std::size_t& next, err::Error& e);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> args_;
  fmt::Writer* out_;
  bool parsed_ = false;
};

}  // namespace orvex::flag
