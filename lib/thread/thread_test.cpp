#include "lib/thread/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace orvex::thread {
namespace {

// Touches n bytes of the stack so that the compiler cannot drop them.
__attribute__((noinline)) std::uint8_t useStack(std::size_t n) {
  volatile std::uint8_t* block = static_cast<volatile std::uint8_t*>(__builtin_alloca(n));
  for (std::size_t i = 0; i < n; i += 512) block[i] = static_cast<std::uint8_t>(i);
  return block[0];
}

TEST(Thread, RunsOnAStackOfTheAskedSize) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer sizes and touches thread stacks itself";
  for (std::size_t want : {std::size_t(64) << 10, std::size_t(256) << 10, std::size_t(1) << 20}) {
    std::size_t size = 0;
    std::atomic<bool> ran{false};
    auto t = Thread::Start(want, [&] {
      size = OwnStackSize();
      ran = true;
    });
    ASSERT_FALSE(t.err) << t.err.Message();
    ASSERT_TRUE(t.value.Joinable());
    t.value.Join();
    EXPECT_FALSE(t.value.Joinable());
    EXPECT_TRUE(ran);
    // The library may add its guard page or round to its own granule.
    EXPECT_GE(size, StackSize(want) - 64 * 1024) << want;
    EXPECT_LE(size, StackSize(want) + 64 * 1024) << want;
  }
}

TEST(Thread, StackSizeIsScaledRoundedAndAboveTheMinimum) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(StackSize(100000) % page, 0u);
  EXPECT_GE(StackSize(100000), 100000 * kSanitizerScale);
  EXPECT_LT(StackSize(100000), 100000 * kSanitizerScale + page + PTHREAD_STACK_MIN);
  EXPECT_GE(StackSize(1), static_cast<std::size_t>(PTHREAD_STACK_MIN));
}

TEST(Thread, AStackThatCannotBeHadIsAnErrorNotAnException) {
  // More than the address space of the process can give at once.
  const std::size_t huge =
      (sizeof(std::size_t) == 8 ? (std::size_t(1) << 46) : std::size_t(0xF0000000)) / kSanitizerScale;
  bool ran = false;
  auto t = Thread::Start(huge, [&] { ran = true; });
  ASSERT_TRUE(t.err);
  // glibc takes the size and fails to map it; musl (the router's) refuses a
  // size above a quarter of the address space at once.
  const std::string msg = t.err.Message();
  EXPECT_TRUE(msg == std::strerror(EAGAIN) || msg == std::strerror(EINVAL)) << msg;
  EXPECT_FALSE(t.value.Joinable());
  EXPECT_FALSE(ran);
  // And the next thread starts as usual.
  auto next = Thread::Start(64 << 10, [&] { ran = true; });
  ASSERT_FALSE(next.err);
  next.value.Join();
  EXPECT_TRUE(ran);
}

TEST(Thread, DestructorAndMoveJoin) {
  std::atomic<int> runs{0};
  {
    auto a = Thread::Start(64 << 10, [&] { ++runs; });
    ASSERT_FALSE(a.err);
    Thread moved = std::move(a.value);
    EXPECT_FALSE(a.value.Joinable());
    auto b = Thread::Start(64 << 10, [&] { ++runs; });
    ASSERT_FALSE(b.err);
    moved = std::move(b.value);  // joins the first
    EXPECT_GE(runs.load(), 1);
  }
  EXPECT_EQ(runs.load(), 2);
}

TEST(Thread, StackUsedFollowsWhatTheThreadTouched) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer sizes and touches thread stacks itself";
  std::size_t before = 0, after = 0;
  auto t = Thread::Start(1 << 20, [&] {
    before = StackUsed();
    useStack(300 << 10);
    after = StackUsed();
  });
  ASSERT_FALSE(t.err);
  t.value.Join();
  EXPECT_GT(before, 0u);
  EXPECT_LT(before, (std::size_t(64) << 10) * kSanitizerScale);
  EXPECT_GE(after, std::size_t(300) << 10);
  EXPECT_LT(after, (std::size_t(300) << 10) + (std::size_t(128) << 10) * kSanitizerScale);
}

TEST(Thread, DefaultStackReachesThreadsStartedByOthers) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer sizes and touches thread stacks itself";
  ASSERT_FALSE(SetDefaultStack(192 << 10));
  std::size_t size = 0;
  std::thread([&] { size = OwnStackSize(); }).join();
  EXPECT_GE(size, StackSize(192 << 10) - 64 * 1024);
  EXPECT_LE(size, StackSize(192 << 10) + 64 * 1024);
}

}  // namespace
}  // namespace orvex::thread
