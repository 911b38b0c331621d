/*
 * Keeps two grids of cells in row order: SetCell writes the back one, and Flush copies it to the
 * front one that At, Line and Text read. Drawing takes effect only between Start and Close;
 * outside that span the size reads as zero and writes and flushes are ignored. Resize queues its
 * event at once but leaves the grid alone until the next Flush.
 */
#include "client/views/term/grid.h"

#include <algorithm>
#include <utility>

#include "lib/text/utf8.h"

namespace orvex::client::views::term {

GridScreen::GridScreen(int w, int h, bool startFails)
    : w_(w), h_(h), startFails_(startFails), back_(static_cast<std::size_t>(w * h)) {}

err::Error GridScreen::Start() {
  if (startFails_) {
    events_.End();
    return err::New("no terminal");
  }
  started_ = true;
  return {};
}

// Zero when not running, which makes area::Print drop its text before it reaches SetCell.
int GridScreen::Width() const { return started_ && !closed_ ? w_ : 0; }
int GridScreen::Height() const { return started_ && !closed_ ? h_ : 0; }

void GridScreen::SetCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) {
  if (!started_ || closed_ || x < 0 || y < 0 || x >= w_ || y >= h_) return;
  back_[static_cast<std::size_t>(y * w_ + x)] = Cell{ch, fg, bg};
}

void GridScreen::Flush() {
  if (!started_ || closed_) return;
  if (pendingSize_) {
    // As the terminal library does: the back grid keeps what overlaps.
    auto [nw, nh] = *pendingSize_;
    pendingSize_.reset();
    std::vector<Cell> resized(static_cast<std::size_t>(nw * nh));
    for (int y = 0; y < std::min(h_, nh); ++y) {
      for (int x = 0; x < std::min(w_, nw); ++x) {
        // The two grids differ in row length, so the index is worked out for each: growing from 10
        // to 12 columns moves cell (0, 1) from index 10 to 12. Cells gained stay default blanks.
        resized[static_cast<std::size_t>(y * nw + x)] = back_[static_cast<std::size_t>(y * w_ + x)];
      }
    }
    back_ = std::move(resized);
    // Changed only after the copy, which still needs the old width to index back_.
    w_ = nw;
    h_ = nh;
  }
  front_ = back_;
  // Both stay 0 until the first flush, so At answers with a blank cell instead of indexing the
  // empty front_.
  frontW_ = w_;
  frontH_ = h_;
  ++flushes_;
}

boost::asio::awaitable<std::optional<Event>> GridScreen::PollEvent() {
  if (!started_) co_return std::nullopt;
  co_return co_await events_.Next();
}

boost::asio::awaitable<void> GridScreen::Close() {
  // started_ stays true after closing, which is why the drawing methods test both flags.
  if (started_ && !closed_) {
    closed_ = true;
    events_.End();
  }
  co_return;
}

void GridScreen::Resize(int w, int h) {
  // Recorded before the event is queued, so a reader that flushes in response already adopts the
  // new size.
  pendingSize_ = {w, h};
  Event e;
  e.type = Event::Type::Resize;
  e.w = w;
  e.h = h;
  events_.Push(std::move(e));
}

void GridScreen::PushKey(std::uint16_t key, std::uint8_t mod, char32_t ch) {
  Event e;
  e.type = Event::Type::Key;
  e.key = key;
  e.mod = mod;
  e.ch = ch;
  events_.Push(std::move(e));
}

Cell GridScreen::get(const std::vector<Cell>& g, int gw, int gh, int x, int y) {
  if (x < 0 || y < 0 || x >= gw || y >= gh) return Cell{};
  return g[static_cast<std::size_t>(y * gw + x)];
}

Cell GridScreen::At(int x, int y) const { return get(front_, frontW_, frontH_, x, y); }
Cell GridScreen::BackAt(int x, int y) const { return get(back_, w_, h_, x, y); }

std::string GridScreen::Line(int y) const {
  std::string s;
  for (int x = 0; x < frontW_; ++x) text::AppendRune(s, At(x, y).ch);
  return s;
}

std::string GridScreen::Text(int y) const {
  std::string s = Line(y);
  // For a row of blanks the search gives npos, and npos + 1 wraps to 0, so the whole string is
  // erased.
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

std::string EncodeRune(char32_t r) {
  std::string s;
  text::AppendRune(s, r);
  return s;
}

}  // namespace orvex::client::views::term
