/*
 * Drives the INI reader from text to looked-up value: most tests hand a string to File::Parse,
 * call Get on the result, and compare the value or the whole error message. Lookups that involve
 * ${...} get a fake environment built from a map, so the real process environment has no say in
 * them. The last test writes temporary files and goes through File::Read, expecting the line rules
 * and messages that text in memory gets. Since most error texts are compared in full, rewording
 * one in the reader means changing it here too.
 */
#include "lib/ini/ini.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace orvex::ini {
namespace {

// One row: text is parsed, then key is looked up in section. When want and wantErr are both empty,
// the lookup must succeed with an empty value, as in the "empty value" row.
struct LookupCase {
  const char* name;
  std::string text;
  std::string section;
  std::string key;
  std::string want;     // expected value, when wantErr is empty
  std::string wantErr;  // expected lookup error
};

// The returned function owns the map, so it stays usable after the argument is gone. A name that
// is not in the map yields an empty string, which the UNSET row expects Get to report as a missing
// option.
Getenv fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The rows also pin the order of the two passes. In "%-expansion feeds the environment pass",
// %(b)s turns into ${HOST} and then into envhost; in the PCT row the environment yields %(b)s,
// which stays as it is although b = x exists.
TEST(IniLookup, LineRulesAndExpansion) {
  const LookupCase cases[] = {
      {"before any header goes to DEFAULT", "authtoken = abc\n", "default", "authtoken", "abc", ""},
      {"missing section falls back", "[DEFAULT]\nk=v\n", "nosuch", "k", "v", ""},
      {"section wins over DEFAULT", "k=d\n[default]\nk=s\n", "default", "k", "s", ""},
      {"sections are case-sensitive", "[Default]\nk=v\n", "default", "k", "", "Option not found: k"},
      {"keys are case-sensitive", "[default]\nK=v\n", "default", "k", "", "Option not found: k"},
      {"comment after a blank", "[default]\nk = v ;note\n", "default", "k", "v", ""},
      {"comment after a tab", "[default]\nk = v\t#note\n", "default", "k", "v", ""},
      {"hash after a blank", "[default]\nk = v #note ; more\n", "default", "k", "v", ""},
      {"';' after a character stays", "[default]\nk = v;w\n", "default", "k", "v;w", ""},
      {"'#' after a character stays", "[default]\nk = http://h/p#f\n", "default", "k", "http://h/p#f", ""},
      {"comment lines and blank lines", "# a\n; b\n\n   \n[default]\n#k=x\nk=v\n", "default", "k", "v", ""},
      {"colon separator", "[default]\nk: v\n", "default", "k", "v", ""},
      {"first of '=' or ':' splits", "[default]\nk:a=b\nu = http://x:1\n", "default", "u", "http://x:1", ""},
      {"first of ':' or '=' splits", "[default]\nk:a=b\n", "default", "k", "a=b", ""},
      {"later key wins", "[default]\nk=1\nk=2\n", "default", "k", "2", ""},
      {"empty value", "[default]\nk =\n", "default", "k", "", ""},
      {"continuation lines", "[default]\nk = a\n  b \n\tc\n", "default", "k", "a\nb\nc", ""},
      {"CRLF line ends", "[default]\r\nk = v\r\nj = w", "default", "k", "v", ""},
      {"last line without LF", "[default]\nk = v", "default", "k", "v", ""},
      {"section name trimmed", "[ default ]\nk=v\n", "default", "k", "v", ""},
      {"%-reference in the section", "[default]\nhost = p:8\nhttp_proxy = http://%(host)s/\n",
       "default", "http_proxy", "http://p:8/", ""},
      {"%-reference from DEFAULT", "host = d\n[default]\nk = %(host)s\n", "default", "k", "d", ""},
      {"%-reference prefers the section", "host = d\n[default]\nhost = s\nk = %(host)s\n",
       "default", "k", "s", ""},
      {"nested %-references", "[default]\na = <%(b)s>\nb = %(c)s!\nc = z\n", "default", "a", "<z!>", ""},
      {"name characters", "[default]\nx.y-z_1 = ok\nk = %(x.y-z_1)s\n", "default", "k", "ok", ""},
      {"not a reference", "[default]\nk = %(a b)s %()s ${} $x\n", "default", "k", "%(a b)s %()s ${} $x", ""},
      {"missing %-reference", "[default]\nk = %(nope)s\n", "default", "k", "", "Option not found: nope"},
      {"empty %-reference", "[default]\ne =\nk = %(e)s\n", "default", "k", "", "Option not found: e"},
      {"environment reference", "[default]\nk = ${HOST}:1\n", "default", "k", "envhost:1", ""},
      {"unset environment variable", "[default]\nk = ${UNSET}\n", "default", "k", "", "Option not found: UNSET"},
      {"%-expansion feeds the environment pass", "[default]\nb = ${HOST}\nk = %(b)s\n", "default", "k",
       "envhost", ""},
      {"environment values are not %-expanded", "[default]\nb = x\nk = ${PCT}\n", "default", "k", "%(b)s", ""},
      {"self-reference is a cycle", "[default]\nk = %(k)s\n", "default", "k", "",
       "Possible cycle while unfolding variables: max depth of 200 reached"},
  };
  // PCT holds text that looks like a %-reference on purpose: if environment values were
  // %-expanded, its row would give x. UNSET is left out so that its lookup comes back empty.
  Getenv env = fakeEnv({{"HOST", "envhost"}, {"PCT", "%(b)s"}});
  for (const LookupCase& c : cases) {
    // Names the row in a failure, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    err::Result<File> f = File::Parse(c.text);
    // A parse error ends the whole test, not just this row, because f.value is needed below.
    ASSERT_FALSE(f.err) << f.err.Message();
    err::Result<std::string> got = f.value.Get(c.section, c.key, env);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(got.err) << got.err.Message();
      EXPECT_EQ(got.value, c.want);
    } else {
      EXPECT_EQ(got.err.Message(), c.wantErr);
    }
  }
}

