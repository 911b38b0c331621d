#include "client/views/web/deadline.h"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/views/web/server.h"

namespace orvex::client::views::web {
namespace {

using namespace std::chrono_literals;
using Clock = Deadline::Clock;

// Runs the loop until it has nothing left to do, failing past a bound.
void runOut(boost::asio::io_context& ioc) {
  ioc.run_for(5s);
  ASSERT_TRUE(ioc.stopped()) << "a wait was left behind";
}

TEST(Deadline, RunsItsActionOnceWhenTheTimePasses) {
  boost::asio::io_context ioc;
  std::vector<Clock::duration> fired;
  const auto start = Clock::now();
  Deadline d(ioc.get_executor(), [&] { fired.push_back(Clock::now() - start); });
  d.After(50ms);
  EXPECT_FALSE(d.Passed());
  runOut(ioc);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_GE(fired[0], 50ms);
  EXPECT_TRUE(d.Passed());
  // Set again, it is a new deadline.
  d.After(10ms);
  EXPECT_FALSE(d.Passed());
  ioc.restart();
  runOut(ioc);
  EXPECT_EQ(fired.size(), 2u);
}

TEST(Deadline, PushedForwardItWaitsForTheNewTimeAndEarlierItFiresSooner) {
  boost::asio::io_context ioc;
  int fired = 0;
  Clock::time_point when{};
  const auto start = Clock::now();
  Deadline d(ioc.get_executor(), [&] {
    ++fired;
    when = Clock::now();
  });
  d.After(40ms);
  // Pushed forward while the timer waits for the first time: the timer
  // wakes at 40 ms, finds the time moved and waits on.
  boost::asio::steady_timer push(ioc, start + 20ms);
  push.async_wait([&](auto) { d.At(start + 150ms); });
  runOut(ioc);
  EXPECT_EQ(fired, 1);
  EXPECT_GE(when - start, 150ms);

  // Moved earlier than the wait armed: it fires at the earlier time.
  ioc.restart();
  const auto again = Clock::now();
  d.After(10s);
  d.After(30ms);
  runOut(ioc);
  EXPECT_EQ(fired, 2);
  EXPECT_LT(when - again, 5s);
}

TEST(Deadline, NeverAndTheDestructorStopIt) {
  boost::asio::io_context ioc;
  int fired = 0;
  {
    Deadline d(ioc.get_executor(), [&] { ++fired; });
    d.After(20ms);
    d.Never();
    runOut(ioc);  // Never leaves no wait behind
    EXPECT_FALSE(d.Passed());
    d.After(20ms);
  }
  ioc.restart();
  runOut(ioc);
  EXPECT_EQ(fired, 0);
}

// The connections: at the cap, the one that has waited longest for a
// request goes; busy ones never do.
TEST(Connections, DropsTheLongestWaitingAtTheCapAndNeverABusyOne) {
  Connections all(3);
  std::vector<int> dropped;
  auto a = all.Join();
  auto b = all.Join();
  auto c = all.Join();
  ASSERT_TRUE(a && b && c);
  a->OnDrop([&] { dropped.push_back(1); });
  b->OnDrop([&] { dropped.push_back(2); });
  c->OnDrop([&] { dropped.push_back(3); });
  EXPECT_EQ(all.Size(), 3u);
  // All busy: no room.
  EXPECT_EQ(all.Join(), nullptr);
  EXPECT_TRUE(dropped.empty());
  // c waits first, then a; b stays busy.
  c->Waiting(true);
  a->Waiting(true);
  auto d = all.Join();
  ASSERT_TRUE(d);
  EXPECT_EQ(dropped, std::vector<int>{3});
  EXPECT_TRUE(c->Dropped());
  EXPECT_EQ(all.Size(), 3u);
  c.reset();  // its task ends later; it no longer counts
  EXPECT_EQ(all.Size(), 3u);
  // a waited, was served, and waits again: now the newest waiter.
  a->Waiting(false);
  a->Waiting(true);
  d->Waiting(true);
  auto e = all.Join();
  ASSERT_TRUE(e);
  EXPECT_EQ(dropped, (std::vector<int>{3, 1}));
  // A member that leaves makes room without a drop.
  b.reset();
  auto f = all.Join();
  ASSERT_TRUE(f);
  EXPECT_EQ(dropped.size(), 2u);
  EXPECT_EQ(all.Size(), 3u);
}

TEST(ServerLimits, Defaults) {
  ServerLimits l;
  EXPECT_EQ(l.maxConnections, 64u);
  EXPECT_EQ(l.headTimeout, std::chrono::seconds(10));
  EXPECT_EQ(l.bodyTimeout, std::chrono::seconds(30));
  EXPECT_EQ(l.idleTimeout, std::chrono::seconds(120));
  EXPECT_EQ(l.writeTimeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace orvex::client::views::web
