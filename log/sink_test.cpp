#include "log/sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvex::log {
namespace {

// localtime_r need not look at TZ again by itself, hence tzset. The zone holds for the whole
// process until the next call, so each layout test sets its own.
void setZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// 2006-01-02 15:04:05 UTC.
constexpr std::int64_t kT0 = 1136214245;

TEST(Layout, ConsoleLines) {
  setZone("UTC0");
  ConsoleLayout layout;
  std::string out;
  layout.Append({Level::kInfo, kT0, "PrefixLogger.Info", 42, "[client] up"}, out);
  layout.Append({Level::kWarning, kT0, "PrefixLogger.Warn", 43, " lone"}, out);
  layout.Append({Level::kDebug, kT0 + 1, "log.Debug", 44, "next second"}, out);
  EXPECT_EQ(out,
            "[01/02/06 15:04:05] [INFO] [client] up\n"
            "[01/02/06 15:04:05] [WARN]  lone\n"
            "[01/02/06 15:04:06] [DEBG] next second\n");

  // POSIX zone strings count westward, so CST-8 is eight hours ahead of UTC and 23:59:59 on 31
  // December becomes 07:59:59 in the next year.
  setZone("CST-8");
  ConsoleLayout east;
  out.clear();
  east.Append({Level::kError, 1262303999, "log.Error", 7, "x"}, out);  // 2009-12-31 23:59:59 UTC
  EXPECT_EQ(out, "[01/01/10 07:59:59] [EROR] x\n");
}

TEST(Layout, FileLines) {
  setZone("UTC0");
  FileLayout layout;
  std::string out;
  layout.Append({Level::kInfo, kT0, "PrefixLogger.Info", 42, "[client] up"}, out);
  // The percent sign must come out unchanged: a message is appended, not used as a format.
  layout.Append({Level::kError, kT0 + 1, "log.Error", 9, "bad 100%"}, out);
  EXPECT_EQ(out,
            "[2006/01/02 15:04:05 UTC] [INFO] (PrefixLogger.Info:42) [client] up\n"
            "[2006/01/02 15:04:06 UTC] [EROR] (log.Error:9) bad 100%\n");

  setZone("CST-8");
  FileLayout east;
  out.clear();
  east.Append({Level::kCritical, 1262303999, "f", 1, "m"}, out);
  EXPECT_EQ(out, "[2010/01/01 07:59:59 CST] [CRIT] (f:1) m\n");
}

// A writer that the test holds on a leash: each Write waits for a permit
// and then records the message; it can be made to fail.
struct Leash {
  std::mutex mu;
  std::condition_variable cv;
  int permits = 0;
  bool fail = false;
  std::vector<std::string> written;
  // Counted on entry, before the wait for a permit, so a test can tell that the writer is stuck
  // inside Write.
  int calls = 0;

  void Allow(int n) {
    {
      std::lock_guard lock(mu);
      permits += n;
    }
    cv.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::size_t Written() {
    std::lock_guard lock(mu);
    return written.size();
  }
};

class LeashedWriter final : public LineWriter {
 public:
  explicit LeashedWriter(Leash& l) : l_(l) {}
  bool Write(const Record& r) override {
    std::unique_lock lock(l_.mu);
    ++l_.calls;
    l_.cv.notify_all();
    l_.cv.wait(lock, [this] { return l_.permits > 0; });
    --l_.permits;
    if (l_.fail) return false;
    l_.written.push_back(r.message);
    return true;
  }

