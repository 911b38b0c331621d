// The JSON reader against Boost.JSON, the library it stands in for: the same
// verdict, message, offset and values, read whole and read as a stream, with
// and without the leniency for bytes that are not UTF-8; except on texts with
// surrogate escapes, where the two part on purpose. Check, the syntax alone,
// agrees with Parse on every text but a number too large to convert.

#include <string>

#include "lib/json/differential/compare.h"
#include "tests/fuzz/fuzz.h"

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  for (bool lenient : {false, true}) {
    json::Value v;
    json::Node root;
    json::ParseResult parsed = json::Parse(in, v, json::Options{lenient});
    json::ParseResult checked = json::Check(in, root, json::Options{lenient});
    if (parsed.error != json::Errc::kExponentOverflow) {
      fuzz::Require(parsed.error == checked.error && parsed.offset == checked.offset,
                    "the syntax check finds the faults Parse finds");
    }
  }
  if (json::differential::DepartsOnSurrogates(in)) return 0;
  for (bool lenient : {false, true}) {
    fuzz::Require(json::differential::OursWhole(in, lenient) == json::differential::ReferenceWhole(in, lenient),
                  "read whole, the reader agrees with the reference");
    fuzz::Require(json::differential::OursStream(in, lenient) == json::differential::ReferenceStream(in, lenient),
                  "read as a stream, the reader agrees with the reference");
  }
  return 0;
}
