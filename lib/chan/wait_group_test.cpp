/*
 * Two tasks wait on a count of three: two Done calls wake neither, the third wakes both, and a
 * fourth throws, leaving the count at zero.
 */
#include "lib/chan/wait_group.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "lib/chan/loop_test.h"
#include "lib/chan/spawn.h"

namespace orvex::chan {
namespace {

using boost::asio::awaitable;
using testing::Drain;

TEST(WaitGroup, WaitEndsWhenTheCountReachesZero) {
  boost::asio::io_context ctx;
  WaitGroup wg;
  wg.Add(3);
  int woken = 0;
  for (int i = 0; i < 2; ++i) {
    // References go in as parameters, which the coroutine frame keeps; captures would die with the
    // temporary lambda.
    Spawn(ctx, [](WaitGroup& wg, int& woken) -> awaitable<void> {
      co_await wg.Wait();
      ++woken;
    }(wg, woken));
  }
  Drain(ctx);
  wg.Done();
  wg.Done();
  Drain(ctx);
  EXPECT_EQ(woken, 0);
  wg.Done();
  Drain(ctx);
  EXPECT_EQ(woken, 2);
  EXPECT_THROW(wg.Done(), std::logic_error);
  EXPECT_EQ(wg.Count(), 0);
}

}  // namespace
}  // namespace orvex::chan