// Pins both sides of the limit: 199 replacements in one value succeed and 200 fail. Each %(x)s
// yields one y, so the length of the result counts the replacements made.
TEST(IniLookup, ExpansionLimitIs200Replacements) {
  // repeated(2) gives k = %(x)s%(x)s under a section where x = y.
  auto repeated = [](int n) {
    std::string v;
    for (int i = 0; i < n; ++i) v += "%(x)s";
    return "[default]\nx = y\nk = " + v + "\n";
  };
  err::Result<File> ok = File::Parse(repeated(199));
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.value.Get("default", "k").value, std::string(199, 'y'));

  err::Result<File> over = File::Parse(repeated(200));
  ASSERT_FALSE(over.err);
  EXPECT_EQ(over.value.Get("default", "k").err.Message(),
            "Possible cycle while unfolding variables: max depth of 200 reached");

  // The limit holds per pass: 150 %-references that each yield one ${...}
  // need 150 replacements in each pass.
  std::string text = "[default]\nx = ${E}\nk = ";
  // After the first pass the value is 150 copies of ${E}. Both passes together make 300
  // replacements, so a counter shared between them would run past 200 and fail this lookup.
  for (int i = 0; i < 150; ++i) text += "%(x)s";
  err::Result<File> twoPass = File::Parse(text);
  ASSERT_FALSE(twoPass.err);
  EXPECT_EQ(twoPass.value.Get("default", "k", fakeEnv({{"E", "e"}})).value, std::string(150, 'e'));
}