 private:
  Leash& l_;
};

Record rec(int i) { return Record{Level::kInfo, kT0, "f", 1, std::to_string(i)}; }

TEST(Sink, FullQueueMakesCallersWaitAndLosesNothing) {
  Leash leash;
  {
    Sink sink(std::make_unique<LeashedWriter>(leash));
    sink.Put(rec(0));
    {
      std::unique_lock lock(leash.mu);
      leash.cv.wait(lock, [&] { return leash.calls == 1; });  // the writer holds record 0
    }
    // The queue takes 32 more while the writer is stuck...
    for (int i = 1; i <= static_cast<int>(Sink::kQueueSize); ++i) sink.Put(rec(i));
    // ...and the next caller waits until the writer has moved on.
    std::atomic<std::size_t> writtenWhenReturned{0};
    std::thread late([&] {
      sink.Put(rec(33));
      writtenWhenReturned = leash.Written();
    });
    leash.Allow(1000);
    late.join();
    // Record 33 fits only after record 1 has left the queue, and the writer takes record 1 only
    // once Write has stored record 0.
    EXPECT_GE(writtenWhenReturned.load(), 1u);
    EXPECT_TRUE(sink.WaitWritten(std::chrono::minutes(1)));
  }
  ASSERT_EQ(leash.written.size(), 34u);
  for (int i = 0; i < 34; ++i) EXPECT_EQ(leash.written[i], std::to_string(i));
}

TEST(Sink, StoppedSinkDropsWithoutBlocking) {
  Leash leash;
  leash.fail = true;
  leash.Allow(1000);
  Sink sink(std::make_unique<LeashedWriter>(leash));
  for (int i = 0; i < 200; ++i) sink.Put(rec(i));  // would hang here if a dead sink blocked
  // Records still queued at the failure count as done, and later ones are not counted by Put, so
  // the wait ends.
  EXPECT_TRUE(sink.WaitWritten(std::chrono::minutes(1)));
  EXPECT_EQ(leash.Calls(), 1);
  EXPECT_TRUE(leash.written.empty());
}

TEST(Sink, ClosingWritesWhatIsQueued) {
  Leash leash;
  {
    Sink sink(std::make_unique<LeashedWriter>(leash));
    for (int i = 0; i < 20; ++i) sink.Put(rec(i));
    // Must come before the closing brace: the destructor joins the writer, which would wait
    // forever without permits.
    leash.Allow(1000);
  }
  EXPECT_EQ(leash.written.size(), 20u);
}


// Does what the file sink's writer does for each record (the file layout,
// local time, one write), noting the stack it took and the thread it ran on.
struct Measured {
  std::mutex mu;
  std::size_t used = 0;
  std::vector<std::thread::id> threads;
  std::vector<std::string> lines;
};

class MeasuringWriter final : public LineWriter {
 public:
  MeasuringWriter(int fd, Measured& m) : fd_(fd), m_(m) {}
  bool Write(const Record& r) override {
    line_.clear();
    layout_.Append(r, line_);
    bool ok = WriteAll(fd_, line_);
    std::lock_guard lock(m_.mu);
    m_.used = std::max(m_.used, thread::StackUsed());
    m_.threads.push_back(std::this_thread::get_id());
    m_.lines.push_back(r.message);
    return ok && r.message != "fail";
  }

 private:
  int fd_;
  Measured& m_;
  FileLayout layout_;
  std::string line_;
};

TEST(Sink, WriterThreadHasTheStackALineNeeds) {
  if (thread::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer sizes and touches thread stacks itself";
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  Measured w;
  auto writer = std::make_unique<MeasuringWriter>(fileno(f), w);
  {
    Sink sink(std::move(writer));
    ASSERT_TRUE(sink.Threaded());
    for (int i = 0; i < 50; ++i) sink.Put(Record{Level::kWarning, kT0 + i, "orvex::client::Main", 123,
                                                 std::string(2000, 'x') + std::to_string(i)});
    ASSERT_TRUE(sink.WaitWritten(std::chrono::minutes(1)));
  }
  std::fclose(f);
  // Half the stack to spare.
  RecordProperty("stack_used", static_cast<int>(w.used));
  EXPECT_GT(w.used, 0u);
  EXPECT_LE(w.used, thread::StackSize(Sink::kWriterStack) / 2) << w.used;
}

TEST(Sink, WithoutAThreadCallersWriteInOrder) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  Measured w;
  auto writer = std::make_unique<MeasuringWriter>(fileno(f), w);
  // A stack no address space can hold: the thread cannot start.
  const std::size_t huge =
      (sizeof(std::size_t) == 8 ? (std::size_t(1) << 46) : std::size_t(0xF0000000)) / thread::kSanitizerScale;
  {
    Sink sink(std::move(writer), huge);
    EXPECT_FALSE(sink.Threaded());
    std::thread other([&] { sink.Put(rec(0)); });
    other.join();
    for (int i = 1; i < 5; ++i) sink.Put(rec(i));
    EXPECT_TRUE(sink.WaitWritten(std::chrono::seconds(1)));
    ASSERT_EQ(w.lines.size(), 5u);
    EXPECT_NE(w.threads[0], std::this_thread::get_id());
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(w.threads[i], std::this_thread::get_id());
    // A failed write stops the sink as the thread's would.
    sink.Put(Record{Level::kInfo, kT0, "f", 1, "fail"});
    sink.Put(rec(6));
    EXPECT_TRUE(sink.WaitWritten(std::chrono::seconds(1)));
  }
  std::fclose(f);
  ASSERT_EQ(w.lines.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w.lines[i], std::to_string(i));
  EXPECT_EQ(w.lines[5], "fail");
}

}  // namespace
}  // namespace orvex::log
