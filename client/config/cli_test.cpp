/*
 * Checks the texts, statuses and precedence of the command line by running UsageText and ParseArgs
 * against in-memory writers. The expected usage text is read from a file under
 * ORVEX_CONFIG_TESTDATA; one test compares it directly, and the table test splices it into the
 * expected error output. The last test starts from preset options to show which of them a flag
 * replaces.
 */
#include "client/config/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvex::client::config {
namespace {

// Written by hand from the documented usage text, for the invocation name "./velmor".
std::string usageGolden() {
  // Binary mode keeps the bytes as stored. A file that cannot be opened yields an empty string and
  // no error, which is why the comparing test first asserts that the text is not empty.
  std::ifstream in(ORVEX_CONFIG_TESTDATA "/usage.txt", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ConfigCli, UsageTextMatchesGolden) {
  const std::string golden = usageGolden();
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(UsageText("./velmor"), golden);

  // The first line carries the invocation name exactly as given.
  std::string other = UsageText("/opt/bin/velmor");
  EXPECT_TRUE(other.starts_with("Usage: /opt/bin/velmor [OPTIONS]\n"));
  // From the first newline on, both texts must be identical, so the name may affect nothing but
  // the first line.
  EXPECT_EQ(other.substr(other.find('\n')), golden.substr(golden.find('\n')));
}

struct CliCase {
  const char* name;
  std::vector<std::string> argv;
  std::optional<int> wantExit;
  std::string wantErr;
  std::string wantOut;
  std::string wantErrOut;  // "USAGE" stands for the golden usage text
};

TEST(ConfigCli, CommandsAndErrors) {
  const std::string usage = usageGolden();
  // The row "x -log y" shows that flag parsing stops at the first positional argument: -log and y
  // then count as arguments too, which makes three.
  const CliCase cases[] = {
      {"help prints the usage", {"./velmor", "help"}, 0, "", "", "USAGE"},
      {"help wins over extra arguments", {"./velmor", "help", "a", "b"}, 0, "", "", "USAGE"},
      {"options before help still parse", {"./velmor", "-log", "x", "help"}, 0, "", "", "USAGE"},
      {"version ignores what follows", {"./velmor", "version", "extra"}, 0, "", "2.3.4\n", ""},
      {"two positional arguments", {"./velmor", "a", "b"}, std::nullopt, "参数错误, got 2: [a b]", "", ""},
      {"three positional arguments", {"./velmor", "x", "-log", "y"}, std::nullopt,
       "参数错误, got 3: [x -log y]", "", ""},
      {"unknown flag", {"./velmor", "-nope"}, 2, "", "", "flag provided but not defined: -nope\nUSAGE"},
      {"unknown flag with two dashes", {"./velmor", "--nope=1", "help"}, 2, "", "",
       "flag provided but not defined: -nope\nUSAGE"},
      {"h is not defined", {"./velmor", "-h"}, 2, "", "", "USAGE"},
      {"help as a flag", {"./velmor", "--help"}, 2, "", "", "USAGE"},
      {"flag without its value", {"./velmor", "-authtoken"}, 2, "", "",
       "flag needs an argument: -authtoken\nUSAGE"},
      {"bad flag syntax", {"./velmor", "---log=x"}, 2, "", "", "bad flag syntax: ---log=x\nUSAGE"},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    fmt::StringWriter out, errOut;
    ArgsResult r = ParseArgs(opts, c.argv, out, errOut);
    EXPECT_EQ(r.exitStatus, c.wantExit);
    EXPECT_EQ(r.err.Message(), c.wantErr);
    EXPECT_EQ(out.Text(), c.wantOut);
    std::string wantErrOut = c.wantErrOut;
    // The 5 is the length of "USAGE"; a flag error in front of the marker stays in place.
    if (std::size_t at = wantErrOut.find("USAGE"); at != std::string::npos) {
      wantErrOut.replace(at, 5, usage);
    }
    EXPECT_EQ(errOut.Text(), wantErrOut);
  }
}

TEST(ConfigCli, OptionsReplaceFileValuesUnlessEmpty) {
  Options opts;
  opts.authtoken = "fromfile";
  opts.clienttoken = "fileclient";
  fmt::StringWriter out, errOut;
  // Mixes one and two dashes, and values joined by '=' or given separately. The empty -authtoken=
  // must keep "fromfile", and of the two -clienttoken values the later one wins.
  ArgsResult r = ParseArgs(opts,
                           {"./velmor", "-authtoken=", "-log=stdout", "--log-level", "INFO",
                            "-clienttoken", "c1", "-clienttoken", "c2", "run"},
                           out, errOut);
  EXPECT_FALSE(r.exitStatus);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(opts.authtoken, "fromfile");
  EXPECT_EQ(opts.clienttoken, "c2");
  EXPECT_EQ(opts.logto, "stdout");
  EXPECT_EQ(opts.loglevel, "INFO");
  // A single other positional argument is accepted and ignored.
  EXPECT_EQ(opts.command, "default");
  EXPECT_EQ(opts.args, std::vector<std::string>{"run"});
  EXPECT_EQ(out.Text() + errOut.Text(), "");

  // With the program name alone, the defaults of Options must come through unchanged.
  Options plain;
  EXPECT_FALSE(ParseArgs(plain, {"velmor"}, out, errOut).exitStatus);
  EXPECT_EQ(plain.logto, "none");
  EXPECT_EQ(plain.loglevel, "DEBUG");
  EXPECT_EQ(plain.command, "default");
  EXPECT_TRUE(plain.args.empty());
}

}  // namespace
}  // namespace orvex::client::config
