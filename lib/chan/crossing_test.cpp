#include "lib/chan/crossing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/chan/loop_test.h"
#include "lib/chan/spawn.h"

namespace orvex::chan {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Values sent on one loop arrive in order on another, each send waiting for
// its receiver, and each side runs on its own thread.
TEST(Crossing, CarriesValuesBetweenLoopsUnbuffered) {
  asio::io_context here;
  // Let go before here: the far task's copies of the channels end there, and
  // the channels need here's services until they do.
  testing::OtherLoop far;
  Crossing<std::vector<int>> ch(here.get_executor());
  Crossing<std::chrono::steady_clock::duration> waited(here.get_executor());
  std::thread::id farThread;
  Spawn(far.ctx, [](Crossing<std::vector<int>> ch, Crossing<std::chrono::steady_clock::duration> waited,
                    std::thread::id& seen) -> awaitable<void> {
    seen = std::this_thread::get_id();
    for (int i = 0; i < 3; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      co_await ch.Send(std::vector<int>(3, i));
      // How long the first send waited: the receiver starts late.
      if (i == 0) co_await waited.Send(std::chrono::steady_clock::now() - t0);
    }
  }(ch, waited, farThread));
  std::vector<std::vector<int>> got;
  std::optional<std::chrono::steady_clock::duration> firstWait;
  const std::thread::id hereThread = std::this_thread::get_id();
  // Named: the coroutine reaches the captures through the closure, which
  // must outlive it.
  auto receive = [&]() -> awaitable<void> {
    co_await sleepFor(50ms);
    for (int i = 0; i < 3; ++i) {
      std::vector<int> v = co_await ch.Recv();
      // The receiver resumes on its own loop, not on the sender's thread.
      EXPECT_EQ(std::this_thread::get_id(), hereThread);
      got.push_back(std::move(v));
      if (!firstWait) firstWait = co_await waited.Recv();
    }
  };
  Spawn(here, receive());
  here.run();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], std::vector<int>(3, i));
  ASSERT_TRUE(firstWait);
  EXPECT_GE(*firstWait, 40ms);
  EXPECT_NE(farThread, hereThread);
}

// Senders on several loops, one receiver: every value arrives once.
TEST(Crossing, ManySendersOneReceiver) {
  constexpr int kLoops = 3, kEach = 200;
  asio::io_context here;
  Crossing<int> ch(here.get_executor());
  std::vector<int> seen(kLoops * kEach, 0);
  {
    std::vector<std::unique_ptr<testing::OtherLoop>> loops;
    for (int l = 0; l < kLoops; ++l) {
      loops.push_back(std::make_unique<testing::OtherLoop>());
      Spawn(loops.back()->ctx, [](Crossing<int> ch, int base) -> awaitable<void> {
        for (int i = 0; i < kEach; ++i) co_await ch.Send(base + i);
      }(ch, l * kEach));
    }
    auto receive = [&]() -> awaitable<void> {
      for (int i = 0; i < kLoops * kEach; ++i) ++seen.at(static_cast<std::size_t>(co_await ch.Recv()));
    };
    Spawn(here, receive());
    here.run();
  }
  for (int n : seen) EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace orvex::chan
