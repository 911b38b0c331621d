/*
 * Reads command-line flags into values kept in a map by name; defining a flag hands out a pointer
 * to its value. Parse calls parseOne until it returns false, sharing the index next and the error
 * e with it, and what lies from next on becomes the arguments. Failures go through failf, which
 * writes the message and then the usage, while a help request writes the usage alone. Flags must
 * be defined before Parse, since an unknown name is an error.
 */
#include "lib/flag/flag.h"

#include <stdexcept>

#include "lib/fmt/fmt.h"

namespace orvex::flag {

namespace {

// Writes out only when s is a listed spelling, so a bad value leaves the flag as it was.
bool parseBool(const std::string& s, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text: Defaults replaces a line feed by text that starts
  // with one, which would otherwise be found again without end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

err::Error ErrHelp() {
  static const err::Error kHelp = err::New("flag: help requested");
  return kHelp;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&fmt::Stderr()) {}

FlagSet::Flag& FlagSet::define(const std::string& name, Kind kind, std::string usage) {
  // Adding to a std::map moves no existing element, so pointers handed out for earlier flags stay
  // valid.
  auto [it, added] = flags_.try_emplace(name, Flag{kind, std::move(usage), "", "", false});
  if (!added) throw std::logic_error(name_ + " flag redefined: " + name);
  return it->second;
}

const std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag& f = define(name, Kind::String, std::move(usage));
  f.defText = def;
  f.str = std::move(def);
  return &f.str;
}

const bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag& f = define(name, Kind::Bool, std::move(usage));
  f.defText = def ? "true" : "false";
  f.b = def;
  return &f.b;
}

void FlagSet::SetOutput(fmt::Writer& out) { out_ = &out; }
fmt::Writer& FlagSet::Output() const { return *out_; }

void FlagSet::usage() {
  if (Usage) {
    Usage();
    return;
  }
  if (name_.empty()) {
    out_->Write("Usage:\n");
  } else {
    out_->Write("Usage of " + name_ + ":\n");
  }
  PrintDefaults();
}

err::Error FlagSet::failf(std::string message) {
  out_->Write(message + '\n');
  usage();
  return err::New(std::move(message));
}

bool FlagSet::parseOne(const std::vector<std::string>& args, std::size_t& next, err::Error& e) {
  if (next == args.size()) return false;
  const std::string& s = args[next];
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {
      ++next;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    e = failf(fmt::Sprintf("bad flag syntax: %s", s));
    return false;
  }
  // From here on an error leaves the flag consumed: "-nope x" keeps only x as an argument, whereas
  // the bad syntax above keeps the flag too.
  ++next;

  bool hasValue = false;
  std::string value;
  // The first character is already known not to be "=". Only the first "=" splits, so "log=a=b"
  // gives the name log and the value "a=b".
  if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      usage();
      e = ErrHelp();
    } else {
      e = failf(fmt::Sprintf("flag provided but not defined: -%s", name));
    }
    return false;
  }
  Flag& f = it->second;

  if (f.kind == Kind::Bool) {
    if (!hasValue) {
      f.b = true;
    } else if (!parseBool(value, f.b)) {
      e = failf(fmt::Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      return false;
    }
    return true;
  }
  // The next argument is taken whatever it looks like: "-log -v" sets log to "-v" and does not
  // touch v.
  if (!hasValue && next < args.size()) {
    value = args[next++];
    hasValue = true;
  }
  if (!hasValue) {
    e = failf(fmt::Sprintf("flag needs an argument: -%s", name));
    return false;
  }
  f.str = std::move(value);
  return true;
}

err::Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  std::size_t next = 0;
  err::Error e;
  while (parseOne(args, next, e)) {
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return e;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Kind::String) line += " string";
    // A one-letter bool flag keeps its usage on the same line.
    if (line.size() <= 4) {
      // Four characters are two spaces, the dash and one letter; the " string" suffix takes a
      // string flag past that.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += replaceAll(f.usage, "\n", "\n    \t");
    if (f.kind == Kind::String && !f.defText.empty()) {
      line += fmt::Sprintf(" (default %q)", f.defText);
    } else if (f.kind == Kind::Bool && f.defText == "true") {
      line += " (default true)";
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const { out_->Write(Defaults()); }

}  // namespace orvex::flag
