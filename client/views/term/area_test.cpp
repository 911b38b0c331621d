/*
 * Draws through area onto an in-memory grid and reads back the cells, flushed or not. The fixture
 * first fills the grid with a magenta x on blue, so a cell that was left alone differs from one
 * that was blanked or printed in default colours. The last test pins the UTF-8 decoder, because
 * Print advances its column by the size the decoder returns.
 */
#include "client/views/term/area.h"

#include <gtest/gtest.h>

#include <string>

#include "client/views/term/grid.h"
#include "lib/text/utf8.h"

namespace orvex::client::views::term {
namespace {

struct Fixture {
  Fixture(int w = 20, int h = 6) : grid(w, h) {
    // Has to precede the fill: the grid ignores SetCell until it is started.
    EXPECT_FALSE(grid.Start());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) grid.SetCell(x, y, U'x', kMagenta, kBlue);
    }
  }
  std::string row(int y) {
    std::string s;
    for (int x = 0; x < grid.Width(); ++x) text::AppendRune(s, grid.BackAt(x, y).ch);
    return s;
  }
  GridScreen grid;
};

TEST(Area, PrintsFromTheOriginInTheGivenForegroundOnDefault) {
  Fixture f;
  area a(f.grid, 2, 1, 10, 4, kWhite, kDefault);
  // The origin (2, 1) plus (1, 2) gives column 3 of row 3. The four characters of n=42 end in
  // column 6, so column 7 keeps its x.
  a.APrintf(kGreen | kBold, 1, 2, "%s=%d", "n", 42);
  EXPECT_EQ(f.row(3), "xxxn=42xxxxxxxxxxxxx");
  EXPECT_EQ(f.grid.BackAt(3, 3), (Cell{U'n', kGreen | kBold, kDefault}));
  EXPECT_EQ(f.grid.BackAt(7, 3).ch, U'x');
  a.Printf(0, 0, "w");
  EXPECT_EQ(f.grid.BackAt(2, 1), (Cell{U'w', kWhite, kDefault}));
}

TEST(Area, ColumnsFollowByteOffsets) {
  Fixture f;
  area a(f.grid, 0, 0, 20, 6, kWhite, kDefault);
  // a (1 byte), é (2), € (3), 😀 (4), z: each leaves its extra bytes' cells
  // as they were.
  a.Printf(0, 0, "aé€😀z");
  EXPECT_EQ(f.row(0), "aéx€xx😀xxxz" + std::string(9, 'x'));
  // An invalid byte is one replacement character, one column.
  a.Printf(0, 1, "a\xff" "b\xe2\x82" "c");
  // The cut-off pair e2 82 fails once per byte and takes columns 3 and 4, so c lands in column 5
  // and 14 cells remain.
  EXPECT_EQ(f.row(1), "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd" "c" + std::string(14, 'x'));
}

TEST(Area, CellsOutsideTheGridAreDropped) {
  Fixture f(10, 3);
  area a(f.grid, 0, 0, 10, 3, kWhite, kDefault);
  a.Printf(-3, 0, "abcdef");  // columns -3 to 2
  EXPECT_EQ(f.row(0), "defxxxxxxx");
  // Spans columns 7 to 12, of which 10 and up lie outside the grid.
  a.Printf(7, 1, "123456");
  EXPECT_EQ(f.row(1), "xxxxxxx123");
  a.Printf(0, 3, "below");
  a.Printf(0, -1, "above");
  EXPECT_EQ(a.h, 0);  // set by the last print, even off the grid
  EXPECT_EQ(f.row(2), "xxxxxxxxxx");
}

TEST(Area, ClearCoversTheRowsOfTheLastDrawing) {
  Fixture f;
  area a(f.grid, 1, 1, 5, 18, kWhite, kDefault);
  a.Printf(0, 0, "one");
  a.Printf(0, 2, "three");
  // The last print was in row 2, so the constructed height of 18 has given way to 3. Clear then
  // covers grid rows 1 to 3, including the middle one that was never printed.
  EXPECT_EQ(a.h, 3);
  a.Clear();
  for (int y = 1; y <= 3; ++y) EXPECT_EQ(f.row(y), "x     xxxxxxxxxxxxxx") << y;
  EXPECT_EQ(f.row(4), std::string(20, 'x'));
  EXPECT_EQ(f.row(0), std::string(20, 'x'));
  EXPECT_EQ(f.grid.BackAt(1, 1), (Cell{U' ', kWhite, kDefault}));

  // Without a print the constructed height still applies, and the blank takes the area's own two
  // colours.
  area b(f.grid, 0, 0, 2, 1, kRed, kYellow);
  b.Clear();
  EXPECT_EQ(f.grid.BackAt(0, 0), (Cell{U' ', kRed, kYellow}));
}

TEST(Utf8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t ch;
    std::size_t size;
    bool valid;
  };
  // Each rejected sequence reports size 1 however long it is, so a caller steps one byte and tries
  // again there instead of skipping text that may be valid.
  for (const Case& c : {
           Case{"A", U'A', 1, true},
           Case{"\xc3\xa9", U'é', 2, true},
           Case{"\xe2\x82\xac", U'€', 3, true},
           Case{"\xf0\x9f\x98\x80", U'😀', 4, true},
           Case{"\xc0\x80", text::kRuneError, 1, false},          // overlong
           Case{"\xe0\x80\x80", text::kRuneError, 1, false},      // overlong
           Case{"\xed\xa0\x80", text::kRuneError, 1, false},      // surrogate
           Case{"\xf4\x90\x80\x80", text::kRuneError, 1, false},  // beyond U+10FFFF
           Case{"\xe2\x82", text::kRuneError, 1, false},          // cut short
           Case{"\x80", text::kRuneError, 1, false},
       }) {
    text::Rune r = text::DecodeRune(c.in);
    EXPECT_EQ(r.ch, c.ch) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
    EXPECT_EQ(r.valid, c.valid) << c.in;
  }
}

}  // namespace
}  // namespace orvex::client::views::term
