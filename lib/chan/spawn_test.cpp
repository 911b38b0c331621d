/*
 * Checks where an exception goes when it escapes a spawned task: out of run() without a handler,
 * or into the handler if one is given. Tasks returning int and tasks returning void are both
 * tried, because Spawn sends them down different branches.
 */
#include "lib/chan/spawn.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <string>

namespace orvex::chan {
namespace {

using boost::asio::awaitable;

awaitable<int> Boom() {
  throw std::runtime_error("boom");
  // Never reached, but it makes the function a coroutine; without it the throw would happen at the
  // call, before Spawn.
  co_return 1;
}

awaitable<void> BoomVoid() {
  throw std::runtime_error("boom void");
  co_return;
}

awaitable<void> Fine(bool& ran) {
  ran = true;
  co_return;
}

TEST(Spawn, EscapedExceptionLeavesRun) {
  boost::asio::io_context ctx;
  Spawn(ctx, Boom());
  EXPECT_THROW(ctx.run(), std::runtime_error);
}

TEST(Spawn, HandlerSeesTheOutcome) {
  boost::asio::io_context ctx;
  std::string crash = "unset";
  bool ran = false, normalEnd = false;
  Spawn(ctx.get_executor(), Boom(), [&](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      crash = ex.what();
    }
  });
  // A null pointer is how the handler learns of a normal end.
  Spawn(ctx, Fine(ran), [&](std::exception_ptr e) { normalEnd = !e; });
  ctx.run();
  EXPECT_EQ(crash, "boom");
  EXPECT_TRUE(ran);
  EXPECT_TRUE(normalEnd);
}

// Tasks that return nothing start through one erased path: the escaped
// exception still leaves run() or reaches the handler, from a context or an
// executor alike.
TEST(Spawn, TasksWithoutResultKeepTheOutcome) {
  for (bool fromExecutor : {false, true}) {
    boost::asio::io_context ctx;
    if (fromExecutor) {
      Spawn(ctx.get_executor(), BoomVoid());
    } else {
      Spawn(ctx, BoomVoid());
    }
    EXPECT_THROW(ctx.run(), std::runtime_error) << fromExecutor;
  }
  boost::asio::io_context ctx;
  // The text tells three cases apart: "unset" if no exception was caught and no normal end seen,
  // "none" for a null pointer, otherwise the message.
  std::string crash = "unset";
  bool called = false;
  Spawn(ctx.get_executor(), BoomVoid(), [&](std::exception_ptr e) {
    called = true;
    try {
      if (e) std::rethrow_exception(e);
      crash = "none";
    } catch (const std::exception& ex) {
      crash = ex.what();
    }
  });
  ctx.run();
  EXPECT_TRUE(called);
  EXPECT_EQ(crash, "boom void");
}

}  // namespace
}  // namespace orvex::chan
