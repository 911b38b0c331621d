// The XML check against expat, the parser it stands in for: on every input
// the same verdict, the same text and the same line, except where the check
// departs on purpose (text before the root, lines ended by "\n" alone; see
// reference.h).

#include <string>

#include "lib/xml/differential/reference.h"
#include "tests/fuzz/fuzz.h"

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  std::string want = xml::differential::ExpatComparable(in);
  std::string got = xml::differential::OursComparable(in);
  if (got != want) {
    std::fprintf(stderr, "expat: %s\nours:  %s\n", want.c_str(), got.c_str());
    fuzz::Require(false, "the XML check agrees with expat");
  }
  return 0;
}
