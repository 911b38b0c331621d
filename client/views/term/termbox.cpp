#include "client/views/term/termbox.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <termbox.h>

#include "lib/fmt/fmt.h"

namespace orvex::client::views::term {

static_assert(kDefault == TB_DEFAULT && kBlack == TB_BLACK && kRed == TB_RED && kGreen == TB_GREEN &&
              kYellow == TB_YELLOW && kBlue == TB_BLUE && kMagenta == TB_MAGENTA && kCyan == TB_CYAN &&
              kWhite == TB_WHITE && kBold == TB_BOLD);
static_assert(kKeyCtrlC == TB_KEY_CTRL_C && kModAlt == TB_MOD_ALT);

struct TermboxScreen::Input {
  boost::asio::any_io_executor ex;
  int tty = -1;  // termbox's descriptor
  std::atomic<bool> stop{false};
  // Set by the thread as it ends; for waits off the loop.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::size_t stackUsed = 0;  // at the end, for the test of its size
  // Loop side.
  EventQueue events;
  bool ended = false;
  chan::Chan<int> endedCh;  // closed once the thread has ended
};

namespace {

std::atomic<bool> inUse{false};

// The wake-up pipe of the event thread. Made once and never closed: the
// SIGWINCH handler may write to it at any moment, and a closed descriptor's
// number could by then belong to a connection.
int wakePipe[2] = {-1, -1};
std::once_flag wakeOnce;
bool wakeReady = false;

// termbox's own SIGWINCH handler, which ours calls first so that termbox
// still sees every resize.
void (*volatile termboxWinch)(int) = nullptr;

void onWinch(int sig) {
  int saved = errno;
  if (auto h = termboxWinch) h(sig);
  char b = 'w';
  [[maybe_unused]] ssize_t n = ::write(wakePipe[1], &b, 1);
  errno = saved;
}

void wake() {
  char b = 's';
  [[maybe_unused]] ssize_t n = ::write(wakePipe[1], &b, 1);
}

void drainWake() {
  char buf[64];
  while (::read(wakePipe[0], buf, sizeof buf) > 0) {
  }
}

// termbox looks for terminal descriptions in $TERMINFO, ~/.terminfo,
// $TERMINFO_DIRS and /usr/share/terminfo only; Debian keeps the common ones
// (tmux, screen) under /lib/terminfo. Without a hit it knows only a few
// terminals by name.
void addTerminfoDirs() {
  if (std::getenv("TERMINFO_DIRS") == nullptr) ::setenv("TERMINFO_DIRS", "/etc/terminfo:/lib/terminfo:/usr/share/terminfo", 0);
}

void installWinch() {
  struct sigaction old{};
  ::sigaction(SIGWINCH, nullptr, &old);
  if (old.sa_handler != onWinch && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    termboxWinch = old.sa_handler;
  }
  struct sigaction sa{};
  sa.sa_handler = onWinch;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGWINCH, &sa, nullptr);
}

void removeWinch() {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGWINCH, &sa, nullptr);
  termboxWinch = nullptr;
}

// termbox reads a terminal that hung up in an endless loop; on a
// descriptor opened only for writing its read fails at once.
void cutOff(int tty) {
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) return;
  ::dup2(devnull, tty);
  ::close(devnull);
}

std::optional<Event> convert(int type, const tb_event& ev) {
  Event e;
  switch (type) {
    case TB_EVENT_KEY:
      e.type = Event::Type::Key;
      e.mod = ev.mod;
      e.key = ev.key;
      e.ch = ev.ch;
      return e;
    case TB_EVENT_RESIZE:
      e.type = Event::Type::Resize;
      e.w = ev.w;
      e.h = ev.h;
      return e;
    case TB_EVENT_MOUSE:
      e.type = Event::Type::Mouse;
      return e;
    default:
      return std::nullopt;
  }
}

Event errorEvent(std::string text) {
  Event e;
  e.type = Event::Type::Error;
  e.error = std::move(text);
  return e;
}

void pollThread(std::shared_ptr<TermboxScreen::Input> in) {
  auto deliver = [&](Event e) {
    boost::asio::post(in->ex, [in, e = std::move(e)]() mutable { in->events.Push(std::move(e)); });
  };
  for (;;) {
    if (in->stop) break;
    pollfd fds[2] = {{in->tty, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      deliver(errorEvent(fmt::Sprintf("terminal poll failed: %s", std::strerror(errno))));
      break;
    }
    if (fds[1].revents & POLLIN) drainWake();
    if (in->stop) break;
    // The terminal went away; SIGHUP, if nobody ignores it, ends the program.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
    // Everything that can be read now: keys from the terminal and a resize
    // that termbox's own pipe holds.
    bool failed = false;
    for (;;) {
      tb_event ev{};
      int type = tb_peek_event(&ev, 0);
      if (type == 0 || in->stop) break;
      if (type < 0) {
        deliver(errorEvent(fmt::Sprintf("terminal read failed: %s", std::strerror(errno))));
        failed = true;
        break;
      }
      if (std::optional<Event> e = convert(type, ev)) deliver(std::move(*e));
    }
    if (failed) break;
  }
  {
    std::lock_guard lock(in->m);
    in->stackUsed = thread::StackUsed();
    in->done = true;
  }
  in->cv.notify_all();
  boost::asio::post(in->ex, [in] {
    in->ended = true;
    in->events.End();
    in->endedCh.Close();
  });
}

// The screen whose terminal the exit handler restores.
std::atomic<TermboxScreen*> active{nullptr};

}  // namespace

