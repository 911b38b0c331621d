/*
 * Runs the dashboard on a character grid and compares rows, colours, flush counts and controller
 * calls with expectations written out by hand. A test builds a Dashboard, changes its state, its
 * controller or the grid, and then lets the view's tasks catch up through Publish, Settle or Do
 * before it looks at the result; without that step it would see the grid as it was before the
 * change.
 */
#include "client/views/term/view.h"

#include <gtest/gtest.h>

#include <string>

#include "client/views/term/fixture_test.h"

namespace orvex::client::views::term {
namespace {

using testing::Dashboard;
using testing::RowColoured;

// Written out by hand: the label columns are 24 wide.
const std::string kBanner = "Powered By VELMOR       Please visit https://velmor.example.net/";
// Sixteen cells wide and set against the right edge: on 100 columns it starts at 84, which leaves
// 20 blanks after the 64-cell banner.
const std::string kHint = "(Ctrl+C to Quit)";

// Text gives a row without its trailing blanks, so an empty row compares as "". Line, by contrast,
// has an entry for each column, which the resize tests measure.
std::vector<std::string> rows(const GridScreen& g, int n) {
  std::vector<std::string> out;
  for (int y = 0; y < n; ++y) out.push_back(g.Text(y));
  return out;
}

TEST(TermView, NoTunnels) {
  Dashboard d;
  EXPECT_EQ(rows(*d.grid, 12), (std::vector<std::string>{
                                   kBanner + std::string(20, ' ') + kHint,
                                   "",
                                   "Tunnel Status           Connecting...",
                                   "",
                                   "Version                 2.3.4",
                                   "",
                                   "",
                                   "Web Interface           http://127.0.0.1:4040",
                                   "",
                                   "Total Connections       0",
                                   "",
                                   "",
                               }));
  // The banner in bold cyan, the quit hint and the plain rows in white.
  EXPECT_TRUE(RowColoured(*d.grid, 0, 0, 64, kBold | kCyan));
  EXPECT_TRUE(RowColoured(*d.grid, 0, 84, 16, kWhite));
  EXPECT_TRUE(RowColoured(*d.grid, 4, 0, 29, kWhite));
  EXPECT_TRUE(RowColoured(*d.grid, 7, 0, 45, kWhite));
  EXPECT_TRUE(RowColoured(*d.grid, 9, 0, 25, kWhite));
}

// The rows below the tunnel list move down by one for each tunnel: with three, the address goes
// from row 7 to 10 and the count from 9 to 12. Going back to none must clear what the longer
// layout left behind.
TEST(TermView, ThreeTunnelsThenNoneBlanksTheRowsUsed) {
  Dashboard d;
  d.state->tunnels = {{"http://a.localhost:8080", nullptr, "127.0.0.1:3000"},
                      {"https://b.localhost:8443", nullptr, "127.0.0.1:3001"},
                      {"tcp://127.0.0.1:40001", nullptr, "127.0.0.1:22"}};
  d.state->connMeter.Mark(3);
  d.Publish();
  EXPECT_EQ(rows(*d.grid, 14), (std::vector<std::string>{
                                   kBanner + std::string(20, ' ') + kHint,
                                   "",
                                   "Tunnel Status           Connecting...",
                                   "",
                                   "Version                 2.3.4",
                                   "",
                                   "Forwarding              http://a.localhost:8080 -> 127.0.0.1:3000",
                                   "Forwarding              https://b.localhost:8443 -> 127.0.0.1:3001",
                                   "Forwarding              tcp://127.0.0.1:40001 -> 127.0.0.1:22",
                                   "",
                                   "Web Interface           http://127.0.0.1:4040",
                                   "",
                                   "Total Connections       3",
                                   "",
                               }));
  EXPECT_TRUE(RowColoured(*d.grid, 8, 0, 60, kWhite));

  d.state->tunnels.clear();
  d.Publish();
  EXPECT_EQ(d.grid->Text(7), "Web Interface           http://127.0.0.1:4040");
  EXPECT_EQ(d.grid->Text(9), "Total Connections       3");
  // Rows 6 and 8 held forwarding lines, 10 the address and 12 the count. Rows 7 and 9 need no such
  // check, as the shorter layout writes them again.
  for (int y : {6, 8, 10, 12}) EXPECT_EQ(d.grid->Text(y), "") << "row " << y;
}

TEST(TermView, StatusTextsAndColours) {
  struct Case {
    mvc::ConnStatus status;
    std::string row;
    Attribute colour;
  };
  for (const Case& c : {Case{mvc::ConnStatus::Connecting, "Tunnel Status           Connecting...", kCyan},
                        Case{mvc::ConnStatus::Reconnecting, "Tunnel Status           Reconnecting...", kRed},
                        Case{mvc::ConnStatus::Online, "Tunnel Status           Online", kGreen},
                        Case{static_cast<mvc::ConnStatus>(7), "Tunnel Status           Unknown", kWhite}}) {
    Dashboard d;
    d.state->status = c.status;
    d.Publish();
    EXPECT_EQ(d.grid->Text(2), c.row);
    // The label and its padding share the status colour.
    EXPECT_TRUE(RowColoured(*d.grid, 2, 0, static_cast<int>(c.row.size()), c.colour)) << c.row;
  }
}

TEST(TermView, VersionRow) {
  struct Case {
    std::string server;
    std::string row;
  };
  // The note depends on the two versions being different, not on the server's being newer: an
  // empty server version brings it up too.
  for (const Case& c : {Case{"2.3.4", "Version                 2.3.4"},
                        Case{"2.4.0", "Version                 2.3.4 (New Version 2.4.0)"},
                        Case{"", "Version                 2.3.4 (New Version )"}}) {
    Dashboard d;
    d.state->serverVersion = c.server;
    d.Publish();
    EXPECT_EQ(d.grid->Text(4), c.row);
  }
}

TEST(TermView, WebInterfaceRow) {
  struct Case {
    std::string addr;
    std::string row;
  };
  for (const Case& c : {Case{"disabled", "Web Interface           Disabled"},
                        Case{"127.0.0.1:4040", "Web Interface           http://127.0.0.1:4040"},
                        Case{"", "Web Interface           http://"},
                        Case{"Disabled", "Web Interface           http://Disabled"}}) {
    Dashboard d;
    d.ctl.inspectAddr = c.addr;
    d.Publish();
    EXPECT_EQ(d.grid->Text(7), c.row);
  }
}

TEST(TermView, MultiByteCharactersLeaveCellsUntouched) {
  Dashboard d;
  // é is two bytes, € three: the text after them moves right by 1 and 2.
  d.state->tunnels = {{"http://é€.localhost", nullptr, "127.0.0.1:80"}};
  d.Publish();
  // The column advances by bytes, not characters: é starts at 24 + 7 = 31 and takes two, so €
  // lands on 33, and its three bytes put the dot on 36. The cells skipped in between stay blank.
  EXPECT_EQ(d.grid->Text(6), "Forwarding              http://é €  .localhost -> 127.0.0.1:80");
  EXPECT_EQ(d.grid->At(31, 6).ch, U'é');
  EXPECT_EQ(d.grid->At(33, 6).ch, U'€');
  EXPECT_EQ(d.grid->At(36, 6).ch, U'.');
}

TEST(TermView, NarrowTerminalBannerWinsAndResizeKeepsHintColumn) {
  Dashboard d(60, 20);
  d.state->tunnels = {{"http://a-rather-long-name.localhost:8080", nullptr, "127.0.0.1:3000"}};
  d.Publish();
  // The hint (columns 44 to 59) is overwritten by the 64-cell banner, cut
  // at the edge, like the forwarding line.
  EXPECT_EQ(d.grid->Text(0), kBanner.substr(0, 60));
  EXPECT_EQ(d.grid->Text(6), "Forwarding              http://a-rather-long-name.localhost:");

  int flushes = d.grid->Flushes();
  d.grid->Resize(100, 40);
  d.Settle();
  EXPECT_GT(d.grid->Flushes(), flushes);
  EXPECT_EQ(d.grid->Line(0).size(), 100u);
  // Drawn at the new size, with the hint still at column 44: under the
  // banner, so it is nowhere to be seen.
  EXPECT_EQ(d.grid->Text(0), kBanner);
  EXPECT_EQ(d.grid->Text(6), "Forwarding              http://a-rather-long-name.localhost:8080 -> 127.0.0.1:3000");
  // The area keeps the width it was created with, although the grid now has 100 columns. The
  // hint's column follows from it: 60 - 16 = 44.
  EXPECT_EQ(d.view->Area().w, 60);
}

TEST(TermView, ShrinkingTerminalDropsWhatFallsOutside) {
  Dashboard d(100, 40);
  d.grid->Resize(30, 5);
  d.Settle();
  EXPECT_EQ(d.grid->Line(0).size(), 30u);
  // Five rows are left, 0 to 4, so the sixth one asked for lies outside the grid and reads as
  // empty. Row 2 keeps its 24 label cells and six letters.
  EXPECT_EQ(rows(*d.grid, 6), (std::vector<std::string>{kBanner.substr(0, 30), "", "Tunnel Status           Connec",
                                                        "", "Version                 2.3.4", ""}));
}

TEST(TermView, CtrlCQuitsWhateverTheModifiersOtherKeysDoNothing) {
  Dashboard d;
  // The arguments are key code, modifiers and character. Ctrl+C arrives as a key code of its own,
  // so Alt with c must not match.
  d.grid->PushKey(0, 0, U'q');
  d.grid->PushKey(0x1B);  // Escape
  d.grid->PushKey(0, kModAlt, U'c');
  d.Settle();
  EXPECT_TRUE(d.ctl.quits.empty());

  d.grid->PushKey(kKeyCtrlC);
  d.Settle();
  EXPECT_EQ(d.ctl.quits, std::vector<std::string>{""});
  d.grid->PushKey(kKeyCtrlC, kModAlt);
  d.Settle();
  EXPECT_EQ(d.ctl.quits, (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(d.ctl.crashes.empty());
}

TEST(TermView, ErrorEventCrashesThroughGo) {
  Dashboard d;
  Event e;
  e.type = Event::Type::Error;
  e.error = "terminal read failed: Input/output error";
  d.grid->PushEvent(e);
  d.Settle();
  EXPECT_EQ(d.ctl.crashes, std::vector<std::string>{"terminal read failed: Input/output error"});
}

TEST(TermView, FlushRequestFlushesWithoutRedrawing) {
  Dashboard d;
  // The count of state calls tells a bare flush from a redraw: one more flush without a further
  // state call means the grid went out as it stood.
  int calls = d.ctl.stateCalls;
  int flushes = d.grid->Flushes();
  d.Do([&]() -> boost::asio::awaitable<void> { co_await d.view->Flush(); });
  d.Settle();
  EXPECT_EQ(d.grid->Flushes(), flushes + 1);
  EXPECT_EQ(d.ctl.stateCalls, calls);
}

TEST(TermView, ShutdownRestoresTheTerminalAndLeavesTheHubs) {
  Dashboard d;
  d.Do([&]() -> boost::asio::awaitable<void> { co_await d.view->Shutdown(); });
  EXPECT_TRUE(d.grid->Closed());
  // A second Shutdown, and Flush, return at once; the update hub no longer
  // waits for the view.
  d.Do([&]() -> boost::asio::awaitable<void> { co_await d.view->Shutdown(); });
  d.Do([&]() -> boost::asio::awaitable<void> { co_await d.view->Flush(); });
  // Before the shutdown both of these led to a redraw. Now no drawing task is left to take them,
  // and they must neither block nor crash.
  d.Publish();
  d.grid->Resize(50, 10);
  d.Settle();
  EXPECT_TRUE(d.ctl.crashes.empty());
}

TEST(TermView, TwoShutdownsAtOnceBothReturnAfterTheClose) {
  Dashboard d;
  bool closedAtReturn[2] = {false, false};
  int returned = 0;
  // The coroutine reaches its captures through the lambda object, so the lambda is a named
  // variable that outlives both tasks. Closed is sampled directly after the wait: a Shutdown that
  // returned too early would leave false here even if the terminal closed later.
  auto shut = [&](int i) -> boost::asio::awaitable<void> {
    co_await d.view->Shutdown();
    closedAtReturn[i] = d.grid->Closed();
    ++returned;
  };
  chan::Spawn(d.ctx, shut(0));
  chan::Spawn(d.ctx, shut(1));
  d.Settle();
  EXPECT_EQ(returned, 2);
  EXPECT_TRUE(closedAtReturn[0]);
  EXPECT_TRUE(closedAtReturn[1]);
}

TEST(TermView, WithoutTerminalDrawsNothingAndShutsDown) {
  Dashboard d(100, 40, /*noTerminal=*/true);
  d.Publish();
  // The key is pushed to show that it goes nowhere: without a terminal the view must not turn it
  // into a quit.
  d.grid->PushKey(kKeyCtrlC);
  d.Settle();
  EXPECT_EQ(d.grid->Flushes(), 0);
  EXPECT_EQ(d.grid->Text(0), "");
  EXPECT_TRUE(d.ctl.quits.empty());
  d.Do([&]() -> boost::asio::awaitable<void> { co_await d.view->Shutdown(); });
  EXPECT_TRUE(d.ctl.crashes.empty());
}

}  // namespace
}  // namespace orvex::client::views::term