// The message carries the offending line as written, leading blanks included: for "  more" the
// three spaces after the colon are one from the message and two from the line. An indented line
// counts as a continuation even when it contains '=', so "  k=v" straight after a header fails.
TEST(IniParse, LinesThatFitNoRuleFailTheFile) {
  const struct {
    const char* name;
    std::string text;
    std::string wantErr;
  } cases[] = {
      {"bare word", "[default]\njusttext\n", "could not parse line: justtext"},
      {"separator first", "[default]\n=v\n", "could not parse line: =v"},
      {"byte-order mark before the header", "\xEF\xBB\xBF[default]\nk=v\n",
       "could not parse line: \xEF\xBB\xBF[default]"},
      {"indented before any header", "k=v\n  more\n", "could not parse line:   more"},
      {"indented before any key", "[default]\n  k=v\n", "could not parse line:   k=v"},
      {"a header ends the continuation", "[a]\nk=v\n[b]\n\tmore\n", "could not parse line: \tmore"},
      {"unclosed header", "[default\n", "could not parse line: [default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(File::Parse(c.text).err.Message(), c.wantErr);
  }
}

// HasSection compares names exactly and does not fall back, while Get does: with no "default"
// section it searches DEFAULT and complains about the key, not the section.
TEST(IniParse, DefaultSectionAlwaysExists) {
  err::Result<File> f = File::Parse("");
  ASSERT_FALSE(f.err);
  EXPECT_TRUE(f.value.HasSection("DEFAULT"));
  EXPECT_FALSE(f.value.HasSection("default"));
  EXPECT_EQ(f.value.Get("default", "k").err.Message(), "Option not found: k");
}

// Builds a line of exactly that many bytes, line end not included. "k=" takes two of them, so the
// value has bytes - 2 characters and bytes must be at least 2.
std::string lineOf(std::size_t bytes) { return "k=" + std::string(bytes - 2, 'v'); }

TEST(IniParse, LineLengthLimit) {
  err::Result<File> max = File::Parse("[default]\n" + lineOf(65535) + "\n");
  ASSERT_FALSE(max.err) << max.err.Message();
  // 65535 bytes less the two of "k=".
  EXPECT_EQ(max.value.Get("default", "k").value.size(), 65533u);
  // The CR of a CRLF does not count against the limit.
  EXPECT_FALSE(File::Parse("[default]\r\n" + lineOf(65535) + "\r\n").err);
  // The last line is held to the same limit when no LF ends it.
  EXPECT_FALSE(File::Parse("[default]\n" + lineOf(65535)).err);

  EXPECT_EQ(File::Parse("[default]\n" + lineOf(65536) + "\n").err.Message(),
            "line 2 is longer than 65535 bytes");
  EXPECT_TRUE(File::Parse("[default]\n" + lineOf(65536)).err);
  // Leaving out the CR makes no room for another byte: 65536 bytes before a CRLF are still too
  // many.
  EXPECT_TRUE(File::Parse("[default]\n" + lineOf(65536) + "\r\n").err);
}

// Keeps a file with the given content on disk for as long as the object lives.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ini_test_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path_ = tmpl;
    // Binary mode keeps CR and LF bytes as given. The temporary stream closes at the end of this
    // statement, so the content is written out before a test opens the file.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(IniRead, ReadsFilesInChunksWithTheSameRules) {
  // Long lines cross the reader's chunk boundaries.
  TempFile good("[default]\r\nshort = a ;c\r\n" + lineOf(65535) + "\r\nafter = b\n  c");
  err::Result<File> f = File::Read(good.path());
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_EQ(f.value.Get("default", "short").value, "a");
  EXPECT_EQ(f.value.Get("default", "k").value.size(), 65533u);
  // The file ends in an indented line without LF, which must still be joined to the value before
  // it.
  EXPECT_EQ(f.value.Get("default", "after").value, "b\nc");

  TempFile tooLong("[default]\n" + lineOf(65536) + "\nk = v\n");
  EXPECT_EQ(File::Read(tooLong.path()).err.Message(), "line 2 is longer than 65535 bytes");

  // A mebibyte with no line end at all: the limit has to apply even though no LF is ever found.
  TempFile huge(std::string(1 << 20, 'x'));
  EXPECT_EQ(File::Read(huge.path()).err.Message(), "line 1 is longer than 65535 bytes");

  EXPECT_TRUE(File::Read("/nonexistent/dir/config.ini").err);
}

}  // namespace
}  // namespace orvex::ini