TermboxScreen::TermboxScreen(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

TermboxScreen::~TermboxScreen() {
  TermboxScreen* self = this;
  active.compare_exchange_strong(self, nullptr);
  stopNow();
}

err::Error TermboxScreen::Start() {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return err::New(fmt::Sprintf("no terminal: %s", std::strerror(errno)));
  return StartOn(fd);
}

err::Error TermboxScreen::StartOn(int fd) {
  if (started_ || inUse.exchange(true)) {
    ::close(fd);
    return err::New("the terminal is in use already");
  }
  std::call_once(wakeOnce, [] { wakeReady = ::pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) == 0; });
  if (!wakeReady) {
    ::close(fd);
    inUse = false;
    return err::New("terminal: no wake-up pipe");
  }
  drainWake();
  addTerminfoDirs();
  // termbox closes the descriptor itself when it fails.
  if (int rc = tb_init_fd(fd); rc < 0) {
    inUse = false;
    return err::New(rc == TB_EUNSUPPORTED_TERMINAL ? "terminal type not supported" : "terminal could not be set up");
  }
  installWinch();
  in_ = std::make_shared<Input>();
  in_->ex = ex_;
  in_->tty = fd;
  auto poller = thread::Thread::Start(kInputStack, [in = in_] { pollThread(in); });
  if (poller.err) {
    // No address space for its stack: no dashboard, the terminal as it was.
    in_.reset();
    removeWinch();
    tb_shutdown();
    inUse = false;
    return err::New("terminal: no thread for its input: " + poller.err.Message());
  }
  thread_ = std::move(poller.value);
  started_ = true;
  // A quit that bypasses the views (an exit from anywhere) still gives the
  // terminal back.
  static std::once_flag atExitOnce;
  std::call_once(atExitOnce, [] {
    std::atexit([] {
      if (TermboxScreen* s = active.exchange(nullptr)) s->stopNow();
    });
  });
  active = this;
  return {};
}

std::size_t TermboxScreen::InputStackUsed() const {
  if (!in_) return 0;
  std::lock_guard lock(in_->m);
  return in_->stackUsed;
}

int TermboxScreen::Width() const { return started_ && !closed_ ? tb_width() : 0; }
int TermboxScreen::Height() const { return started_ && !closed_ ? tb_height() : 0; }

void TermboxScreen::SetCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) {
  if (started_ && !closed_) tb_change_cell(x, y, static_cast<std::uint32_t>(ch), fg, bg);
}

void TermboxScreen::Flush() {
  if (started_ && !closed_) tb_present();
}

boost::asio::awaitable<std::optional<Event>> TermboxScreen::PollEvent() {
  if (!started_) co_return std::nullopt;
  std::shared_ptr<Input> in = in_;
  co_return co_await in->events.Next();
}

boost::asio::awaitable<void> TermboxScreen::Close() {
  if (!started_ || closed_) co_return;
  closed_ = true;
  std::shared_ptr<Input> in = in_;
  in->stop = true;
  wake();
  boost::asio::steady_timer grace(ex_, kStopGrace);
  grace.async_wait([in](boost::system::error_code ec) {
    if (!ec && !in->ended) cutOff(in->tty);
  });
  if (!in->ended) co_await in->endedCh.Recv();
  grace.cancel();
  finish();
}

// Off the loop (destructor, exit): the same as Close, waiting in place.
void TermboxScreen::stopNow() {
  if (!started_ || !thread_.Joinable()) return;
  closed_ = true;
  in_->stop = true;
  wake();
  bool done;
  {
    std::unique_lock lock(in_->m);
    done = in_->cv.wait_for(lock, kStopGrace, [&] { return in_->done; });
  }
  if (!done) cutOff(in_->tty);
  finish();
}

void TermboxScreen::finish() {
  thread_.Join();
  removeWinch();
  tb_shutdown();
  TermboxScreen* self = this;
  active.compare_exchange_strong(self, nullptr);
  inUse = false;
}

}  // namespace orvex::client::views::term
