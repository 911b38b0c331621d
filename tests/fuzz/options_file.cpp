// The options file: parsed whole, and read from a file in pieces, which
// must come to the same result; then every value expanded and the client's
// settings taken from it.

#include <sys/mman.h>
#include <unistd.h>

#include <set>
#include <string>

#include "client/config/config.h"
#include "lib/ini/ini.h"
#include "tests/fuzz/fuzz.h"

using namespace orvex;

namespace {

// A fixed environment keeps a run repeatable: the same input expands the same way on every
// machine.
std::string env(const std::string& name) { return name == "HOME" ? "/home/fuzz" : ""; }

// The names before '=' or ':' on each line: the keys the file may hold.
std::set<std::string> keysOf(std::string_view text) {
  // These names are looked up in every section even when the input never spells them, which covers
  // absent keys too.
  std::set<std::string> keys = {"authtoken", "logto", "http_proxy", "api_url", "ca_file"};
  // The bound of 64 limits the lookups, since each key is later tried in each section.
  while (!text.empty() && keys.size() < 64) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // The first separator of either kind ends the name: "a:b=c" gives "a". Blanks around it are
    // trimmed, and a line such as "=x" adds an empty key.
    std::size_t sep = line.find_first_of("=:");
    if (sep != std::string_view::npos) {
      std::string_view k = line.substr(0, sep);
      while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
      while (!k.empty() && (k.front() == ' ' || k.front() == '\t')) k.remove_prefix(1);
      keys.emplace(k);
    }
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);
  auto parsed = ini::File::Parse(text);

  // An in-memory file gives Read a real path without touching the disk. Opening it through
  // /proc/self/fd starts at offset 0, although the write left this descriptor at the end.
  int fd = memfd_create("config.ini", 0);
  fuzz::Require(fd >= 0, "memfd_create");
  fuzz::Require(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "write");
  auto read = ini::File::Read("/proc/self/fd/" + std::to_string(fd));
  // Closed only after Read, because the path exists just while the descriptor is open.
  close(fd);
  fuzz::Require(static_cast<bool>(parsed.err) == static_cast<bool>(read.err), "Read and Parse agree");
  if (parsed.err) {
    fuzz::Require(parsed.err.Message() == read.err.Message(), "Read and Parse fail alike");
    return 0;
  }
  fuzz::Require(parsed.value.Sections() == read.value.Sections(), "Read and Parse give the same sections");
  const std::set<std::string> keys = keysOf(text);
  for (const std::string& section : parsed.value.Sections()) {
    for (const std::string& key : keys) {
      auto a = parsed.value.Raw(section, key);
      auto b = read.value.Raw(section, key);
      // Keys missing from a section are compared as well: both sides must then give the same value
      // and agree on whether there is an error.
      fuzz::Require(a.value == b.value && static_cast<bool>(a.err) == static_cast<bool>(b.err),
                    "Read and Parse give the same values");
      (void)parsed.value.Get(section, key, env);
    }
  }
  (void)client::config::optsFromFile(parsed.value, "/etc/velmor", env);
  return 0;
}
