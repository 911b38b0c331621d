#include "util/broadcast.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvex::util {
namespace {

using boost::asio::awaitable;
using chan::Chan;

struct Fixture {
  boost::asio::io_context ctx;
  Broadcast<std::string> hub{ctx.get_executor()};

  void Drain() {
    ctx.restart();
    ctx.poll();
  }

  Chan<std::string> Reg() {
    std::optional<Chan<std::string>> got;
    chan::Spawn(ctx, [](Broadcast<std::string> hub, std::optional<Chan<std::string>>& got) -> awaitable<void> {
      got = co_await hub.Reg();
    }(hub, got));
    Drain();
    EXPECT_TRUE(got);
    return *got;
  }

  // Starts a publish; done is set once the hub has taken the value.
  void Publish(std::string v, bool& done) {
    chan::Spawn(ctx, [](Chan<std::string> in, std::string v, bool& done) -> awaitable<void> {
      done = co_await in.Send(std::move(v));
    }(hub.In(), std::move(v), done));
    Drain();
  }

  void UnReg(Chan<std::string> l, bool& done) {
    chan::Spawn(ctx, [](Broadcast<std::string> hub, Chan<std::string> l, bool& done) -> awaitable<void> {
      co_await hub.UnReg(l);
      done = true;
    }(hub, l, done));
    Drain();
  }
};

TEST(Broadcast, DeliversToEachListenerInTurnInRegistrationOrder) {
  Fixture f;
  Chan<std::string> l1 = f.Reg(), l2 = f.Reg(), l3 = f.Reg();
  std::vector<std::string> log;
  for (auto [l, name] : {std::pair{l1, "l1"}, std::pair{l2, "l2"}, std::pair{l3, "l3"}}) {
    chan::Spawn(f.ctx, [](Chan<std::string> l, std::string name, std::vector<std::string>& log) -> awaitable<void> {
      for (int i = 0; i < 2; ++i) log.push_back(name + ":" + *co_await l.Recv());
    }(l, name, log));
  }
  bool p1 = false, p2 = false;
  f.Publish("a", p1);
  f.Publish("b", p2);
  EXPECT_TRUE(p1 && p2);
  EXPECT_EQ(log, (std::vector<std::string>{"l1:a", "l2:a", "l3:a", "l1:b", "l2:b", "l3:b"}));
}

// The hub waits for each listener, and meanwhile takes no other input,
// registration or removal.
TEST(Broadcast, TakesNothingElseWhileDelivering) {
  Fixture f;
  Chan<std::string> l1 = f.Reg(), l2 = f.Reg();
  bool first = false;
  f.Publish("v1", first);
  EXPECT_TRUE(first);  // taken by the hub, now waiting on l1

  bool second = false, unreg = false;
  f.Publish("v2", second);
  std::optional<Chan<std::string>> late;
  chan::Spawn(f.ctx, [](Broadcast<std::string> hub, std::optional<Chan<std::string>>& got) -> awaitable<void> {
    got = co_await hub.Reg();
  }(f.hub, late));
  f.UnReg(l2, unreg);
  f.Drain();
  EXPECT_FALSE(second);
  EXPECT_FALSE(late);
  EXPECT_FALSE(unreg);
  EXPECT_EQ(l2.TryRecv(), std::nullopt);  // l2's turn comes after l1's

  EXPECT_EQ(l1.TryRecv(), "v1");
  f.Drain();
  EXPECT_FALSE(second);
  EXPECT_EQ(l2.TryRecv(), "v1");
  f.Drain();
  // Delivery is over. The hub serves the three waiting events one at a
  // time, in an order of its choosing; none is lost, and v2 reaches l1
  // exactly once.
  int l1Got = 0;
  for (int i = 0; i < 10; ++i) {
    if (auto v = l1.TryRecv()) {
      EXPECT_EQ(*v, "v2");
      ++l1Got;
    }
    for (Chan<std::string> other : {l2, late.value_or(l2)}) {
      if (auto v = other.TryRecv()) {
        EXPECT_EQ(*v, "v2");
      }
    }
    f.Drain();
  }
  EXPECT_EQ(l1Got, 1);
  EXPECT_TRUE(second);
  EXPECT_TRUE(late);
  EXPECT_TRUE(unreg);
}

TEST(Broadcast, UnRegDropsTheListenerWithoutClosingIt) {
  Fixture f;
  Chan<std::string> l1 = f.Reg(), l2 = f.Reg();
  bool unreg = false;
  f.UnReg(l1, unreg);
  EXPECT_TRUE(unreg);
  bool published = false;
  f.Publish("only l2", published);
  EXPECT_EQ(l1.TryRecv(), std::nullopt);
  EXPECT_EQ(l2.TryRecv(), "only l2");
  f.Drain();
  EXPECT_EQ(l1.TryRecv(), std::nullopt);
  EXPECT_FALSE(l1.Closed());

  // Removing a queue that is not registered is harmless.
  bool again = false;
  f.UnReg(l1, again);
  EXPECT_TRUE(again);
}

// A listener that leaves while the hub is delivering to it keeps taking
// values until its removal is accepted; then nothing more reaches it.
TEST(Broadcast, LeavingListenerKeepsDraining) {
  Fixture f;
  Chan<std::string> leaving = f.Reg(), staying = f.Reg();
  bool p1 = false;
  f.Publish("during", p1);  // the hub now waits on `leaving`

  std::vector<std::string> drained;
  bool left = false;
  chan::Spawn(f.ctx, [](Broadcast<std::string> hub, Chan<std::string> l, std::vector<std::string>& drained,
                        bool& left) -> awaitable<void> {
    Chan<bool> done;
    chan::Spawn(co_await boost::asio::this_coro::executor,
                [](Broadcast<std::string> hub, Chan<std::string> l, Chan<bool> done) -> awaitable<void> {
                  co_await hub.UnReg(l);
                  done.Close();
                }(hub, l, done));
    for (bool stop = false; !stop;) {
      co_await chan::Select(chan::OnRecv(l, [&](std::optional<std::string> v) { drained.push_back(*v); }),
                            chan::OnRecv(done, [&](std::optional<bool>) { stop = true; }));
    }
    left = true;
  }(f.hub, leaving, drained, left));
  f.Drain();
  EXPECT_EQ(drained, (std::vector<std::string>{"during"}));
  EXPECT_FALSE(left);  // the hub still waits on `staying`
  EXPECT_EQ(staying.TryRecv(), "during");
  f.Drain();
  EXPECT_TRUE(left);

  bool p2 = false;
  f.Publish("after", p2);
  EXPECT_EQ(staying.TryRecv(), "after");
  f.Drain();
  EXPECT_EQ(leaving.TryRecv(), std::nullopt);
  EXPECT_EQ(drained.size(), 1u);
}

}  // namespace
}  // namespace orvex::util
