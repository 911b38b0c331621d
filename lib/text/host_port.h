#pragma once

// The one host:port splitter: the port follows the last colon, and a host
// that holds colons (an IPv6 literal) must be written in square brackets,
// which are removed. Its callers differ only in the options and in how they
// word a failure around the problem's text.

#include <string_view>

namespace orvex::text {

enum class HostPortProblem {
  kNone,
  kMissingPort,     // "missing port in address"
  kTooManyColons,   // "too many colons in address"
  kMissingBracket,  // "missing ']' in address"
  kUnexpectedOpen,  // "unexpected '[' in address"
  kUnexpectedClose, // "unexpected ']' in address"
};

struct HostPortOptions {
  // "host:" has a missing port rather than an empty one (dialing needs one).
  bool refuseEmptyPort = false;
};

struct HostPort {
  std::string_view host;  // without the brackets
  std::string_view port;
  HostPortProblem problem = HostPortProblem::kNone;

  explicit operator bool() const { return problem == HostPortProblem::kNone; }
};

// Views into text; host and port are empty when the split fails.
HostPort SplitHostPort(std::string_view text, HostPortOptions options = {});

// The problem as the usual rules word it ("missing port in address"); empty
// for kNone.
std::string_view HostPortProblemText(HostPortProblem problem);

}  // namespace orvex::text
