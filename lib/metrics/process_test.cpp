#include "lib/metrics/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace orvex::metrics {
namespace {

namespace fs = std::filesystem;

// A procfs written by hand: 300 resident pages; utime 150 and stime 50
// ticks, started 1000 ticks after a boot at 1,700,000,000; three
// descriptors. The command name holds a blank and a parenthesis.
TEST(Process, FiguresFromProcfs) {
  const fs::path proc = fs::path(::testing::TempDir()) / ("metrics_proc." + std::to_string(::getpid()));
  fs::remove_all(proc);
  fs::create_directories(proc / "self" / "fd");
  std::ofstream(proc / "self" / "statm") << "1000 300 50 10 0 200 0\n";
  std::ofstream(proc / "self" / "stat")
      << "4242 (vel mor) x) S 1 4242 4242 0 -1 4194560 100 0 0 0 150 50 0 0 20 0 3 0 1000 12345678 300 "
         "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
  std::ofstream(proc / "stat") << "cpu  1 2 3 4\ncpu0 1 2 3 4\nintr 5\nctxt 6\nbtime 1700000000\nprocesses 7\n";
  for (const char* fd : {"0", "1", "2"}) std::ofstream(proc / "self" / "fd" / fd) << "";
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));

  ProcessFigures f = ReadProcessFigures(proc.string());
  EXPECT_EQ(f.residentBytes, 300 * page);
  EXPECT_EQ(f.cpuSeconds, 200 / tick);
  EXPECT_EQ(f.startTimeSeconds, 1700000000 + 1000 / tick);
  EXPECT_EQ(f.openFds, 3);

  // What cannot be read is left out, not reported as 0.
  fs::remove(proc / "stat");
  fs::remove(proc / "self" / "statm");
  f = ReadProcessFigures(proc.string());
  EXPECT_FALSE(f.residentBytes);
  EXPECT_FALSE(f.startTimeSeconds);
  EXPECT_EQ(f.cpuSeconds, 200 / tick);
  fs::remove_all(proc);
}

TEST(Process, TheRealProcessHasEveryFigure) {
  ProcessFigures f = ReadProcessFigures();
  ASSERT_TRUE(f.residentBytes && f.cpuSeconds && f.openFds && f.startTimeSeconds);
  EXPECT_GT(*f.residentBytes, 0);
  // stdin, stdout and stderr at least.
  EXPECT_GE(*f.openFds, 3);
  EXPECT_GT(*f.startTimeSeconds, 1.6e9);
}

}  // namespace
}  // namespace orvex::metrics
