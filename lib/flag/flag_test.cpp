/*
 * Runs flag sets over short command lines and compares what they leave behind: values, remaining
 * arguments, returned error and written text. Output goes to a StringWriter, so the order of
 * message and usage can be checked as one string. Further tests cover the built-in help, the
 * layout of the defaults and a name defined twice.
 */
#include "lib/flag/flag.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orvex::flag {
namespace {

using Args = std::vector<std::string>;

// One command line and the full state expected after it. Failing cases state the flag values too,
// because flags read before the error keep what they were given.
struct Case {
  const char* name;
  Args args;
  std::string wantLog;
  bool wantV;
  Args wantRest;
  std::string wantErr;  // empty: no error
  std::string wantOut;  // what Output() receives, "USAGE\n" standing for the usage
};

TEST(FlagParse, SyntaxTable) {
  // Where the error arises decides wantRest: "---log=x" is rejected before being consumed and
  // stays, while "-nope" is consumed first and only "x" remains. In "-v -log" the first flag is
  // already set when the second finds no value, so v is true despite the error.
  const Case cases[] = {
      {"no arguments", {}, "def", false, {}, "", ""},
      {"value as next argument", {"-log", "x"}, "x", false, {}, "", ""},
      {"value after equals, two dashes", {"--log=x", "a", "b"}, "x", false, {"a", "b"}, "", ""},
      {"empty value after equals", {"-log="}, "", false, {}, "", ""},
      {"value keeps further equals", {"-log=a=b"}, "a=b", false, {}, "", ""},
      {"next argument taken even with a dash", {"-log", "-v"}, "-v", false, {}, "", ""},
      {"later value wins", {"-log", "x", "--log", "y"}, "y", false, {}, "", ""},
      {"stops at first positional", {"a", "-log", "x"}, "def", false, {"a", "-log", "x"}, "", ""},
      {"lone dash is positional", {"-", "-log", "x"}, "def", false, {"-", "-log", "x"}, "", ""},
      {"empty argument is positional", {"", "-v"}, "def", false, {"", "-v"}, "", ""},
      {"double dash ends flags and is dropped", {"-v", "--", "-log", "x"}, "def", true, {"-log", "x"}, "", ""},
      {"bool without value", {"-v", "rest"}, "def", true, {"rest"}, "", ""},
      {"bool takes no next argument", {"-v", "false"}, "def", true, {"false"}, "", ""},
      {"bool with value", {"-v=true", "-v=F"}, "def", false, {}, "", ""},
      {"bad bool", {"-v=maybe"}, "def", false, {}, "invalid boolean value \"maybe\" for -v: parse error",
       "invalid boolean value \"maybe\" for -v: parse error\nUSAGE\n"},
      {"undefined flag", {"-nope", "x"}, "def", false, {"x"}, "flag provided but not defined: -nope",
       "flag provided but not defined: -nope\nUSAGE\n"},
      {"undefined flag with value", {"--nope=1"}, "def", false, {}, "flag provided but not defined: -nope",
       "flag provided but not defined: -nope\nUSAGE\n"},
      {"missing value", {"-v", "-log"}, "def", true, {}, "flag needs an argument: -log",
       "flag needs an argument: -log\nUSAGE\n"},
      {"three dashes", {"---log=x"}, "def", false, {"---log=x"}, "bad flag syntax: ---log=x",
       "bad flag syntax: ---log=x\nUSAGE\n"},
      {"equals first", {"-=x"}, "def", false, {"-=x"}, "bad flag syntax: -=x", "bad flag syntax: -=x\nUSAGE\n"},
      {"two dashes and equals", {"--=x"}, "def", false, {"--=x"}, "bad flag syntax: --=x",
       "bad flag syntax: --=x\nUSAGE\n"},
      {"h is help", {"-h"}, "def", false, {}, "flag: help requested", "USAGE\n"},
      {"help is help", {"--help", "x"}, "def", false, {"x"}, "flag: help requested", "USAGE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set for each case, since values and arguments from one Parse would carry over into the
    // next.
    FlagSet fs("velmor");
    fmt::StringWriter out;
    fs.SetOutput(out);
    // A fixed marker replaces the real usage text, so wantOut shows that usage ran once and after
    // the message, and does not depend on the flags defined below.
    fs.Usage = [&] { out.Write("USAGE\n"); };
    // These pointers are taken before Parse and read after it, so the checks below also show that
    // parsing writes to the same storage.
    const std::string* log = fs.String("log", "def", "where to log");
    const bool* v = fs.Bool("v", false, "verbose");
    err::Error e = fs.Parse(c.args);
    EXPECT_EQ(e.Message(), c.wantErr);
    EXPECT_EQ(out.Text(), c.wantOut);
    EXPECT_EQ(*log, c.wantLog);
    EXPECT_EQ(*v, c.wantV);
    EXPECT_EQ(fs.Args(), c.wantRest);
    // Holds for the failing cases as well, because Parse sets it before reading the first
    // argument.
    EXPECT_TRUE(fs.Parsed());
  }
}

TEST(FlagParse, HelpIsReportedAsErrHelp) {
  FlagSet fs("x");
  fmt::StringWriter out;
  fs.SetOutput(out);
  // Error equality compares kind and text, so this matches the error ErrHelp makes, with no
  // message of its own in the output.
  EXPECT_EQ(fs.Parse({"-help"}), ErrHelp());
  // Without a Usage of its own the set prints a plain one.
  EXPECT_EQ(out.Text(), "Usage of x:\n");

  // A defined h is an ordinary flag.
  FlagSet withH("x");
  // The name is looked up among the defined flags before help is considered, so this definition
  // takes "-h" over.
  const bool* h = withH.Bool("h", false, "hide");
  EXPECT_FALSE(withH.Parse({"-h"}));
  EXPECT_TRUE(*h);
}

TEST(FlagDefaults, Format) {
  // Defined out of order on purpose: the output is sorted by name, giving addr, color, q, zeta.
  FlagSet fs("x");
  fs.String("zeta", "", "last in order");
  fs.String("addr", "127.0.0.1:80", "listen \"here\"");
  fs.Bool("q", false, "one letter");
  fs.Bool("color", true, "two\nlines");
  // The empty default of zeta and the false one of q add no "(default ...)". Each line feed inside
  // a usage text is followed by the same indent, as "two" and "lines" show.
  const std::string want =
      "  -addr string\n"
      "    \tlisten \"here\" (default \"127.0.0.1:80\")\n"
      "  -color\n"
      "    \ttwo\n"
      "    \tlines (default true)\n"
      "  -q\tone letter\n"
      "  -zeta string\n"
      "    \tlast in order\n";
  EXPECT_EQ(fs.Defaults(), want);
  fmt::StringWriter out;
  fs.SetOutput(out);
  fs.PrintDefaults();
  EXPECT_EQ(out.Text(), want);
}

TEST(FlagDefine, RedefinitionThrows) {
  FlagSet fs("x");
  fs.String("log", "", "");
  // The second definition has another type and still clashes, because the name alone is the key.
  EXPECT_THROW(fs.Bool("log", false, ""), std::logic_error);
}

}  // namespace
}  // namespace orvex::flag
