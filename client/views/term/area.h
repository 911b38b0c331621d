#pragma once

// A rectangle of the terminal's cell grid that one view draws into.

#include <string_view>

#include "client/views/term/screen.h"
#include "lib/fmt/fmt.h"

namespace orvex::client::views::term {

class area {
 public:
  area(Screen& screen, int x, int y, int w, int h, Attribute fgColor, Attribute bgColor);

  // Blanks every cell of the rectangle (a space, fgColor on bgColor):
  // columns x to x+w-1, rows y to y+h-1.
  void Clear();

  // Formats the text and writes it into row cy of the rectangle from column
  // cx, in fg on the default background; see Print.
  template <typename... Args>
  void APrintf(Attribute fg, int cx, int cy, std::string_view format, const Args&... args) {
    Print(fg, cx, cy, fmt::Sprintf(format, args...));
  }
  // APrintf in fgColor.
  template <typename... Args>
  void Printf(int cx, int cy, std::string_view format, const Args&... args) {
    APrintf(fgColor, cx, cy, format, args...);
  }

  // Writes text as APrintf does. h becomes cy + 1, so that after prints in
  // rising rows the next Clear blanks exactly the rows they used. A
  // character goes to the column of its byte offset, so one of k bytes is
  // followed by k - 1 cells that are not touched; cells outside the grid
  // are dropped, nothing wraps.
  void Print(Attribute fg, int cx, int cy, std::string_view text);

  int x;
  int y;
  int w;
  int h;
  Attribute fgColor;
  Attribute bgColor;

 private:
  Screen& screen_;
};

}  // namespace orvex::client::views::term
