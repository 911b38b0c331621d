#include "lib/text/host_port.h"

namespace orvex::text {

HostPort SplitHostPort(std::string_view text, HostPortOptions options) {
  constexpr std::size_t npos = std::string_view::npos;
  auto fail = [](HostPortProblem p) { return HostPort{{}, {}, p}; };
  std::size_t colon = text.rfind(':');
  if (colon == npos) return fail(HostPortProblem::kMissingPort);
  std::string_view host;
  std::size_t noOpen = 0, noClose = 0;  // where '[' and ']' may no longer appear
  if (text.front() == '[') {
    std::size_t end = text.find(']');
    if (end == npos) return fail(HostPortProblem::kMissingBracket);
    if (end + 1 == text.size()) return fail(HostPortProblem::kMissingPort);
    if (end + 1 != colon) {
      return fail(text[end + 1] == ':' ? HostPortProblem::kTooManyColons : HostPortProblem::kMissingPort);
    }
    host = text.substr(1, end - 1);
    noOpen = 1;
    noClose = end + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != npos) return fail(HostPortProblem::kTooManyColons);
  }
  if (text.find('[', noOpen) != npos) return fail(HostPortProblem::kUnexpectedOpen);
  if (text.find(']', noClose) != npos) return fail(HostPortProblem::kUnexpectedClose);
  std::string_view port = text.substr(colon + 1);
  if (port.empty() && options.refuseEmptyPort) return fail(HostPortProblem::kMissingPort);
  return HostPort{host, port, HostPortProblem::kNone};
}

std::string_view HostPortProblemText(HostPortProblem problem) {
  switch (problem) {
    case HostPortProblem::kNone:
      return {};
    case HostPortProblem::kMissingPort:
      return "missing port in address";
    case HostPortProblem::kTooManyColons:
      return "too many colons in address";
    case HostPortProblem::kMissingBracket:
      return "missing ']' in address";
    case HostPortProblem::kUnexpectedOpen:
      return "unexpected '[' in address";
    case HostPortProblem::kUnexpectedClose:
      return "unexpected ']' in address";
  }
  return {};
}

}  // namespace orvex::text
