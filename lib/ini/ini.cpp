/*
 * Reads INI text into a map of sections and answers lookups from it, falling back to DEFAULT.
 * Parse and Read both drive a Parser, which cuts the bytes into lines and applies the line rules;
 * Feed may be called many times and Finish once after the last, for a final line without an LF.
 * The first error ends the parse and the half-filled File is dropped. Values are stored
 * unexpanded, and references are resolved on each Get, so a later Set shows up in values that
 * refer to the key.
 */
#include "lib/ini/ini.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "lib/text/ascii.h"

namespace orvex::ini {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// A comment starts only after a blank, so "a;b" and "http://h/#x" keep
// their ';' and '#'.
std::string_view stripComments(std::string_view line) {
  // Each mark cuts what the earlier ones left, so the order does not matter: "a = 1 # x ; y"
  // becomes "a = 1 # x" and then "a = 1".
  for (std::string_view mark : {" ;", "\t;", " #", "\t#"}) {
    std::size_t at = line.find(mark);
    if (at != std::string_view::npos) line = line.substr(0, at);
  }
  return line;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '.' || c == '-';
}

// begin and end enclose the whole reference, head and tail included; name is what lies between
// them.
struct Ref {
  std::size_t begin;
  std::size_t end;
  std::string name;
};

// The leftmost head NAME tail in s, NAME being one or more name characters.
std::optional<Ref> findRef(std::string_view s, std::string_view head, std::string_view tail) {
  for (std::size_t from = 0;;) {
    std::size_t at = s.find(head, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t j = at + head.size();
    while (j < s.size() && isNameChar(s[j])) ++j;
    if (j > at + head.size() && s.substr(j).starts_with(tail)) {
      std::size_t nameBegin = at + head.size();
      return Ref{at, j + tail.size(), std::string(s.substr(nameBegin, j - nameBegin))};
    }
    // Moves on by one byte only, so a reference inside a broken one is still found: in "%(%(a)s"
    // the match is "%(a)s".
    from = at + 1;
  }
}

// Replaces the leftmost reference and searches again from the start, so references inside a
// replacement are expanded too: "%(b)s/x" can become "%(c)s/x" and then "1/x". The limit stops
// values that refer to themselves. A value needing 199 replacements succeeds; one needing 200
// fails even if nothing is left to expand.
template <typename Lookup>
err::Result<std::string> expand(std::string value, std::string_view head, std::string_view tail,
                                const Lookup& lookup) {
  for (int i = 0; i < kMaxExpansions; ++i) {
    std::optional<Ref> ref = findRef(value, head, tail);
    if (!ref) return value;
    std::string replacement = lookup(ref->name);
    if (replacement.empty()) return err::New("Option not found: " + ref->name);
    value.replace(ref->begin, ref->end - ref->begin, replacement);
  }
  return err::New("Possible cycle while unfolding variables: max depth of " +
                  std::to_string(kMaxExpansions) + " reached");
}

std::string lineTooLong(std::size_t lineNo) {
  return "line " + std::to_string(lineNo) + " is longer than " + std::to_string(kMaxLineBytes) +
         " bytes";
}

}  // namespace

std::string ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// Applies the line rules one line at a time, and splits a byte stream into
// lines of bounded length.
class File::Parser {
 public:
  explicit Parser(File& file) : file_(file) {}

  // A chunk may end anywhere in a line; the rest waits in pending_ for the next call.
  err::Error Feed(std::string_view chunk) {
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      std::string_view piece = chunk.substr(0, lf);
      // One byte more than the limit may be pending: it can be the CR of a CRLF.
      if (pending_.size() + piece.size() > kMaxLineBytes + 1) {
        // The line has not been counted yet, hence the + 1.
        return err::New(lineTooLong(lineNo_ + 1));
      }
      pending_.append(piece);
      if (lf == std::string_view::npos) break;
      if (err::Error e = endLine()) return e;
      chunk.remove_prefix(lf + 1);
    }
    return {};
  }

  err::Error Finish() {
    if (pending_.empty()) return {};
    return endLine();
  }

 private:
  err::Error endLine() {
    ++lineNo_;
    std::string_view line = pending_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The exact limit can only be tested here, once the CR is gone.
    if (line.size() > kMaxLineBytes) return err::New(lineTooLong(lineNo_));
    err::Error e = handle(line);
    // line is a view into pending_, so this must come after handle.
    pending_.clear();
    return e;
  }

