/*
 * Exercises channels and select deterministically by parking tasks on a single-threaded io_context
 * and checking their results between polls. A typical test starts tasks through Loop::Go, lets
 * Drain run until they wait, then supplies a partner, a close or a cancellation and drains again
 * to see who woke. Tasks report through references to the test's locals, so results may be read
 * only after a drain. Cancellable keeps how a task ended, and OnLoop puts several actions into one
 * handler, so that no queued resumption runs between them.
 */
#include "lib/chan/chan.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/chan/spawn.h"

namespace orvex::chan {
namespace {

using boost::asio::awaitable;

// Steps a real io_context by hand: Drain runs every handler that is ready
// and returns once all remaining tasks are parked.
struct Loop {
  // Destroying the context also destroys the frames of tasks still parked on it, which
  // DestroyedLoopAbandonsItsWaiters relies on.
  boost::asio::io_context ctx;
  template <typename A>
  void Go(A task) {
    Spawn(ctx, std::move(task));
  }
  void Drain() {
    // A poll that runs out of work leaves the context stopped, and a stopped context runs no
    // handlers. Without the restart, a second Drain could return with new tasks untouched.
    ctx.restart();
    ctx.poll();
  }
  // Runs fn as a handler on the loop, then drains.
  template <typename F>
  void OnLoop(F fn) {
    // Posting makes fn run inside the loop like any task's code. Whatever fn wakes is resumed by a
    // later handler of the same Drain.
    boost::asio::post(ctx, std::move(fn));
    Drain();
  }
};

// A task whose outcome (completed, or the exception that ended it) is kept,
// and which can be cancelled through its cancellation slot.
struct Cancellable {
  // The running task is tied to this signal and its completion handler holds this, so a
  // Cancellable must stay in place until its task has ended.
  boost::asio::cancellation_signal sig;
  // Tells a task that ended normally from one still waiting, since err is null in both cases.
  bool done = false;
  std::exception_ptr err;

