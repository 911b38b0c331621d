#include "client/views/term/termbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace orvex::client::views::term {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the screen runs on its slave side, the test plays the
// terminal on its master side.
struct Pty {
  Pty(unsigned short rows, unsigned short cols) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    // The slave opens only after the unlock. O_NOCTTY keeps it from becoming this process's
    // controlling terminal.
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0);
    SetSize(rows, cols);
    // A terminal termbox knows without a terminfo file.
    ::setenv("TERM", "xterm", 1);
  }
  ~Pty() {
    // HangUp has closed the master already when it is -1.
    if (master >= 0) ::close(master);
    ::close(slave);
  }
  void SetSize(unsigned short rows, unsigned short cols) {
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    EXPECT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
  }
  void Type(std::string_view keys) { EXPECT_EQ(::write(master, keys.data(), keys.size()), ssize_t(keys.size())); }
  // What the screen wrote, until it contains want (bounded against a hang).
  std::string ReadUntil(std::string_view want) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // out keeps everything read so far, so text that an earlier call took in matches at once.
    while (out.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // The flags belong to the terminal, not to one descriptor, so the slave shows what the screen
  // set through its own duplicate, even after that is closed.
  termios Attrs() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave, &t), 0);
    return t;
  }
  void HangUp() {
    ::close(master);
    master = -1;
  }

  int master = -1;
  int slave = -1;
  std::string out;
};

// Runs the loop until the task has ended; the screen's thread posts to it.
template <typename T>
T await(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    result = std::move(v);
    done = true;
  });
  // An earlier await may have left the context stopped, and a stopped context runs no handlers.
  ctx.restart();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < deadline) ctx.run_one_for(100ms);
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("the task did not end");
  return std::move(*result);
}

// Wraps the task in one that returns a bool, because the template needs a value to store.
void await(boost::asio::io_context& ctx, boost::asio::awaitable<void> task) {
  await(ctx, [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

bool cooked(const termios& t) { return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG); }

TEST(TermboxScreen, RawWhileRunningEventsResizeAndRestoredOnClose) {
  boost::asio::io_context ctx;
  Pty pty(24, 80);
  termios before = pty.Attrs();
  ASSERT_TRUE(cooked(before));

  TermboxScreen s(ctx.get_executor());
  ASSERT_FALSE(s.StartOn(::dup(pty.slave)));
  EXPECT_EQ(s.Width(), 80);
  EXPECT_EQ(s.Height(), 24);
  termios raw = pty.Attrs();
  EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG));

  s.SetCell(0, 0, U'V', kGreen | kBold, kDefault);
  s.SetCell(1, 0, U'€', kGreen | kBold, kDefault);
  s.SetCell(500, 500, U'X', kRed, kDefault);  // outside: dropped
  s.Flush();
  EXPECT_NE(pty.ReadUntil("V€").find("V€"), std::string::npos);

  // Ctrl+C is a key, not a signal.
  pty.Type("\x03");
  std::optional<Event> e = await(ctx, s.PollEvent());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, Event::Type::Key);
  EXPECT_EQ(e->key, kKeyCtrlC);
  pty.Type("q");
  e = await(ctx, s.PollEvent());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ch, U'q');

  // The kernel signals the terminal's own process group; this process is
  // not in it, so it raises the signal itself.
  pty.SetSize(30, 100);
  std::raise(SIGWINCH);
  e = await(ctx, s.PollEvent());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, Event::Type::Resize);
  EXPECT_EQ(e->w, 100);
  EXPECT_EQ(e->h, 30);
  EXPECT_EQ(s.Width(), 80);  // until the flush
  s.Flush();
  EXPECT_EQ(s.Width(), 100);
  EXPECT_EQ(s.Height(), 30);

  await(ctx, s.Close());
  // The event thread had half its stack to spare.
  RecordProperty("input_stack_used", static_cast<int>(s.InputStackUsed()));
  EXPECT_GT(s.InputStackUsed(), 0u);
  if (!thread::kThreadSanitizer) {
    EXPECT_LE(s.InputStackUsed(), thread::StackSize(TermboxScreen::kInputStack) / 2) << s.InputStackUsed();
  }
  termios after = pty.Attrs();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(s.Width(), 0);
  s.SetCell(0, 0, U'Z', kRed, kDefault);
  s.Flush();
  std::raise(SIGWINCH);
  EXPECT_FALSE(await(ctx, s.PollEvent()));
  await(ctx, s.Close());
}

TEST(TermboxScreen, OneAtATime) {
  boost::asio::io_context ctx;
  Pty pty(24, 80);
  TermboxScreen first(ctx.get_executor());
  ASSERT_FALSE(first.StartOn(::dup(pty.slave)));
  TermboxScreen second(ctx.get_executor());
  // The failed start closes the duplicate and leaves the second screen unstarted, so its Close
  // returns at once and the first keeps the terminal.
  err::Error e = second.StartOn(::dup(pty.slave));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "the terminal is in use already");
  EXPECT_FALSE(await(ctx, second.PollEvent()));
  await(ctx, second.Close());
  await(ctx, first.Close());
  TermboxScreen third(ctx.get_executor());
  EXPECT_FALSE(third.StartOn(::dup(pty.slave)));
  await(ctx, third.Close());
}

TEST(TermboxScreen, HangUpEndsTheEventsAndCloseReturns) {
  boost::asio::io_context ctx;
  Pty pty(24, 80);
  TermboxScreen s(ctx.get_executor());
  ASSERT_FALSE(s.StartOn(::dup(pty.slave)));
  pty.HangUp();
  // termbox alone would read the hung-up terminal in a loop for ever; the
  // event thread ends instead.
  EXPECT_FALSE(await(ctx, s.PollEvent()));
  // The events have ended, so the thread is past its loop and Close should finish well within the
  // 1000 ms grace, without replacing the descriptor.
  auto start = std::chrono::steady_clock::now();
  await(ctx, s.Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, TermboxScreen::kStopGrace);
}

TEST(TermboxScreen, DestroyedWithoutCloseRestoresTheTerminal) {
  boost::asio::io_context ctx;
  Pty pty(24, 80);
  termios before = pty.Attrs();
  {
    // The loop never runs in this test: the destructor waits for the thread on a condition
    // variable, not on the channel that a posted handler closes.
    TermboxScreen s(ctx.get_executor());
    ASSERT_FALSE(s.StartOn(::dup(pty.slave)));
    EXPECT_FALSE(cooked(pty.Attrs()));
  }
  EXPECT_EQ(pty.Attrs().c_lflag, before.c_lflag);
}

}  // namespace
}  // namespace orvex::client::views::term
