#include "client/data_loops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "client/heap_trim.h"

namespace orvex::client {
namespace {

TEST(DataLoops, OnePerUsableCoreNoneOnOneCapped) {
  struct kase {
    std::size_t cores, loops;
  };
  for (const kase& k : {kase{0, 0}, kase{1, 0}, kase{2, 2}, kase{4, 4}, kase{16, 16}, kase{64, kMaxDataLoops}}) {
    EXPECT_EQ(DataLoopCount(k.cores), k.loops) << k.cores << " cores";
  }
  EXPECT_GE(UsableCores(), 1u);
}

// Joins go to the loop with the fewest out, each loop runs on a thread of
// its own, and Stop ends them (twice is harmless).
TEST(DataLoops, TheLeastBusyLoopIsChosen) {
  DataLoops loops(3);
  ASSERT_EQ(loops.Size(), 3u);
  std::set<std::size_t> first;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    DataLoops::Pick p = loops.Choose();
    first.insert(p.index);
    threads.insert(boost::asio::post(p.ex, boost::asio::use_future([] { return std::this_thread::get_id(); })).get());
  }
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  loops.Returned(1, true);
  EXPECT_EQ(loops.Choose().index, 1u);
  EXPECT_EQ(loops.Handed(), 1u);
  loops.Stop();
  loops.Stop();
}

std::thread::id threadOf(const boost::asio::any_io_executor& ex) {
  return boost::asio::post(ex, boost::asio::use_future([] { return std::this_thread::get_id(); })).get();
}

// A renewed loop goes on on another thread with what it had pending (a
// timer armed before), renewals and stops in any order neither hang nor
// lose a thread, and after joins a heap sweep renews the loop by itself
// (with glibc's allocator, whose caches are per thread).
TEST(DataLoops, RenewedLoopsCarryOnOnANewThread) {
  DataLoops loops(2);
  ASSERT_EQ(loops.Size(), 2u);
  const boost::asio::any_io_executor ex = loops.Choose().ex;
  const std::thread::id before = threadOf(ex);
  boost::asio::steady_timer pending(ex, std::chrono::milliseconds(100));
  std::promise<std::thread::id> fired;
  pending.async_wait([&fired](boost::system::error_code ec) {
    EXPECT_FALSE(ec);
    fired.set_value(std::this_thread::get_id());
  });
  loops.Renew();
  const std::thread::id after = threadOf(ex);
  EXPECT_NE(after, before);
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), after);
  for (int i = 0; i < 20; ++i) loops.Renew();
  EXPECT_NE(threadOf(ex), std::this_thread::get_id());

#if defined(__GLIBC__)
  // Sixteen joins noted on the loop, then a quiet moment: its sweep.
  const std::thread::id swept = threadOf(ex);
  boost::asio::post(ex, [ex] {
    for (int i = 0; i < 16; ++i) NoteJoinChange(ex);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threadOf(ex) == swept && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(threadOf(ex), swept);
#endif
  loops.Stop();
  loops.Stop();

  for (int i = 0; i < 20; ++i) {
    DataLoops racing(2);
    racing.Renew();
    if (i % 2) racing.Renew();
    racing.Stop();
    racing.Renew();
  }
}

}  // namespace
}  // namespace orvex::client
