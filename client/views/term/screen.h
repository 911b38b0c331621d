#pragma once

// The terminal as the dashboard sees it: a grid of cells that is written
// and then flushed onto the terminal, and the events the terminal sends.
// The terminal library stands behind it in the program (TermboxScreen); an
// in-memory grid (GridScreen) stands behind it in tests.
//
// Loop-confined: every operation runs on the loop's thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/chan/chan.h"
#include "lib/err/error.h"

namespace orvex::client::views::term {

// A cell's foreground or background: one colour of the eight-colour palette
// or the terminal's default, optionally with kBold. The values are the
// terminal library's own.
using Attribute = std::uint16_t;

inline constexpr Attribute kDefault = 0x00;
inline constexpr Attribute kBlack = 0x01;
inline constexpr Attribute kRed = 0x02;
inline constexpr Attribute kGreen = 0x03;
inline constexpr Attribute kYellow = 0x04;
inline constexpr Attribute kBlue = 0x05;
inline constexpr Attribute kMagenta = 0x06;
inline constexpr Attribute kCyan = 0x07;
inline constexpr Attribute kWhite = 0x08;
inline constexpr Attribute kBold = 0x0100;

// The key code of Ctrl+C: in raw mode it arrives as a key, not as SIGINT.
inline constexpr std::uint16_t kKeyCtrlC = 0x03;
inline constexpr std::uint8_t kModAlt = 0x01;

struct Event {
  enum class Type {
    Key,
    Resize,
    Mouse,
    Error,  // the terminal cannot be read; error says why
  };

  Type type = Type::Key;
  std::uint8_t mod = 0;
  std::uint16_t key = 0;  // a special key, or 0 when ch is set
  char32_t ch = 0;
  int w = 0, h = 0;  // the new size of a resize
  std::string error;
};

class Screen {
 public:
  virtual ~Screen();

  // Switches the terminal to raw, full-screen mode and allocates a back grid
  // of its size. Without a terminal it fails and the grid stays empty: every
  // write is dropped, nothing is flushed and no event arrives.
  virtual err::Error Start() = 0;
  // The grid's size; 0 by 0 when the screen was never started or is closed.
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // Writes one cell of the back grid; a cell outside the grid is dropped.
  virtual void SetCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) = 0;
  // Draws the back grid onto the terminal. A change of the terminal's size
  // takes effect here: the grids take the new size and everything is
  // repainted.
  virtual void Flush() = 0;
  // The next event; std::nullopt once no more can come (never started,
  // closed, or the terminal went away).
  virtual boost::asio::awaitable<std::optional<Event>> PollEvent() = 0;
  // Restores the terminal. Later writes and flushes are dropped; closing
  // twice, or a screen never started, is harmless.
  virtual boost::asio::awaitable<void> Close() = 0;
};

// Events on their way from the terminal to the one task polling them.
// Loop-confined.
class EventQueue {
 public:
  // Events beyond this many waiting are dropped: input only piles up while
  // the polling task is busy, and a human cannot type that far ahead.
  static constexpr std::size_t kMaxPending = 256;

  void Push(Event e);
  // No more events will come; those waiting are still handed out.
  void End();
  bool Ended() const { return ended_; }
  boost::asio::awaitable<std::optional<Event>> Next();

 private:
  std::deque<Event> pending_;
  bool ended_ = false;
  chan::Chan<int> arrived_;
};

}  // namespace orvex::client::views::term
