#pragma once

// A Screen in memory: the dashboard's drawing without a terminal. It keeps
// the back grid that views write and, separately, what the last flush put
// "on the terminal", so tests see exactly what a user would. Events are
// pushed by hand.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "client/views/term/screen.h"

namespace orvex::client::views::term {

struct Cell {
  char32_t ch = U' ';
  Attribute fg = kDefault;
  Attribute bg = kDefault;

  friend bool operator==(const Cell&, const Cell&) = default;
};

class GridScreen final : public Screen {
 public:
  // A terminal of w by h cells. With startFails, Start fails as it does
  // where there is no terminal.
  GridScreen(int w, int h, bool startFails = false);

  err::Error Start() override;
  int Width() const override;
  int Height() const override;
  void SetCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) override;
  void Flush() override;
  boost::asio::awaitable<std::optional<Event>> PollEvent() override;
  boost::asio::awaitable<void> Close() override;

  // The terminal takes a new size: the next flush adopts it, and a resize
  // event is sent.
  void Resize(int w, int h);
  void PushEvent(Event e) { events_.Push(std::move(e)); }
  void PushKey(std::uint16_t key, std::uint8_t mod = 0, char32_t ch = 0);
  // The terminal went away: no more events.
  void EndInput() { events_.End(); }

  // What the last flush showed: one cell, and one row as UTF-8 (Line: every
  // cell; Text: without the blanks at its end).
  Cell At(int x, int y) const;
  std::string Line(int y) const;
  std::string Text(int y) const;
  // The back grid, flushed or not.
  Cell BackAt(int x, int y) const;

  int Flushes() const { return flushes_; }
  bool Started() const { return started_; }
  bool Closed() const { return closed_; }

 private:
  static Cell get(const std::vector<Cell>& g, int gw, int gh, int x, int y);

  int w_, h_;
  std::optional<std::pair<int, int>> pendingSize_;
  bool startFails_;
  bool started_ = false;
  bool closed_ = false;
  int flushes_ = 0;
  std::vector<Cell> back_;
  std::vector<Cell> front_;
  int frontW_ = 0, frontH_ = 0;
  EventQueue events_;
};

// One character in UTF-8.
std::string EncodeRune(char32_t r);

}  // namespace orvex::client::views::term