  template <typename A>
  void Start(boost::asio::io_context& ctx, A task) {
    // The slot is bound to the completion handler, and co_spawn passes cancellation from there to
    // whatever the task is awaiting. The handler gets a null exception_ptr when the task returns
    // normally.
    boost::asio::co_spawn(ctx, std::move(task),
                          boost::asio::bind_cancellation_slot(sig.slot(), [this](std::exception_ptr e) {
                            done = true;
                            err = e;
                          }));
  }
  // A coroutine started by co_spawn reacts by default only to terminal cancellation, so a weaker
  // type would be filtered out before it reached the channel operation.
  void Cancel() { sig.emit(boost::asio::cancellation_type::terminal); }
  bool Aborted() const {
    if (!err) return false;
    try {
      // An exception_ptr can be inspected only by throwing it again. Any exception other than
      // operation_aborted counts as not aborted, so an unrelated failure cannot pass for a
      // cancellation.
      std::rethrow_exception(err);
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
};

// Queues the rest of the calling task behind the handlers already waiting, which gives tasks woken
// earlier the chance to run and park again.
awaitable<void> Yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

TEST(Chan, SendCompletesOnlyWhenAReceiverTookTheValue) {
  Loop loop;
  Chan<std::string> ch;
  std::vector<std::string> events;
  // The lambda captures nothing, because the closure is a temporary that dies with this statement
  // while the coroutine runs later. Parameters live in the coroutine's frame; those passed by
  // reference must outlast the task's use of them.
  loop.Go([](Chan<std::string> ch, std::vector<std::string>& ev) -> awaitable<void> {
    ev.push_back("send start");
    bool ok = co_await ch.Send("hello");
    ev.push_back(ok ? "sent" : "send failed");
  }(ch, events));
  loop.Drain();
  ASSERT_EQ(events, (std::vector<std::string>{"send start"}));

  std::optional<std::string> got;
  loop.Go([](Chan<std::string> ch, std::optional<std::string>& got) -> awaitable<void> {
    got = co_await ch.Recv();
  }(ch, got));
  // Recv finds the parked sender and takes its value without waiting. The sender it fired resumes
  // within this same drain, so both outcomes are visible afterwards.
  loop.Drain();
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(events, (std::vector<std::string>{"send start", "sent"}));
}

TEST(Chan, WaitingSendersAreServedInOrder) {
  Loop loop;
  Chan<int> ch;
  for (int i = 0; i < 5; ++i) {
    loop.Go([](Chan<int> ch, int v) -> awaitable<void> { co_await ch.Send(v); }(ch, i));
  }
  // Parks all five senders before a receiver exists, so the order of the results comes from the
  // sender queue and not from how the tasks interleave.
  loop.Drain();
  std::vector<int> got;
  loop.Go([](Chan<int> ch, std::vector<int>& got) -> awaitable<void> {
    for (int i = 0; i < 5; ++i) got.push_back(*co_await ch.Recv());
  }(ch, got));
  loop.Drain();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Chan, CarriesMoveOnlyValues) {
  Loop loop;
  Chan<std::unique_ptr<int>> ch;
  int got = 0;
  loop.Go([](Chan<std::unique_ptr<int>> ch) -> awaitable<void> {
    co_await ch.Send(std::make_unique<int>(1));
    // The value is moved into the case, then into Select's tuple, then to the receiver. A copy
    // anywhere on that path would fail to compile.
    co_await Select(OnSend(ch, std::make_unique<int>(2)));
  }(ch));
  loop.Go([](Chan<std::unique_ptr<int>> ch, int& got) -> awaitable<void> {
    got += **co_await ch.Recv();
    // The factor 10 makes the order visible: 1 by Recv and 2 by Select give 1 + 20 = 21, while
    // swapped values would give 2 + 10 = 12.
    co_await Select(OnRecv(ch, [&](std::optional<std::unique_ptr<int>> v) { got += 10 * **v; }));
  }(ch, got));
  loop.Drain();
  EXPECT_EQ(got, 21);
}

TEST(Chan, CloseWakesEveryWaiter) {
  Loop loop;
  Chan<int> recvSide, sendSide;
  int nullopts = 0, failedSends = 0;
  for (int i = 0; i < 3; ++i) {
    loop.Go([](Chan<int> ch, int& n) -> awaitable<void> {
      std::optional<int> v = co_await ch.Recv();
      if (!v) ++n;
    }(recvSide, nullopts));
    loop.Go([](Chan<int> ch, int& n) -> awaitable<void> {
      bool sent = co_await ch.Send(1);
      if (!sent) ++n;
    }(sendSide, failedSends));
  }
  loop.Drain();
  // Shows that all six tasks are still waiting, so the counts below come from the closes.
  ASSERT_EQ(nullopts + failedSends, 0);
  recvSide.Close();
  sendSide.Close();
  sendSide.Close();  // twice is harmless
  loop.Drain();
  EXPECT_EQ(nullopts, 3);
  EXPECT_EQ(failedSends, 3);

  // Later operations do not wait.
  std::optional<int> late = 7;
  // Both late results start at the opposite of what is expected, so an operation that stayed
  // parked would leave them unchanged and fail the checks.
  bool lateSent = true;
  loop.Go([](Chan<int> a, Chan<int> b, std::optional<int>& r, bool& s) -> awaitable<void> {
    r = co_await a.Recv();
    s = co_await b.Send(2);
  }(recvSide, sendSide, late, lateSent));
  loop.Drain();
  EXPECT_EQ(late, std::nullopt);
  EXPECT_FALSE(lateSent);
}

TEST(Chan, CancelledWaitersLeaveNoEntryBehind) {
  Loop loop;
  Chan<int> ch;

  // A cancelled receive throws and takes nothing.
  Cancellable rx;
  rx.Start(loop.ctx, [](Chan<int> ch) -> awaitable<void> { co_await ch.Recv(); }(ch));
  loop.Drain();
  // Cancelled from the loop (as `||` does), the entry is gone at once, not
  // only when the task resumes.
  loop.OnLoop([&] {
    rx.Cancel();
    // TrySend returns false only if the receiver queue is empty, so it probes for a leftover
    // entry. A stale one would accept the value.
    int v = 1;
    EXPECT_FALSE(ch.TrySend(v));
  });
  EXPECT_TRUE(rx.done);
  EXPECT_TRUE(rx.Aborted());

  // A cancelled send throws and its value is never delivered.
  Cancellable tx;
  tx.Start(loop.ctx, [](Chan<int> ch) -> awaitable<void> { co_await ch.Send(666); }(ch));
  loop.Drain();
  loop.OnLoop([&] {
    tx.Cancel();
    // The same probe from the other side: a sender entry left in the queue would hand out 666
    // here.
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
  });
  EXPECT_TRUE(tx.Aborted());

  // The channel pairs a later send with a later receive, and a lone send
  // waits (the dead receiver did not swallow it).
  bool sent = false;
  loop.Go([](Chan<int> ch, bool& sent) -> awaitable<void> { sent = co_await ch.Send(42); }(ch, sent));
  loop.Drain();
  EXPECT_FALSE(sent);
  std::optional<int> got;
  loop.Go([](Chan<int> ch, std::optional<int>& got) -> awaitable<void> { got = co_await ch.Recv(); }(ch, got));
  loop.Drain();
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, 42);
}

TEST(Chan, CancellationAfterDeliveryKeepsTheValue) {
  Loop loop;
  Chan<int> ch;
  std::optional<int> got;
  Cancellable rx;
  rx.Start(loop.ctx, [](Chan<int> ch, std::optional<int>& got) -> awaitable<void> {
    got = co_await ch.Recv();
  }(ch, got));
  loop.Drain();
  int v = 9;
  loop.OnLoop([&] {
    // Delivery comes first and cancellation second within one handler. The waiter has already
    // fired when the cancellation arrives, so Recv must return 9 instead of throwing.
    ASSERT_TRUE(ch.TrySend(v));  // handed over; the receiver has not resumed yet
    rx.Cancel();
  });
  EXPECT_TRUE(rx.done);
  EXPECT_FALSE(rx.err);
  EXPECT_EQ(got, 9);

  // Same for a sender whose value was taken just before the cancellation.
  bool sent = false;
  Cancellable tx;
  tx.Start(loop.ctx, [](Chan<int> ch, bool& sent) -> awaitable<void> { sent = co_await ch.Send(5); }(ch, sent));
  loop.Drain();
  loop.OnLoop([&] {
    EXPECT_EQ(ch.TryRecv(), 5);
    tx.Cancel();
  });
  EXPECT_FALSE(tx.err);
  EXPECT_TRUE(sent);
}

TEST(Chan, DestroyedLoopAbandonsItsWaiters) {
  Chan<int> s, r;
  // Each task holds a copy of the token in its coroutine frame, so the use count tells how many
  // frames are alive.
  auto token = std::make_shared<int>(0);
  {
    Loop dead;
    for (int i = 0; i < 3; ++i) {
      dead.Go([](Chan<int> s, std::shared_ptr<int>) -> awaitable<void> { co_await s.Send(13); }(s, token));
      dead.Go([](Chan<int> r, std::shared_ptr<int>) -> awaitable<void> { co_await r.Recv(); }(r, token));
    }
    dead.Go([](Chan<int> s, Chan<int> r, std::shared_ptr<int>) -> awaitable<void> {
      // This select parks too: r has only receivers waiting and s only senders, so neither case
      // finds a partner. It leaves an entry on both channels.
      co_await Select(OnRecv(r), OnSend(s, 14));
    }(s, r, token));
    dead.Drain();
    // One local handle, three senders, three receivers and the select make 8.
    EXPECT_EQ(token.use_count(), 8);
  }
  EXPECT_EQ(token.use_count(), 1);  // the parked frames were destroyed

  // Neither channel still holds an entry of the dead tasks: a lone receive
  // on s and a lone send on r wait for real partners.
  Loop loop;
  std::optional<int> got;
  bool sent = false;
  loop.Go([](Chan<int> s, std::optional<int>& got) -> awaitable<void> { got = co_await s.Recv(); }(s, got));
  loop.Go([](Chan<int> r, bool& sent) -> awaitable<void> { sent = co_await r.Send(21); }(r, sent));
  loop.Drain();
  // A stale sender on s would have supplied 13 or 14 at once, and a stale receiver on r would have
  // accepted 21.
  EXPECT_FALSE(got);
  EXPECT_FALSE(sent);
  EXPECT_EQ(r.TryRecv(), 21);
  int v = 22;
  EXPECT_TRUE(s.TrySend(v));
  loop.Drain();
  EXPECT_EQ(got, 22);
  EXPECT_TRUE(sent);
}

TEST(Select, DefaultOnlyWhenNothingIsReady) {
  Loop loop;
  Chan<int> a;
  Chan<std::string> b;
  std::vector<std::string> log;
  // Handles are passed by value and share the caller's channels, so the same select can be run
  // again after the state of a or b has changed.
  auto sel = [](Chan<int> a, Chan<std::string> b, std::vector<std::string>& log) -> awaitable<void> {
    std::size_t i = co_await Select(OnRecv(a, [&](std::optional<int> v) { log.push_back("a" + std::to_string(*v)); }),
                                    OnSend(b, "x", [&] { log.push_back("b sent"); }),
                                    Default([&] { log.push_back("default"); }));
    log.push_back(std::to_string(i));
  };
  loop.Go(sel(a, b, log));
  loop.Drain();
  // The case's function runs before Select returns, so its entry precedes the position. Default is
  // the third argument, hence 2.
  EXPECT_EQ(log, (std::vector<std::string>{"default", "2"}));

  log.clear();
  loop.Go([](Chan<int> a) -> awaitable<void> { co_await a.Send(4); }(a));
  loop.Drain();
  loop.Go(sel(a, b, log));
  loop.Drain();
  EXPECT_EQ(log, (std::vector<std::string>{"a4", "0"}));

  log.clear();
  std::optional<std::string> got;
  loop.Go([](Chan<std::string> b, std::optional<std::string>& got) -> awaitable<void> {
    got = co_await b.Recv();
  }(b, got));
  loop.Drain();
  loop.Go(sel(a, b, log));
  loop.Drain();
  // A receiver now waits on b while a has no sender, so only the send case is ready and Default is
  // passed over.
  EXPECT_EQ(log, (std::vector<std::string>{"b sent", "1"}));
  EXPECT_EQ(got, "x");
}

TEST(Select, UntakenCasesLeaveTheirChannelsUsable) {
  Loop loop;
  Chan<int> a, b;
  Chan<std::string> c;
  std::vector<std::string> log;
  loop.Go([](Chan<int> a, Chan<int> b, Chan<std::string> c, std::vector<std::string>& log) -> awaitable<void> {
    std::size_t i = co_await Select(OnRecv(a, [&](std::optional<int> v) { log.push_back("a" + std::to_string(*v)); }),
                                    OnRecv(b, [&](std::optional<int> v) { log.push_back("b" + std::to_string(*v)); }),
                                    OnSend(c, "c", [&] { log.push_back("c sent"); }));
    log.push_back(std::to_string(i));
  }(a, b, c, log));
  loop.Drain();
  EXPECT_TRUE(log.empty());

  loop.Go([](Chan<int> b) -> awaitable<void> { co_await b.Send(8); }(b));
  loop.Drain();
  // The send on b finds the select's entry and fills its value. Position 1 is b's place among the
  // arguments.
  EXPECT_EQ(log, (std::vector<std::string>{"b8", "1"}));

  // Neither a nor c may still see the select: a lone send on a and a lone
  // receive on c must both wait for a real partner.
  bool aSent = false;
  std::optional<std::string> cGot;
  loop.Go([](Chan<int> a, bool& s) -> awaitable<void> { s = co_await a.Send(1); }(a, aSent));
  loop.Go([](Chan<std::string> c, std::optional<std::string>& g) -> awaitable<void> { g = co_await c.Recv(); }(c, cGot));
  loop.Drain();
  EXPECT_FALSE(aSent);
  EXPECT_FALSE(cGot);

  // Completes the two waiting operations from outside, which shows that the channels still work in
  // the directions the select did not take.
  EXPECT_EQ(a.TryRecv(), 1);
  std::string v = "later";
  EXPECT_TRUE(c.TrySend(v));
  loop.Drain();
  EXPECT_TRUE(aSent);
  EXPECT_EQ(cGot, "later");
}

TEST(Select, ClosedChannelsAreReady) {
  Loop loop;
  Chan<int> r, s;
  std::vector<std::string> log;
  auto sel = [](Chan<int> r, Chan<int> s, std::vector<std::string>& log) -> awaitable<void> {
    // The closed receive passes std::nullopt. The send function takes a bool because one without
    // arguments would not be run on a close.
    co_await Select(OnRecv(r, [&](std::optional<int> v) { log.push_back(v ? "value" : "recv closed"); }),
                    OnSend(s, 1, [&](bool sent) { log.push_back(sent ? "sent" : "send closed"); }));
  };
  loop.Go(sel(r, s, log));
  loop.Drain();
  r.Close();
  loop.Drain();
  s.Close();
  // The fresh channel has no other user and stays open, so its receive case cannot become ready.
  // The send case is taken without queueing and reports false because s is closed.
  loop.Go(sel(Chan<int>(), s, log));  // s is ready at once
  loop.Drain();
  EXPECT_EQ(log, (std::vector<std::string>{"recv closed", "send closed"}));

  // A send case already waiting when its channel closes.
  Chan<int> s2;
  log.clear();
  loop.Go(sel(Chan<int>(), s2, log));
  loop.Drain();
  EXPECT_TRUE(log.empty());
  // Here the result travels through the queued entry instead: Close marks it closed, and Select
  // passes that to the send case before running its function.
  s2.Close();
  loop.Drain();
  EXPECT_EQ(log, (std::vector<std::string>{"send closed"}));
}

TEST(Select, ReadyCasesAreChosenFairly) {
  Loop loop;
  Chan<int> a, b;
  for (Chan<int> ch : {a, b}) {
    loop.Go([](Chan<int> ch) -> awaitable<void> {
      // The loop ends when Send returns false, which happens once the receiving task closes the
      // channel.
      while (co_await ch.Send(1)) {
      }
    }(ch));
  }
  int fromA = 0, fromB = 0;
  loop.Go([](Chan<int> a, Chan<int> b, int& fromA, int& fromB) -> awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      // Both senders are parked before each select: two ready cases.
      co_await Yield();
      co_await Select(OnRecv(a, [&](std::optional<int>) { ++fromA; }), OnRecv(b, [&](std::optional<int>) { ++fromB; }));
    }
    a.Close();
    b.Close();
  }(a, b, fromA, fromB));
  // Runs until no work is left instead of stopping at parked tasks, which works because the
  // receiver closes both channels and so ends the sender loops.
  loop.ctx.run();
  EXPECT_EQ(fromA + fromB, 200);
  // The choice is seeded from the clock, so exact counts vary. A fair choice gives about 100 each
  // with a standard deviation near 7, which puts a count of 20 or less far out of reach.
  EXPECT_GT(fromA, 20);
  EXPECT_GT(fromB, 20);
}

TEST(Select, CancelledSelectLeavesNoEntryBehind) {
  Loop loop;
  Chan<int> a, b;
  Cancellable sel;
  bool ran = false;
  sel.Start(loop.ctx, [](Chan<int> a, Chan<int> b, bool& ran) -> awaitable<void> {
    co_await Select(OnRecv(a, [&](std::optional<int>) { ran = true; }), OnSend(b, 3, [&] { ran = true; }));
  }(a, b, ran));
  loop.Drain();
  int v = 1;
  loop.OnLoop([&] {
    sel.Cancel();
    // One cancellation must withdraw the select from both queues: a has to lose its receiver entry
    // and b its sender entry.
    EXPECT_FALSE(a.TrySend(v));
    EXPECT_EQ(b.TryRecv(), std::nullopt);
  });
  EXPECT_TRUE(sel.Aborted());
  EXPECT_FALSE(ran);
  // Probes again after the task has ended, so that an entry put back or left during unwinding
  // would show as well.
  EXPECT_FALSE(a.TrySend(v));
  EXPECT_EQ(b.TryRecv(), std::nullopt);
}

TEST(Select, SelectsPairWithSelects) {
  Loop loop;
  Chan<int> a, b;
  int got = 0;
  // 99 is no valid position, so a select that did not finish cannot look like a correct result.
  std::size_t senderCase = 99, receiverCase = 99;
  loop.Go([](Chan<int> a, Chan<int> b, int& got, std::size_t& idx) -> awaitable<void> {
    // The second function adds 1000, so got also shows which one ran: 7 arriving through b gives
    // 1007, through a it would give 7.
    idx = co_await Select(OnRecv(a, [&](std::optional<int> v) { got = *v; }),
                          OnRecv(b, [&](std::optional<int> v) { got = *v + 1000; }));
  }(a, b, got, receiverCase));
  loop.Drain();
  loop.Go([](Chan<int> b, std::size_t& idx) -> awaitable<void> {
    // The unshared channel keeps the first case from becoming ready. The second is ready because
    // the other select waits on b, so the value goes straight into that select's case.
    idx = co_await Select(OnSend(Chan<int>(), 1), OnSend(b, 7));
  }(b, senderCase));
  loop.Drain();
  EXPECT_EQ(receiverCase, 1u);
  EXPECT_EQ(senderCase, 1u);
  EXPECT_EQ(got, 1007);
}

// Many senders, plain and selecting, into several channels; several
// receivers select over all of them. Every value arrives exactly once.
TEST(Select, ManyValuesNoneLostNorDuplicated) {
  constexpr int kChans = 4;
  constexpr int kSenders = 8;
  constexpr int kPerSender = 500;
  constexpr int kReceivers = 3;
  constexpr int kTotal = kSenders * kPerSender;

  Loop loop;
  // Default-constructs each element, which gives four separate channels. Filling the vector with
  // copies of one handle would make them all share a single channel.
  std::vector<Chan<int>> chs(kChans);
  std::vector<int> seen(kTotal, 0);
  int received = 0;
  std::int64_t sum = 0;
  Chan<int> done;

  for (int s = 0; s < kSenders; ++s) {
    loop.Go([](std::vector<Chan<int>> chs, int s) -> awaitable<void> {
      for (int k = 0; k < kPerSender; ++k) {
        // Gives each sender its own block of 500, so values are unique over 0 to 3999. Sender 3 at
        // k = 2 sends 1502.
        int v = s * kPerSender + k;
        if (s % 2 == 0) {
          // Even senders rotate through the channels: sender 2 at k = 3 uses channel 5 % 4 = 1.
          // Odd senders offer the value on all four, and exactly one offer may be taken.
          co_await chs[static_cast<std::size_t>((s + k) % kChans)].Send(v);
        } else {
          co_await Select(OnSend(chs[0], v), OnSend(chs[1], v), OnSend(chs[2], v), OnSend(chs[3], v));
        }
        // Yielding now and then varies how the tasks interleave.
        if (k % 7 == 0) co_await Yield();
      }
    }(chs, s));
  }
  for (int r = 0; r < kReceivers; ++r) {
    loop.Go([](std::vector<Chan<int>> chs, Chan<int> done, std::vector<int>& seen, int& received,
               std::int64_t& sum) -> awaitable<void> {
      bool stop = false;
      while (!stop) {
        // Each case gets its own copy of this function, but the captures are references, so all
        // copies update the same stop flag and totals.
        auto take = [&](std::optional<int> v) {
          if (!v) {
            stop = true;
            return;
          }
          ++seen[static_cast<std::size_t>(*v)];
          ++received;
          sum += *v;
        };
        co_await Select(OnRecv(chs[0], take), OnRecv(chs[1], take), OnRecv(chs[2], take), OnRecv(chs[3], take),
                        OnRecv(done, [&](std::optional<int>) { stop = true; }));
      }
    }(chs, done, seen, received, sum));
  }
  loop.Drain();
  EXPECT_EQ(received, kTotal);
  // The receivers are still parked in their selects at this point. The value channels stay open,
  // so closing done is what ends their loops.
  done.Close();
  loop.Drain();
  EXPECT_TRUE(loop.ctx.stopped());  // every task ended

  // The sum of 0 to 3999 is 4000 * 3999 / 2 = 7998000. A loss and a duplicate could cancel out in
  // the sum, so each value's count is checked too.
  std::int64_t want = std::int64_t{kTotal} * (kTotal - 1) / 2;
  EXPECT_EQ(sum, want);
  for (int v = 0; v < kTotal; ++v) ASSERT_EQ(seen[static_cast<std::size_t>(v)], 1) << v;
}

}  // namespace
}  // namespace orvex::chan
