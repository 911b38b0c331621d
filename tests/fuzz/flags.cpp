// The command line: arguments split at NUL bytes, after the program name,
// through the client's flag parser.

#include <string>
#include <vector>

#include "client/config/cli.h"
#include "client/config/config.h"
#include "lib/fmt/writer.h"
#include "tests/fuzz/fuzz.h"

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  std::vector<std::string> argv = {"velmor"};
  // Caps the list at 64 entries, program name included; input past that is dropped.
  while (argv.size() < 64) {
    std::size_t nul = in.find('\0');
    // With no NUL left, substr takes the whole rest, so empty input still gives one empty argument
    // and "a\0" gives "a" and "".
    argv.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  client::config::Options opts;
  fmt::StringWriter out, errOut;
  client::config::ArgsResult r = client::config::ParseArgs(opts, argv, out, errOut);
  if (r.exitStatus) {
    // An unset exitStatus means parsing asked for no exit, so there is nothing to check.
    fuzz::Require(*r.exitStatus == 0 || *r.exitStatus == 2, "help, version or a flag error");
    fuzz::Require(*r.exitStatus == 0 || !errOut.Text().empty(), "a flag error says what it is");
  }
  return 0;
}
