#pragma once

// The request list: the lower part of the dashboard, the newest HTTP
// requests of one protocol handler first, each with its method, a
// shortened path and, once the response is in, its status in the colour
// of its class.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/mvc/mvc.h"
#include "client/views/term/area.h"
#include "client/views/term/view.h"
#include "lib/chan/chan.h"
#include "log/logger.h"
#include "proto/txn.h"
#include "util/ring.h"

namespace orvex::client::views::term {

// A ring of this capacity keeps one item fewer: at most 9 requests are
// listed.
inline constexpr std::size_t kListedRequestsRing = 10;
// The list's rectangle, and where in a row the status goes.
inline constexpr int kHttpViewWidth = 70;
inline constexpr int kHttpViewHeight = 15;
inline constexpr int kStatusColumn = 40;
// Paths are cut to this many bytes (never inside a character).
inline constexpr std::size_t kPathBytes = 25;

class HttpView final : public mvc::View, public log::PrefixLogger, public std::enable_shared_from_this<HttpView> {
 public:
  // Use newTermHttpView, which starts Run.
  HttpView(std::shared_ptr<TermView> termView, TxnHub& txns, int x, int y);

  // Listens on the handler's hub and renders after every transaction;
  // never returns.
  boost::asio::awaitable<void> Run();
  // Redraws the rectangle from HttpRequests and asks the dashboard to
  // flush.
  boost::asio::awaitable<void> Render();
  // Writes the rectangle's cells from HttpRequests, without a flush; once
  // Render has run (the list shows nothing before its first transaction).
  void Paint();
  // Blanks the rows the list used and moves its origin to row y; the next
  // Paint draws there.
  void MoveTo(int y);
  // The list keeps running until the process ends.
  boost::asio::awaitable<void> Shutdown() override;

  const term::area& Area() const { return area_; }

  // The listed transactions, newest first; each enters at its first
  // publication (no response yet).
  util::Ring<proto::HttpTxnPtr> HttpRequests{kListedRequestsRing};

 private:
  term::area area_;
  TxnHub& txns_;
  chan::Chan<int> shutdown_;
  std::shared_ptr<TermView> termView_;
  bool rendered_ = false;
};

// The list for the dashboard's terminal with its origin at column x and
// row y + 1; its task starts through ctl's Go.
std::shared_ptr<HttpView> newTermHttpView(mvc::Controller& ctl, std::shared_ptr<TermView> termView, TxnHub& txns,
                                          int x, int y);

// The path as the list shows it: at most 25 characters, and of those the
// longest start that fits in 25 bytes (an invalid byte counts as one
// character, and the copy stops before one that is left in the text).
std::string truncatePath(std::string_view p);

// The decoded path of a request target, without the query: "" for an
// authority or opaque form, "*" for "*".
std::string RequestPath(std::string_view target);

// The colour of a status text by its first character: 3 cyan, 4 yellow,
// 5 red, anything else white.
Attribute StatusTextColor(std::string_view status);

}  // namespace orvex::client::views::term
