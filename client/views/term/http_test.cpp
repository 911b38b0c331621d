/*
 * Tests the path helpers alone, then the whole list on a simulated dashboard of 100 by 40 cells
 * that runs until its tasks wait. Without many tunnels the list starts in row 19: the title, the
 * rule and a blank come first, so the newest request is in row 22 and its status begins at column
 * 40. A test publishes a request, fills in the response on the same object and publishes it again,
 * as the list expects.
 */
#include "client/views/term/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/views/term/fixture_test.h"

namespace orvex::client::views::term {
namespace {

using testing::Dashboard;
using testing::RowColoured;
namespace http = boost::beast::http;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TruncatePath, Cases) {
  struct Case {
    std::string name, in, want;
  };
  const std::string a25 = repeat("a", 25);
  // Lengths sit on both sides of the two limits. In the last case 23 letters and one three-byte
  // character make 24 characters but 26 bytes, so the byte limit alone drops the final character.
  for (const Case& c : {
           Case{"empty", "", ""},
           Case{"25 ASCII whole", a25, a25},
           Case{"26 ASCII lose the last", a25 + "b", a25},
           Case{"25 three-byte characters keep 8", repeat("€", 25), repeat("€", 8)},
           Case{"30 two-byte characters keep 12", repeat("é", 30), repeat("é", 12)},
           Case{"26 invalid bytes are 8 replacement characters", repeat("\xff", 26), repeat("\xef\xbf\xbd", 8)},
           Case{"short text with an invalid byte stays", "/ab\xff" "cd", "/ab\xff" "cd"},
           Case{"cut stops before an invalid byte", "/" + repeat("a", 19) + "\xff" + "€€", "/" + repeat("a", 19)},
           Case{"a character is never split", repeat("a", 23) + "€", repeat("a", 23)},
       }) {
    EXPECT_EQ(truncatePath(c.in), c.want) << c.name;
    EXPECT_LE(truncatePath(c.in).size(), kPathBytes) << c.name;
  }
}

TEST(RequestPath, DecodedWithoutQuery) {
  struct Case {
    std::string target, want;
  };
  for (const Case& c : {Case{"/a?b=1", "/a"}, Case{"/a%20b/%E2%82%AC", "/a b/€"}, Case{"/", "/"},
                        Case{"http://h:8080/x/y?q=1", "/x/y"}, Case{"http://h:8080", ""}, Case{"*", "*"},
                        Case{"h:443", ""}, Case{"/a%20b|c", "/a b|c"}, Case{"/x%20y^z?q=1", "/x y^z"},
                        Case{"/v1/{id}/caf%C3%A9", "/v1/{id}/caf\xc3\xa9"}, Case{"/w\\x%20y", "/w\\x y"},
                        Case{"/bad%zz|x?q", "/bad%zz|x"}}) {
    EXPECT_EQ(RequestPath(c.target), c.want) << c.target;
  }
}

// Leaves Resp unset, which is what makes the list add the transaction when it is published.
proto::HttpTxnPtr request(std::string method, std::string target) {
  auto txn = std::make_shared<proto::HttpTxn>();
  txn->Req.method_string(method);
  txn->Req.target(target);
  return txn;
}

// Changes the object that the list already holds by pointer, so the next render shows the status.
// The screen stays as it was until something triggers that render.
void respond(proto::HttpTxn& txn, int code, std::string reason) {
  proto::HttpResponse resp;
  resp.result(static_cast<unsigned>(code));
  resp.reason(reason);
  txn.Resp = std::move(resp);
}

// The base is built first, so the view and the loop exist by the time the list is created.
struct List : Dashboard {
  List() {
    list = view->NewHttpView(txns);
    // Runs the list's task up to its wait for a transaction, so the listener is registered before
    // a test publishes anything.
    Settle();
  }
  // Hides the base's Publish, which sends the tunnel state; tests that want that one name
  // Dashboard explicitly.
  void Publish(proto::HttpTxnPtr txn) {
    Do([this, txn]() -> boost::asio::awaitable<void> { co_await txns.In().Send(txn); });
  }
  TxnHub txns{ctx.get_executor()};
  std::shared_ptr<HttpView> list;
};

TEST(HttpView, EmptyUntilTheFirstTransaction) {
  List l;
  for (int y = 18; y < 40; ++y) EXPECT_EQ(l.grid->Text(y), "") << y;
  // The origin is already set although nothing has been drawn there.
  EXPECT_EQ(l.list->Area().y, 19);
  EXPECT_EQ(l.list->Area().w, 70);
}

TEST(HttpView, RequestThenItsStatusOnTheSameRow) {
  List l;
  auto txn = request("GET", "/index.html?x=1");
  l.Publish(txn);
  EXPECT_EQ(l.grid->Text(19), "HTTP Requests");
  EXPECT_EQ(l.grid->Text(20), "-------------");
  EXPECT_EQ(l.grid->Text(21), "");
  EXPECT_EQ(l.grid->Text(22), "GET /index.html");
  EXPECT_TRUE(RowColoured(*l.grid, 22, 0, 15, kWhite));

  respond(*txn, 404, "Not Found");
  l.Publish(txn);
  // The method and path take 15 columns, and 25 blanks lead up to column 40.
  EXPECT_EQ(l.grid->Text(22), "GET /index.html" + std::string(25, ' ') + "404 Not Found");
  EXPECT_TRUE(RowColoured(*l.grid, 22, 40, 13, kYellow));
  EXPECT_EQ(l.grid->Text(23), "");
  // The second publication carries a response, so it redraws without adding an entry.
  EXPECT_EQ(l.list->HttpRequests.Len(), 1u);
}

// The list moves below the tunnel rows when they would reach it, and back
// when they shrink; no row is ever written over another.
TEST(HttpView, MovesBelowManyTunnelsAndBack) {
  // With n tunnels, Total Connections is in row 9 + n, as rows 12 and 21 below show. Ten tunnels
  // put it in row 19, where the list would start, so the list goes two rows below it, to 21;
  // twelve move it to 23.
  EXPECT_EQ(ListTop(0), 19);
  EXPECT_EQ(ListTop(9), 19);  // Total Connections on row 18: the list still fits
  EXPECT_EQ(ListTop(10), 21);
  EXPECT_EQ(ListTop(12), 23);

  List l;
  for (int i = 0; i < 12; ++i) {
    l.state->tunnels.push_back({"http://t" + std::to_string(i) + ".localhost", nullptr, "127.0.0.1:80"});
  }
  // Moved before its first transaction, the list still shows nothing.
  l.Dashboard::Publish();
  // Twelve tunnels end with Total Connections in row 21, so 22 is the first row that must be
  // empty.
  for (int y = 22; y < 40; ++y) EXPECT_EQ(l.grid->Text(y), "") << "row " << y;
  l.state->tunnels.resize(3);
  l.Dashboard::Publish();
  // Three tunnels end in row 12, and the rows that the longer drawing used must be blank again.
  for (int y = 13; y < 40; ++y) EXPECT_EQ(l.grid->Text(y), "") << "row " << y;
  l.state->tunnels.clear();
  for (int i = 0; i < 12; ++i) {
    l.state->tunnels.push_back({"http://t" + std::to_string(i) + ".localhost", nullptr, "127.0.0.1:80"});
  }
  l.Dashboard::Publish();
  l.Publish(request("GET", "/a"));
  // Comparing the whole screen also catches leftovers in rows that no single check would name.
  std::vector<std::string> want(40, "");
  // Copied from the screen because the top row is not under test here.
  want[0] = l.grid->Text(0);
  want[2] = "Tunnel Status           Connecting...";
  want[4] = "Version                 2.3.4";
  for (int i = 0; i < 12; ++i) {
    want[6 + i] = "Forwarding              http://t" + std::to_string(i) + ".localhost -> 127.0.0.1:80";
  }
  want[19] = "Web Interface           http://127.0.0.1:4040";
  want[21] = "Total Connections       0";
  want[23] = "HTTP Requests";
  want[24] = "-------------";
  want[26] = "GET /a";
  for (int y = 0; y < 40; ++y) EXPECT_EQ(l.grid->Text(y), want[y]) << "row " << y;
  // New requests go to the moved list.
  l.Publish(request("GET", "/b"));
  EXPECT_EQ(l.grid->Text(26), "GET /b");
  EXPECT_EQ(l.grid->Text(27), "GET /a");

  l.state->tunnels.resize(3);
  l.Dashboard::Publish();
  EXPECT_EQ(l.grid->Text(12), "Total Connections       0");
  EXPECT_EQ(l.grid->Text(19), "HTTP Requests");
  EXPECT_EQ(l.grid->Text(22), "GET /b");
  EXPECT_EQ(l.grid->Text(23), "GET /a");
  // Rows 24 to 27 held the moved list's rule, blank and two requests, while 13, 14, 17 and 18 held
  // tunnel lines or the blank below them.
  for (int y : {13, 14, 17, 18, 21, 24, 25, 26, 27}) EXPECT_EQ(l.grid->Text(y), "") << "row " << y;
}

TEST(HttpView, StatusColours) {
  struct Case {
    int code;
    std::string reason;
    Attribute colour;
  };
  for (const Case& c : {Case{200, "OK", kWhite}, Case{101, "Switching Protocols", kWhite},
                        Case{301, "Moved Permanently", kCyan}, Case{404, "Not Found", kYellow},
                        Case{502, "Bad Gateway", kRed}}) {
    // A fresh list for each case keeps the request in row 22.
    List l;
    auto txn = request("GET", "/");
    l.Publish(txn);
    respond(*txn, c.code, c.reason);
    l.Publish(txn);
    std::string status = std::to_string(c.code) + " " + c.reason;
    // The five characters of the method and path need 35 blanks to reach column 40.
    EXPECT_EQ(l.grid->Text(22), "GET /" + std::string(35, ' ') + status);
    EXPECT_TRUE(RowColoured(*l.grid, 22, 40, static_cast<int>(status.size()), c.colour)) << c.code;
  }
}

TEST(HttpView, NewestFirstAndAtMostNine) {
  List l;
  std::vector<proto::HttpTxnPtr> txns;
  // Ten requests go into a ring that keeps nine, so /r0 drops out.
  for (int i = 0; i < 10; ++i) {
    txns.push_back(request(i % 2 ? "POST" : "GET", "/r" + std::to_string(i)));
    l.Publish(txns.back());
  }
  for (int i = 0; i < 9; ++i) {
    // Row 22 shows /r9 and row 30 shows /r1, which leaves row 31 blank.
    int n = 9 - i;
    EXPECT_EQ(l.grid->Text(22 + i), std::string(n % 2 ? "POST" : "GET") + " /r" + std::to_string(n)) << i;
  }
  EXPECT_EQ(l.grid->Text(31), "");
  EXPECT_EQ(l.list->HttpRequests.Len(), 9u);

  // The answer to a request that left the list changes nothing.
  std::vector<std::string> before;
  for (int y = 19; y < 34; ++y) before.push_back(l.grid->Text(y));
  // The test's own pointer keeps the dropped transaction alive. With its response set it is not
  // added again, and the render draws from the ring, where it no longer is.
  respond(*txns[0], 200, "OK");
  l.Publish(txns[0]);
  for (int y = 19; y < 34; ++y) EXPECT_EQ(l.grid->Text(y), before[static_cast<std::size_t>(y - 19)]);
}

TEST(HttpView, PathsOnScreen) {
  List l;
  l.Publish(request("GET", "http://h:8080"));  // no path: the method and one blank
  l.Publish(request("GET", "/" + repeat("€", 25)));
  l.Publish(request("GET", "/" + repeat("b", 30)));
  // Rows run opposite to the order of publishing, so the last path comes first. It is cut to the
  // slash and 24 letters, 25 bytes in all.
  EXPECT_EQ(l.grid->Text(22), "GET /" + repeat("b", 24));
  // 8 three-byte characters after the slash: 25 bytes; each leaves two cells.
  std::string euros = "GET /";
  for (int i = 0; i < 8; ++i) euros += "€  ";
  // Text trims blanks at the end of a row, so the two after the last character are taken off here
  // too.
  EXPECT_EQ(l.grid->Text(23), euros.substr(0, euros.size() - 2));
  EXPECT_EQ(l.grid->Text(24), "GET");
  EXPECT_EQ(l.grid->At(3, 24), (Cell{U' ', kWhite, kDefault}));
}

TEST(HttpView, StatusOverwritesALongMethodAndPath) {
  List l;
  // The method and a blank fill columns 0 to 16 and the slash column 17, so the 24 letters run to
  // column 41. The status at column 40 replaces the last two and leaves 22.
  auto txn = request("PROPFINDEXTENDED", "/" + repeat("p", 24));
  l.Publish(txn);
  EXPECT_EQ(l.grid->Text(22), "PROPFINDEXTENDED /" + repeat("p", 24));
  respond(*txn, 500, "Internal Server Error");
  l.Publish(txn);
  EXPECT_EQ(l.grid->Text(22), "PROPFINDEXTENDED /" + repeat("p", 22) + "500 Internal Server Error");
}

TEST(HttpView, ClearsTheRowsOfTheLastRender) {
  List l;
  // With one request the list covers rows 19 to 22, and those are what the next render blanks
  // before it draws down to row 23.
  l.Publish(request("GET", "/one"));
  // Something else drew below the list's last row; the next render leaves
  // it, and blanks only what the list itself used.
  l.grid->SetCell(0, 25, U'z', kWhite, kDefault);
  l.Publish(request("GET", "/two"));
  EXPECT_EQ(l.grid->Text(22), "GET /two");
  EXPECT_EQ(l.grid->Text(23), "GET /one");
  EXPECT_EQ(l.grid->Text(25), "z");
}

TEST(HttpView, RendersFlushThroughTheDashboardAndShutdownReturns) {
  List l;
  int flushes = l.grid->Flushes();
  l.Publish(request("GET", "/"));
  // A render flushes once, however many prints it makes.
  EXPECT_EQ(l.grid->Flushes(), flushes + 1);
  l.Do([&]() -> boost::asio::awaitable<void> { co_await l.list->Shutdown(); });
  // After the dashboard has gone, the list still takes transactions.
  l.Do([&]() -> boost::asio::awaitable<void> { co_await l.view->Shutdown(); });
  l.Publish(request("GET", "/after"));
  EXPECT_EQ(l.list->HttpRequests.Len(), 2u);
  // The controller records exceptions that escape tasks started through Go, and the list's Run is
  // one of them. An empty record shows that it got through rendering after the dashboard's
  // shutdown.
  EXPECT_TRUE(l.ctl.crashes.empty());
}

}  // namespace
}  // namespace orvex::client::views::term
