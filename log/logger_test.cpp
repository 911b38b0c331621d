/*
 * Runs the logger end to end and compares what reaches its outputs with the expected text. The
 * fixture gives LogTo a private temporary directory and two plain files in place of the standard
 * streams. Records cross a bounded queue to a writer thread, so a case must flush, through Out,
 * Err or FlushForTest, or reset the logger before it reads a result. Starting again within one
 * process takes a fixed order: ResetForTest, SetOutputsForTest, LogTo. The line helpers check the
 * varying time against two clock readings and hand back the rest for an exact comparison.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvex::log {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", so a comparison with "" does not show that the file
// exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces earlier contents. The temporary stream closes at the end of the statement, so the text
// is in the file before the caller goes on.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// "a\n" gives {"a"}, "a\nb" gives {"a", "b<no line feed>"} and empty text gives no lines. The
// marker makes a line that was cut short fail its comparison instead of passing as whole.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Every test starts with no filter, in a zone without summer time so that
// the local time in a line can be checked against the clock.
class LogTest : public ::testing::Test {
 protected:
  // In a POSIX zone string the sign counts westwards, so "CST-8" is a zone named CST eight hours
  // ahead of UTC. fileRest relies on that name.
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    // mkdtemp overwrites the X's in place, so it needs a writable buffer, and dir_ can be set only
    // afterwards.
    std::string tmpl = ::testing::TempDir() + "logtest.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // O_APPEND matters to LevelFiltering, which truncates this file between cases: without it the
    // next write would land at the old offset, behind a run of zero bytes.
    out_ = ::open((dir_ + "/stdout").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    err_ = ::open((dir_ + "/stderr").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(out_, 0);
    ASSERT_GE(err_, 0);
    ResetForTest();
    SetOutputsForTest(out_, err_);
  }

  void TearDown() override {
    // Comes before the closes, because a writer thread may still be using these descriptors.
    ResetForTest();
    ::close(out_);
    ::close(err_);
    fs::remove_all(dir_);
  }

  std::vector<std::string> Out() {
    FlushForTest();
    return splitLines(readFile(dir_ + "/stdout"));
  }
  std::string Err() {
    FlushForTest();
    return readFile(dir_ + "/stderr");
  }

  std::string dir_;
  int out_ = -1;
  int err_ = -1;
};

// The records' clock; time() may lag it by a tick.
std::time_t nowSeconds() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// Checks that the local time written in a line lies within [t0, t1].
void expectWithin(const std::string& line, int year, int month, int day, const std::smatch& hms, std::size_t at,
                  std::time_t t0, std::time_t t1) {
  // Turns the local fields back into a time_t; `at` is the regex group of the hour, with minute
  // and second following it. Both bounds are inclusive because the lines carry whole seconds.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = std::stoi(hms[at]);
  tm.tm_min = std::stoi(hms[at + 1]);
  tm.tm_sec = std::stoi(hms[at + 2]);
  // Lets mktime work out summer time from the zone itself.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  EXPECT_LE(t0, t) << line;
  EXPECT_LE(t, t1) << line;
}

// Splits "[MM/DD/YY hh:mm:ss] rest", checks that the time lies within
// [t0, t1] and returns the rest.
std::string consoleRest(const std::string& line, std::time_t t0, std::time_t t1) {
  // The groups are month, day, year, then the time from group 4 and the rest in group 7. A line
  // that does not match is reported here and yields "", so the caller's comparison fails too.
  static const std::regex re(R"(^\[(\d\d)/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)\] (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) {
    ADD_FAILURE() << "not a console line: " << line;
    return {};
  }
  expectWithin(line, 2000 + std::stoi(m[3]), std::stoi(m[1]), std::stoi(m[2]), m, 4, t0, t1);
  return m[7];
}

// The same for "[YYYY/MM/DD hh:mm:ss ZONE] rest".
std::string fileRest(const std::string& line, std::time_t t0, std::time_t t1) {
  // The year comes first here and the zone adds a group, but the hour is still group 4; the rest
  // moves to group 8.
  static const std::regex re(R"(^\[(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) ([A-Za-z]+)\] (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) {
    ADD_FAILURE() << "not a file line: " << line;
    return {};
  }
  expectWithin(line, std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), m, 4, t0, t1);
  EXPECT_EQ(m[7], "CST") << line;
  return m[8];
}

// Prefixes are joined by one space with none at the end, and a logger without prefixes gives an
// empty string.
TEST(PrefixLogger, PrefixesAndTheirSpacing) {
  auto a = NewPrefixLogger("view", "web");
  EXPECT_EQ(a.LogPrefix(), "[view] [web]");
  a.AddLogPrefix("http");
  EXPECT_EQ(a.LogPrefix(), "[view] [web] [http]");
  a.ClearLogPrefixes();
  EXPECT_EQ(a.LogPrefix(), "");
  a.AddLogPrefix(std::string("ctl:1a2b3c"));
  EXPECT_EQ(a.LogPrefix(), "[ctl:1a2b3c]");
  EXPECT_EQ(NewPrefixLogger().LogPrefix(), "");
}

TEST_F(LogTest, ConsoleLines) {
  LogTo("stdout", "DEBUG");
  std::time_t t0 = nowSeconds();
  auto web = NewPrefixLogger("view", "web");
  auto bare = NewPrefixLogger();
  web.Info("Serving web interface on %s", "127.0.0.1:4040");
  // Without arguments, Info and Debug take the text as it stands, so "%d" survives; with
  // arguments, "%%" becomes "%".
  web.Debug("100% as written, %d stays");
  web.Info("%d%% with args", 5);
  err::Error w = web.Warn("slow: %v", err::New("timeout"));
  // The space between prefix and message is written even when there is no prefix, hence the two
  // spaces in "[INFO]  no prefix". The package functions add neither.
  bare.Info("no prefix");
  Info("package %s", "info");
  err::Error e = Error("package error %d%%", 7);
  std::time_t t1 = nowSeconds();

  EXPECT_EQ(w.Message(), "[view] [web] slow: timeout");
  EXPECT_EQ(e.Message(), "package error 7%");
  std::vector<std::string> want = {
      "[INFO] [view] [web] Serving web interface on 127.0.0.1:4040",
      "[DEBG] [view] [web] 100% as written, %d stays",
      "[INFO] [view] [web] 5% with args",
      "[WARN] [view] [web] slow: timeout",
      "[INFO]  no prefix",
      "[INFO] package info",
      "[EROR] package error 7%",
  };
  auto lines = Out();
  // The count must stop the test on a mismatch, since the loop indexes lines by the size of want.
  ASSERT_EQ(lines.size(), want.size()) << readFile(dir_ + "/stdout");
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(consoleRest(lines[i], t0, t1), want[i]);
  EXPECT_EQ(Err(), "");
}

TEST_F(LogTest, FileLinesCarryTheCallersLine) {
  std::string path = dir_ + "/velmor.log";
  // With the umask cleared, the file shows exactly the mode that open was given. The umask belongs
  // to the whole process, so it is restored right after LogTo, which has created the file by the
  // time it returns.
  mode_t old = ::umask(0);
  LogTo(path, "");
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  std::time_t t0 = nowSeconds();
  auto client = NewPrefixLogger("client");
  // Each call must share its source line with its __LINE__ constant; wrapping one of these
  // statements would make the expected number wrong.
  client.Debug("dialing %s", "a:443"); const int l1 = __LINE__;
  client.Info("up"); const int l2 = __LINE__;
  client.Warn("w %d", 1); const int l3 = __LINE__;
  client.Error("e"); const int l4 = __LINE__;
  Debug("d"); const int l5 = __LINE__;
  Info("i %s", std::string("x")); const int l6 = __LINE__;
  Error("bad %q", "v"); const int l7 = __LINE__;
  std::time_t t1 = nowSeconds();
  FlushForTest();

  // For example, at("log.Info", 12) gives "log.Info:12".
  auto at = [](const char* f, int line) { return std::string(f) + ":" + std::to_string(line); };
  std::vector<std::string> want = {
      "[DEBG] (" + at("PrefixLogger.Debug", l1) + ") [client] dialing a:443",
      "[INFO] (" + at("PrefixLogger.Info", l2) + ") [client] up",
      "[WARN] (" + at("PrefixLogger.Warn", l3) + ") [client] w 1",
      "[EROR] (" + at("PrefixLogger.Error", l4) + ") [client] e",
      "[DEBG] (" + at("log.Debug", l5) + ") d",
      "[INFO] (" + at("log.Info", l6) + ") i x",
      "[EROR] (" + at("log.Error", l7) + ") bad \"v\"",
  };
  auto lines = splitLines(readFile(path));
  ASSERT_EQ(lines.size(), want.size()) << readFile(path);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(fileRest(lines[i], t0, t1), want[i]);
  EXPECT_EQ(Err(), "");
  EXPECT_EQ(Out(), std::vector<std::string>{});
}

// Level names are matched by exact case, and a name that is not recognised lets everything
// through: "warning" and "FINEST" behave like "". TRACE ranks above debug, so it drops only DEBG,
// while CRITICAL drops all four levels used here.
TEST_F(LogTest, LevelFiltering) {
  struct {
    const char* level;
    std::vector<std::string> want;
  } cases[] = {
      {"WARNING", {"WARN", "EROR"}},
      {"TRACE", {"INFO", "WARN", "EROR"}},
      {"INFO", {"INFO", "WARN", "EROR"}},
      {"warning", {"DEBG", "INFO", "WARN", "EROR"}},
      {"", {"DEBG", "INFO", "WARN", "EROR"}},
      {"FINEST", {"DEBG", "INFO", "WARN", "EROR"}},
      {"ERROR", {"EROR"}},
      {"CRITICAL", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // The cases share one output file. Nothing is still queued from the previous case, because its
    // call to Out flushed.
    ASSERT_EQ(::ftruncate(out_, 0), 0);
    ResetForTest();
    SetOutputsForTest(out_, err_);
    LogTo("stdout", c.level);
    auto l = NewPrefixLogger("p");
    l.Debug("m %d", 1);
    l.Info("m %d", 2);
    // Warn and Error return their error whether or not the level is written; callers rely on the
    // value, not on the output.
    EXPECT_EQ(l.Warn("m %d", 3).Message(), "[p] m 3");
    EXPECT_EQ(l.Error("m %d", 4).Message(), "[p] m 4");
    std::vector<std::string> got;
    for (const auto& line : Out()) {
      static const std::regex re(R"(^\[[^\]]+\] \[([A-Z]{4})\] \[p\] m \d$)");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, re)) << line;
      got.push_back(m[1]);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(LogTest, NoneWritesNothingButErrorsStillCome) {
  auto l = NewPrefixLogger("early");
  l.Info("before LogTo");
  LogTo("none", "DEBUG");
  l.Info("after %s", "none");
  EXPECT_EQ(l.Warn("careful %d", 5).Message(), "[early] careful 5");
  // Unlike Info and Debug, Error formats its text even without arguments, so "100%%" comes back as
  // "100%".
  EXPECT_EQ(l.Error("100%%").Message(), "[early] 100%");
  EXPECT_EQ(Error("plain").Message(), "plain");
  EXPECT_EQ(NewPrefixLogger().Warn("x").Message(), " x");
  EXPECT_FALSE(detail::Enabled(Level::kCritical));

  // Records made before the sink exists are gone for good.
  LogTo("stdout", "DEBUG");
  // Only this record may appear: the second LogTo replaces "none" without a reset, and nothing
  // made earlier is replayed.
  l.Info("now");
  auto lines = Out();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] [INFO] [early] now"), std::string::npos) << lines[0];
  EXPECT_EQ(Err(), "");
}

TEST_F(LogTest, EachStartKeepsTheEarlierFilesUnderNumbers) {
  std::string path = dir_ + "/velmor.log";
  writeFile(path, "run 0\n");
  writeFile(path + ".002", "older\n");

  // Without a keep limit the file takes the first free number, so "run 0" fills the gap at 001
  // although 002 is older. Numbers then do not follow age.
  LogTo(path, "INFO");
  Info("run 1");
  FlushForTest();
  EXPECT_EQ(readFile(path + ".001"), "run 0\n");

  ResetForTest();
  SetOutputsForTest(out_, err_);
  LogTo(path, "INFO");  // 001 and 002 are taken
  Info("run 2");
  FlushForTest();
  EXPECT_EQ(readFile(path + ".002"), "older\n");
  EXPECT_NE(readFile(path + ".003").find("run 1\n"), std::string::npos);
  std::string now = readFile(path);
  EXPECT_NE(now.find("run 2\n"), std::string::npos);
  EXPECT_EQ(now.find("run 1"), std::string::npos);
  EXPECT_EQ(Err(), "");
}

TEST_F(LogTest, NoFreeNumberLeavesLoggingOff) {
  std::string path = dir_ + "/full.log";
  writeFile(path, "keep\n");
  for (int n = 1; n <= 999; ++n) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ".%03d", n);
    writeFile(path + suffix, "");
  }
  LogTo(path, "DEBUG");
  // Two line feeds are right here: the rotation's error text ends in one and the report adds its
  // own.
  EXPECT_EQ(Err(), "FileLogWriter(\"" + path + "\"): Rotate: Cannot find free log number to rename " + path + "\n\n");
  EXPECT_FALSE(detail::Enabled(Level::kCritical));
  EXPECT_EQ(Error("still %s", "running").Message(), "still running");
  EXPECT_EQ(readFile(path), "keep\n");
}

TEST_F(LogTest, MissingDirectoryReportsOnceAndRunsOn) {
  std::string path = dir_ + "/no/such/dir/velmor.log";
  LogTo(path, "DEBUG");
  // There is nothing to move aside, so the failure comes from open, which creates a file but not
  // its directories. The report is written during LogTo, not by a writer thread.
  EXPECT_EQ(Err(), "FileLogWriter(\"" + path + "\"): open " + path + ": No such file or directory\n");
  EXPECT_FALSE(detail::Enabled(Level::kCritical));
  auto l = NewPrefixLogger("client");
  l.Info("dropped");
  EXPECT_EQ(l.Error("e %d", 1).Message(), "[client] e 1");
  EXPECT_EQ(Out(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir_ + "/no"));
}

TEST_F(LogTest, FailingWritesReportOnceAndNeverBlock) {
  // A link to /dev/full: opening works, every write fails. A device is
  // written in place, never moved aside.
  std::string path = dir_ + "/full.log";
  fs::create_symlink("/dev/full", path);
  LogTo(path, "DEBUG");
  auto l = NewPrefixLogger("x");
  // Ten times the queue's 32 places. The first failed write stops the sink and empties the queue;
  // if later records still waited for room, this loop would hang.
  for (int i = 0; i < 10 * 32; ++i) l.Info("line %d", i);
  EXPECT_EQ(l.Warn("still %s", "here").Message(), "[x] still here");
  EXPECT_EQ(Err(), "FileLogWriter(\"" + path + "\"): write " + path + ": No space left on device\n");
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_FALSE(fs::exists(path + ".001"));
}

TEST_F(LogTest, ADeviceIsWrittenInPlace) {
  std::string path = dir_ + "/null.log";
  fs::create_symlink("/dev/null", path);
  LogTo(path, "DEBUG");
  Info("gone");
  FlushForTest();
  // Rotation looks at what the link points to, finds that it is not a regular file and leaves the
  // name alone.
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_FALSE(fs::exists(path + ".001"));
  EXPECT_EQ(Err(), "");
}

// The numbered files of path that exist, 1 to 999.
std::vector<int> numberedFiles(const std::string& path) {
  std::vector<int> v;
  for (int n = 1; n <= 999; ++n) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ".%03d", n);
    if (fs::exists(path + suffix)) v.push_back(n);
  }
  return v;
}

// The pattern has to match the sink's own names: 7 gives ".007".
std::string numbered(const std::string& path, int n) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ".%03d", n);
  return path + suffix;
}

TEST_F(LogTest, AFullFileIsMovedAsideWhileRunningAndOnlyKeepAreKept) {
  const std::string path = dir_ + "/velmor.log";
  // A line is about 112 bytes, so 18 fit into 2048 and 400 lines cause 22 moves. At each move with
  // two old files present, 001 is deleted, 002 becomes 001 and the full file becomes 002. What
  // remains is 18 + 18 + 4 lines, numbers 360 to 399.
  LogTo(path, "INFO", FileLimits{2048, 2});
  auto l = NewPrefixLogger("client");
  const int kLines = 400;
  for (int i = 0; i < kLines; ++i) l.Info("line %05d with some padding to fill the file", i);
  FlushForTest();
  EXPECT_EQ(Err(), "");
  EXPECT_EQ(numberedFiles(path), (std::vector<int>{1, 2}));

  // Oldest first: 001, 002, then the current file; together the newest
  // lines without a gap, each file within the bound.
  std::vector<int> seen;
  for (const std::string& f : {numbered(path, 1), numbered(path, 2), path}) {
    std::string text = readFile(f);
    EXPECT_LE(text.size(), 2048u) << f;
    EXPECT_FALSE(text.empty()) << f;
    for (const std::string& line : splitLines(text)) {
      std::size_t at = line.find("line ");
      ASSERT_NE(at, std::string::npos) << line;
      // Skips the five characters of "line " and reads the five zero-padded digits.
      seen.push_back(std::stoi(line.substr(at + 5, 5)));
    }
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kLines - 1);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1) << i;
}

TEST_F(LogTest, ALineLongerThanTheBoundIsWrittenWhole) {
  const std::string path = dir_ + "/long.log";
  LogTo(path, "INFO", FileLimits{40, 3});
  for (int i = 0; i < 5; ++i) Info("a line of well over forty bytes, number %d", i);
  FlushForTest();
  EXPECT_EQ(numberedFiles(path), (std::vector<int>{1, 2, 3}));
  for (const auto& [f, n] : std::vector<std::pair<std::string, int>>{
           {numbered(path, 1), 1}, {numbered(path, 2), 2}, {numbered(path, 3), 3}, {path, 4}}) {
    auto lines = splitLines(readFile(f));
    ASSERT_EQ(lines.size(), 1u) << f;
    EXPECT_TRUE(lines[0].ends_with("number " + std::to_string(n))) << lines[0];
  }
}

// The start itself moves the existing file, so that file counts towards keep. With 1 to 5 present
// and keep 2, one old file may stay: 1 to 4 are deleted, 5 becomes 001 and the current file 002.
TEST_F(LogTest, KeepBoundsTheFilesOfEarlierStarts) {
  struct Case {
    const char* name;
    std::vector<int> before;  // numbered files present before the start
    int keep;
    // What the numbered files hold afterwards, oldest first: "old N" for
    // the file that was number N, "current" for the one moved aside.
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"room left", {1}, 3, {"old 1", "current"}},
      {"oldest dropped, the rest renumbered", {1, 2, 3, 4, 5}, 2, {"old 5", "current"}},
      {"gaps closed in order of number", {2, 7}, 5, {"old 2", "old 7", "current"}},
      {"keep 1: only the file just moved", {1, 2}, 1, {"current"}},
      {"keep 0: nothing kept", {1, 2}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/k.log";
    for (int n : numberedFiles(path)) fs::remove(numbered(path, n));
    for (int n : c.before) writeFile(numbered(path, n), "old " + std::to_string(n));
    writeFile(path, "current");
    ResetForTest();
    SetOutputsForTest(out_, err_);
    // A size of 0 means no bound, so the only move is the one at the start.
    LogTo(path, "INFO", FileLimits{0, c.keep});
    Info("fresh");
    FlushForTest();
    std::vector<std::string> got;
    for (int n : numberedFiles(path)) got.push_back(readFile(numbered(path, n)));
    EXPECT_EQ(got, c.after);
    EXPECT_EQ(numberedFiles(path).size(), c.after.size());
    // As many files as expected, with the highest number equal to that count, means the numbers
    // run from 001 without a gap.
    if (!c.after.empty()) EXPECT_EQ(numberedFiles(path).back(), static_cast<int>(c.after.size()));
    EXPECT_NE(readFile(path).find("fresh\n"), std::string::npos);
  }
  EXPECT_EQ(Err(), "");
}

// The note holds the message with its prefix. A later Error replaces it, while a Warn before or
// after leaves it alone.
TEST_F(LogTest, TheLastErrorIsKeptEvenWhenNothingIsWritten) {
  LogTo("none", "DEBUG");
  auto before = std::chrono::system_clock::now();
  NewPrefixLogger("client").Warn("a warning is not an error");
  NewPrefixLogger("client").Error("refused %d", 1);
  auto note = LastError();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->message, "[client] refused 1");
  EXPECT_LE(before, note->time);
  Error("control recovering from failure %s", "EOF");
  NewPrefixLogger("client").Warn("later warning");
  ASSERT_TRUE(LastError());
  EXPECT_EQ(LastError()->message, "control recovering from failure EOF");
}

TEST_F(LogTest, ManyWritersThroughAFullQueueLoseNothing) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // A small pipe fills fast, so the writer blocks and the queue fills behind it.
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  // The kernel may round or refuse the requested size, so the real one is read back.
  int capacity = ::fcntl(p[1], F_GETPIPE_SZ);
  SetOutputsForTest(p[1], err_);
  LogTo("stdout", "DEBUG");

  constexpr int kThreads = 2;
  constexpr int kEach = 400;  // far more than the pipe and the queue hold
  std::vector<std::thread> writers;
  std::atomic<int> finished{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &finished] {
      auto l = NewPrefixLogger("t" + std::to_string(t));
      for (int i = 0; i < kEach; ++i) l.Info("%d", i);
      ++finished;
    });
  }
  // Read only once the pipe is full: from then on the callers are waiting
  // (unless, wrongly, they could finish without a reader).
  if (capacity > 0) {
    // A line is about 36 bytes and a pipe takes so short a write whole or not at all, so a full
    // pipe can stop a little below its capacity; the 64 allows for that. The check on finished
    // ends the loop if the pipe never fills.
    int queued = 0;
    while (queued < capacity - 64 && finished < kThreads) {
      ASSERT_EQ(::ioctl(p[0], FIONREAD, &queued), 0);
      std::this_thread::yield();
    }
  }
  std::string text;
  // Must be running before the joins below, since the writers cannot finish until the pipe is
  // drained.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) text.append(buf, n);
  });
  for (auto& w : writers) w.join();
  // The order counts: the callers finish first, the reset then writes out the queue, and only
  // closing the write end afterwards gives the reader its end of file.
  ResetForTest();  // writes what is queued
  ::close(p[1]);
  reader.join();
  ::close(p[0]);

  // Lines of the two threads may interleave freely, but each thread's own numbers must come in
  // order. Continuing from the number just seen reports a gap once instead of on every later line.
  int next[kThreads] = {};
  static const std::regex re(R"(^\[[^\]]+\] \[INFO\] \[t(\d)\] (\d+)$)");
  for (const auto& line : splitLines(text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]) << line;
    next[t] = std::stoi(m[2]) + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

TEST_F(LogTest, QueuedRecordsAreWrittenAtExit) {
  std::string path = dir_ + "/exit.log";
  // The child calls LogTo itself because threads do not survive a fork; a sink started in the
  // parent would have no writer here.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LogTo(path, "DEBUG");
    for (int i = 0; i < 30; ++i) Info("record %d", i);
    // No flush on purpose: std::exit runs exit handlers and static destructors, and the queued
    // records must be written there. _exit would skip both.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  auto lines = splitLines(readFile(path));
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_NE(lines.back().find(") record 29"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace orvex::log