  err::Error handle(std::string_view raw) {
    // Only the right side is trimmed, because a leading blank is what marks a continuation line.
    std::string_view line = text::TrimRight(stripComments(raw), kSpace);
    if (line.empty() || line[0] == '#' || line[0] == ';') return {};

    if (line[0] == '[' && line.size() >= 2 && line.back() == ']') {
      section_ = std::string(text::Trim(line.substr(1, line.size() - 2), kSpace));
      inSection_ = true;
      // An indented line right after a header has no key to continue and is an error.
      key_.reset();
      // Creates the section even if no key follows, so that HasSection sees it. A repeated header
      // adds to the existing section.
      file_.sections_[section_];
      return {};
    }

    bool indented = line[0] == ' ' || line[0] == '\t';
    // Comes before the search for a separator, so a continuation may contain '=' or ':'. "hosts =
    // a" followed by an indented "b" gives "a\nb". Blank and comment lines in between leave key_
    // set and do not end the value.
    if (indented && inSection_ && key_) {
      std::string& value = file_.sections_[section_][*key_];
      value += '\n';
      value += text::Trim(line, kSpace);
      return {};
    }

    // The first separator of either kind wins: "a:b=c" is key "a" with value "b=c".
    std::size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos || sep == 0 || indented) {
      return err::New("could not parse line: " + std::string(line));
    }
    key_ = std::string(text::Trim(line.substr(0, sep), kSpace));
    file_.sections_[section_][*key_] = std::string(text::Trim(line.substr(sep + 1), kSpace));
    return {};
  }

  File& file_;
  std::string pending_;
  std::size_t lineNo_ = 0;
  std::string section_{kDefaultSection};
  bool inSection_ = false;  // keys before the first header cannot be continued
  // The key that an indented line would extend; unset until a section has its first key.
  std::optional<std::string> key_;
};

File::File() { sections_[std::string(kDefaultSection)]; }

err::Result<File> File::Parse(std::string_view text) {
  File file;
  Parser parser(file);
  if (err::Error e = parser.Feed(text)) return e;
  if (err::Error e = parser.Finish()) return e;
  return file;
}

err::Result<File> File::Read(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return err::New("open " + path + ": " + std::strerror(errno));
  File file;
  Parser parser(file);
  char buf[16384];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (err::Error e = parser.Feed(std::string_view(buf, n))) return e;
    // A short count means end of file or an error, and only ferror tells them apart. The bytes
    // that did arrive are parsed first, so a bad line among them is reported ahead of the read
    // error.
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return err::New("read " + path + ": " + std::strerror(errno));
      break;
    }
  }
  if (err::Error e = parser.Finish()) return e;
  return file;
}

bool File::HasSection(const std::string& section) const { return sections_.contains(section); }

// The names come in the map's sorted order, not that of the file, and include DEFAULT.
std::vector<std::string> File::Sections() const {
  std::vector<std::string> names;
  for (const auto& [name, keys] : sections_) names.push_back(name);
  return names;
}

// An unknown section is not an error here; the search simply goes on to DEFAULT. The pointer
// refers into sections_, so a later Set of the same key changes what it points to.
const std::string* File::find(const std::string& section, const std::string& key) const {
  for (const std::string_view s : {std::string_view(section), kDefaultSection}) {
    auto sec = sections_.find(s);
    if (sec == sections_.end()) continue;
    auto it = sec->second.find(key);
    if (it != sec->second.end()) return &it->second;
  }
  return nullptr;
}

err::Result<std::string> File::Raw(const std::string& section, const std::string& key) const {
  const std::string* v = find(section, key);
  if (!v) return err::New("Option not found: " + key);
  return *v;
}

err::Result<std::string> File::Get(const std::string& section, const std::string& key,
                                   const Getenv& env) const {
  err::Result<std::string> raw = Raw(section, key);
  if (!raw) return raw;
  // Names are looked up in the requested section even when the value came from DEFAULT, so a
  // shared "%(host)s/x" picks up each section's own host.
  err::Result<std::string> refs =
      expand(std::move(raw.value), "%(", ")s", [&](const std::string& name) {
        const std::string* v = find(section, name);
        return v ? *v : std::string();
      });
  if (!refs) return refs;
  // The environment comes last, so "%(" in a variable's text stays as it is, while "${" in it is
  // expanded again. An empty env function makes any such reference fail as not found.
  return expand(std::move(refs.value), "${", "}",
                [&](const std::string& name) { return env ? env(name) : std::string(); });
}

// Creates the section if needed and stores the value untrimmed.
void File::Set(const std::string& section, const std::string& key, std::string value) {
  sections_[section][key] = std::move(value);
}

}  // namespace orvex::ini
