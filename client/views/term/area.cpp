#include "client/views/term/area.h"

#include <cstddef>

#include "lib/text/utf8.h"

namespace orvex::client::views::term {

area::area(Screen& screen, int x, int y, int w, int h, Attribute fgColor, Attribute bgColor)
    : x(x), y(y), w(w), h(h), fgColor(fgColor), bgColor(bgColor), screen_(screen) {}

void area::Clear() {
  for (int row = y; row < y + h; ++row) {
    for (int col = x; col < x + w; ++col) screen_.SetCell(col, row, U' ', fgColor, bgColor);
  }
}

void area::Print(Attribute fg, int cx, int cy, std::string_view text) {
  h = cy + 1;
  const int row = y + cy;
  const int gridW = screen_.Width();
  const int gridH = screen_.Height();
  if (row < 0 || row >= gridH) return;
  for (std::size_t b = 0; b < text.size();) {
    text::Rune r = text::DecodeRune(text.substr(b));
    // Columns are byte offsets: a character of k bytes takes one cell and
    // moves the next one k cells on.
    long long col = static_cast<long long>(x) + cx + static_cast<long long>(b);
    if (col >= 0 && col < gridW) screen_.SetCell(static_cast<int>(col), row, r.ch, fg, kDefault);
    b += r.size;
  }
}

}  // namespace orvex::client::views::term
