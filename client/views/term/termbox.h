#pragma once

// The Screen of the program: the terminal library termbox on the process's
// controlling terminal.
//
// termbox's event poll blocks, so events are read on a thread of our own,
// which hands each one to the loop with a post and never touches loop
// state. The thread waits in poll(2) on the terminal and on a wake-up pipe
// of ours, and asks termbox for events only when there is something to
// read; so it can be stopped before the terminal is restored, and a
// terminal that hangs up ends the thread instead of making termbox read it
// in a busy loop (which is what termbox does on a hung-up terminal).
//
// termbox keeps its state in globals: one TermboxScreen at a time can be
// started in a process.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/views/term/screen.h"
#include "lib/thread/thread.h"

namespace orvex::client::views::term {

class TermboxScreen final : public Screen {
 public:
  // How long Close waits for the event thread before it takes the terminal
  // away from under termbox (see Close).
  static constexpr std::chrono::milliseconds kStopGrace{1000};
  // The event thread's stack: poll, termbox's key decoding and a post to
  // the loop take a few KiB (measured by the screen's test).
  static constexpr std::size_t kInputStack = 64 * 1024;

  // Events are handed to the loop of ex.
  explicit TermboxScreen(boost::asio::any_io_executor ex);
  // Restores the terminal if Close has not.
  ~TermboxScreen() override;
  TermboxScreen(const TermboxScreen&) = delete;
  TermboxScreen& operator=(const TermboxScreen&) = delete;

  // Starts on the controlling terminal (/dev/tty).
  err::Error Start() override;
  // Starts on an open terminal descriptor, which the screen then owns, also
  // when starting fails. Tests use a pseudo-terminal.
  err::Error StartOn(int fd);

  int Width() const override;
  int Height() const override;
  void SetCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) override;
  void Flush() override;
  boost::asio::awaitable<std::optional<Event>> PollEvent() override;
  // Stops the event thread, then restores the terminal. If the thread is
  // caught inside termbox on a terminal that hung up a moment ago, after
  // kStopGrace the descriptor is replaced by one that cannot be read, so
  // termbox's read fails and the thread ends.
  boost::asio::awaitable<void> Close() override;

  // The stack the event thread had touched when it ended (after Close).
  std::size_t InputStackUsed() const;

  struct Input;  // what the event thread shares with the loop

 private:
  void stopNow();
  void finish();

  boost::asio::any_io_executor ex_;
  std::shared_ptr<Input> in_;
  thread::Thread thread_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace orvex::client::views::term
