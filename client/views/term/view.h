#pragma once

// The terminal dashboard: a banner, the tunnel status, the version, one
// line per tunnel, the web inspector's address and the number of proxied
// connections. It redraws on every state the controller publishes and on
// every resize of the terminal, and turns Ctrl+C into the controller's
// quit. The request lists (HttpView) share its terminal and its flushes.
//
// Three kinds of task write the cell grid: the drawing task, which also
// does every flush, and each request list. They all run on the loop and
// none waits in the middle of its writes, so their writes never interleave
// and the grid needs no lock. The input task only reads events.

#include <concepts>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/mvc/mvc.h"
#include "client/views/term/area.h"
#include "client/views/term/screen.h"
#include "lib/chan/chan.h"
#include "log/logger.h"
#include "proto/txn.h"
#include "util/broadcast.h"

namespace orvex::client::views::term {

class HttpView;

// A protocol handler's transaction hub.
using TxnHub = util::Broadcast<proto::TxnPublication>;

// The dashboard rectangle's height at start; the request lists begin one
// row below it.
inline constexpr int kDashboardHeight = 18;

// The row where the request lists begin with this many tunnels listed: one
// below the dashboard's rectangle, or, when the tunnel rows push the
// dashboard's last row (Total Connections, 9 + tunnels) that far, one blank
// row below that row, so that no row is written over another.
int ListTop(int tunnels);

class TermView final : public mvc::View, public log::PrefixLogger, public std::enable_shared_from_this<TermView> {
 public:
  // Use NewTermView, which starts the view's tasks.
  TermView(mvc::Controller& ctl, boost::asio::any_io_executor ex, std::shared_ptr<Screen> screen,
           chan::Chan<mvc::StatePtr> updates);

  // Returns once the drawing task has ended and the terminal is restored.
  // Safe to call more than once, also at the same time.
  boost::asio::awaitable<void> Shutdown() override;
  // Returns when the drawing task has taken the request, which it answers
  // with a flush of the terminal. Returns at once after the drawing task
  // has ended.
  boost::asio::awaitable<void> Flush();

  // The request list of one HTTP protocol handler, just below the
  // dashboard. The handler's hub must outlive the list (handlers live as
  // long as the process).
  std::shared_ptr<HttpView> NewHttpView(TxnHub& txns);
  // The same for a handler that carries its hub as Txns.
  template <typename HttpHandler>
    requires requires(HttpHandler& h) {
      { h.Txns } -> std::convertible_to<TxnHub&>;
    }
  std::shared_ptr<HttpView> NewHttpView(HttpHandler& handler) {
    return NewHttpView(static_cast<TxnHub&>(handler.Txns));
  }

  // The dashboard's area.
  const term::area& Area() const { return area_; }
  Screen& GetScreen() { return *screen_; }
  mvc::Controller& GetController() { return ctl_; }

 private:
  friend boost::asio::awaitable<std::shared_ptr<TermView>> NewTermView(mvc::Controller&, boost::asio::any_io_executor,
                                                                      std::shared_ptr<Screen>);

  static boost::asio::awaitable<void> run(std::shared_ptr<TermView> self);
  static boost::asio::awaitable<void> input(std::shared_ptr<TermView> self);
  boost::asio::awaitable<void> draw();
  boost::asio::awaitable<void> leave(chan::Chan<int> redrawListener);

  // Moves the request lists to the row for this many tunnels: each blanks
  // its old rows before the dashboard draws. Whether they moved.
  bool moveLists(int tunnels);

  mvc::Controller& ctl_;
  boost::asio::any_io_executor ex_;
  std::vector<std::weak_ptr<HttpView>> lists_;
  int listTop_ = kDashboardHeight + 1;
  chan::Chan<mvc::StatePtr> updates_;
  chan::Chan<int> flush_;
  chan::Chan<int> shutdown_;
  util::Broadcast<int> redraw_;
  std::shared_ptr<Screen> screen_;
  term::area area_;
};

// The dashboard on the process's terminal. Starting the terminal may fail
// (there is none under an init system or CI): the dashboard then draws
// nothing, receives no key and still shuts down. Registers on the
// controller's Updates, then starts the drawing and input tasks through
// the controller's Go. ctl must outlive the view.
boost::asio::awaitable<std::shared_ptr<TermView>> NewTermView(mvc::Controller& ctl, boost::asio::any_io_executor ex);
// The same on a given screen.
boost::asio::awaitable<std::shared_ptr<TermView>> NewTermView(mvc::Controller& ctl, boost::asio::any_io_executor ex,
                                                             std::shared_ptr<Screen> screen);

// The status line's text and colour for a connection status.
std::string_view StatusText(mvc::ConnStatus status);
Attribute StatusColor(mvc::ConnStatus status);

}  // namespace orvex::client::views::term
