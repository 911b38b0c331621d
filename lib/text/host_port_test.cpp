#include "lib/text/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex::text {

// The cases of every caller: the configuration's addresses (an empty port
// passes), dialing (an empty port is missing), UDP addresses and the Host
// line of a dumped request. `dial` is the problem with refuseEmptyPort.
TEST(SplitHostPort, Table) {
  using P = HostPortProblem;
  struct {
    std::string_view text, host, port;
    P problem, dial;
  } cases[] = {
      {"1.2.3.4:6000", "1.2.3.4", "6000", P::kNone, P::kNone},
      {"localhost:http", "localhost", "http", P::kNone, P::kNone},
      {":53", "", "53", P::kNone, P::kNone},
      {"[::1]:80", "::1", "80", P::kNone, P::kNone},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22", P::kNone, P::kNone},
      {"[]:80", "", "80", P::kNone, P::kNone},
      {"[host]:80", "host", "80", P::kNone, P::kNone},
      {"example.com:", "example.com", "", P::kNone, P::kMissingPort},
      {"[::1]:", "::1", "", P::kNone, P::kMissingPort},
      {":", "", "", P::kNone, P::kMissingPort},
      {"", "", "", P::kMissingPort, P::kMissingPort},
      {"1.2.3.4", "", "", P::kMissingPort, P::kMissingPort},
      {"Disabled", "", "", P::kMissingPort, P::kMissingPort},
      {"[::1]", "", "", P::kMissingPort, P::kMissingPort},
      {"[::1]53", "", "", P::kMissingPort, P::kMissingPort},
      {"[::1]x:80", "", "", P::kMissingPort, P::kMissingPort},
      {"[abc", "", "", P::kMissingPort, P::kMissingPort},
      {"::1:80", "", "", P::kTooManyColons, P::kTooManyColons},
      {"[::1]:80:90", "", "", P::kTooManyColons, P::kTooManyColons},
      {"[::1]::53", "", "", P::kTooManyColons, P::kTooManyColons},
      {"[::1:80", "", "", P::kMissingBracket, P::kMissingBracket},
      {"a[b:80", "", "", P::kUnexpectedOpen, P::kUnexpectedOpen},
      {"[a[b]:80", "", "", P::kUnexpectedOpen, P::kUnexpectedOpen},
      {"h:8[0", "", "", P::kUnexpectedOpen, P::kUnexpectedOpen},
      {"a]b:80", "", "", P::kUnexpectedClose, P::kUnexpectedClose},
      {"[::1]:8]0", "", "", P::kUnexpectedClose, P::kUnexpectedClose},
  };
  for (const auto& c : cases) {
    for (bool refuse : {false, true}) {
      HostPort hp = SplitHostPort(c.text, {.refuseEmptyPort = refuse});
      P want = refuse ? c.dial : c.problem;
      std::string what = std::string(c.text) + (refuse ? " (empty port refused)" : "");
      EXPECT_EQ(hp.problem, want) << what;
      EXPECT_EQ(bool(hp), want == P::kNone) << what;
      EXPECT_EQ(hp.host, want == P::kNone ? c.host : "") << what;
      EXPECT_EQ(hp.port, want == P::kNone ? c.port : "") << what;
    }
  }
}

TEST(SplitHostPort, ProblemTexts) {
  using P = HostPortProblem;
  EXPECT_EQ(HostPortProblemText(P::kNone), "");
  EXPECT_EQ(HostPortProblemText(P::kMissingPort), "missing port in address");
  EXPECT_EQ(HostPortProblemText(P::kTooManyColons), "too many colons in address");
  EXPECT_EQ(HostPortProblemText(P::kMissingBracket), "missing ']' in address");
  EXPECT_EQ(HostPortProblemText(P::kUnexpectedOpen), "unexpected '[' in address");
  EXPECT_EQ(HostPortProblemText(P::kUnexpectedClose), "unexpected ']' in address");
}

}  // namespace orvex::text
