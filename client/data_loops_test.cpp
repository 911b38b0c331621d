#include "client/data_loops.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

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

}  // namespace
}  // namespace orvex::client
