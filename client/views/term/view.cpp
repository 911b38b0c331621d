#include "client/views/term/view.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "client/views/term/http.h"
#include "client/views/term/termbox.h"
#include "lib/chan/spawn.h"
#include "lib/metrics/meter.h"
#include "version/service.h"

namespace orvex::client::views::term {

namespace {

using boost::asio::awaitable;

// The quit hint is this wide, so it ends at the right edge of the terminal
// as it was at start.
constexpr std::string_view kQuitHint = "(Ctrl+C to Quit)";

template <typename T>
awaitable<void> unregThenSignal(const util::Broadcast<T>& hub, chan::Chan<T> listener, chan::Chan<int> left) {
  co_await hub.UnReg(std::move(listener));
  co_await left.Send(1);
}

}  // namespace

std::string_view StatusText(mvc::ConnStatus status) { return mvc::StatusWords(status); }

Attribute StatusColor(mvc::ConnStatus status) {
  switch (status) {
    case mvc::ConnStatus::Connecting:
      return kCyan;
    case mvc::ConnStatus::Reconnecting:
      return kRed;
    case mvc::ConnStatus::Online:
      return kGreen;
  }
  return kWhite;
}

TermView::TermView(mvc::Controller& ctl, boost::asio::any_io_executor ex, std::shared_ptr<Screen> screen,
                   chan::Chan<mvc::StatePtr> updates)
    : ctl_(ctl),
      ex_(ex),
      updates_(std::move(updates)),
      redraw_(ex),
      screen_(std::move(screen)),
      // The width stays the one at start, also after a resize.
      area_(*screen_, 0, 0, screen_->Width(), kDashboardHeight, kWhite, kDefault) {
  AddLogPrefix("view");
  AddLogPrefix("term");
}

awaitable<std::shared_ptr<TermView>> NewTermView(mvc::Controller& ctl, boost::asio::any_io_executor ex) {
  co_return co_await NewTermView(ctl, ex, std::make_shared<TermboxScreen>(ex));
}

awaitable<std::shared_ptr<TermView>> NewTermView(mvc::Controller& ctl, boost::asio::any_io_executor ex,
                                                std::shared_ptr<Screen> screen) {
  // Without a terminal the dashboard simply shows nothing.
  (void)screen->Start();
  chan::Chan<mvc::StatePtr> updates = co_await ctl.Updates().Reg();
  auto view = std::make_shared<TermView>(ctl, ex, std::move(screen), std::move(updates));
  ctl.Go(TermView::run(view));
  ctl.Go(TermView::input(view));
  co_return view;
}

awaitable<void> TermView::Shutdown() {
  auto self = shared_from_this();
  co_await shutdown_.Send(1);
  // Wait for the close. A value taken here is another Shutdown's request;
  // the first request to be taken always went to the drawing task.
  while (co_await shutdown_.Recv()) {
  }
}

awaitable<void> TermView::Flush() { co_await flush_.Send(1); }

std::shared_ptr<HttpView> TermView::NewHttpView(TxnHub& txns) {
  auto list = newTermHttpView(ctl_, shared_from_this(), txns, 0, listTop_ - 1);
  lists_.push_back(list);
  return list;
}

int ListTop(int tunnels) {
  const int lastRow = 9 + tunnels;
  return lastRow >= kDashboardHeight + 1 ? lastRow + 2 : kDashboardHeight + 1;
}

bool TermView::moveLists(int tunnels) {
  const int top = ListTop(tunnels);
  if (top == listTop_) return false;
  listTop_ = top;
  for (const auto& weak : lists_) {
    if (auto list = weak.lock()) list->MoveTo(top);
  }
  return true;
}

awaitable<void> TermView::draw() {
  mvc::StatePtr state = co_await ctl_.State();
  if (!state) co_return;
  area_.Clear();
  area_.Printf(area_.w - static_cast<int>(kQuitHint.size()), 0, "%s", kQuitHint);
  // Written after the hint: on a narrow terminal the banner wins.
  area_.APrintf(kBold | kCyan, 0, 0, "%-24s%s", "Powered By VELMOR", "Please visit " + std::string(version::kSiteUrl));
  mvc::ConnStatus status = state->GetConnStatus();
  area_.APrintf(StatusColor(status), 0, 2, "%-24s%s", "Tunnel Status", StatusText(status));
  std::string client = state->GetClientVersion();
  std::string server = state->GetServerVersion();
  if (client == server) {
    area_.Printf(0, 4, "%-24s%s", "Version", client);
  } else {
    area_.Printf(0, 4, "%-24s%s (New Version %s)", "Version", client, server);
  }
  std::vector<mvc::Tunnel> tunnels = state->GetTunnels();
  int n = static_cast<int>(tunnels.size());
  const bool moved = moveLists(n);
  for (int i = 0; i < n; ++i) {
    area_.Printf(0, 6 + i, "%-24s%s -> %s", "Forwarding", tunnels[static_cast<std::size_t>(i)].PublicUrl,
           tunnels[static_cast<std::size_t>(i)].LocalAddr);
  }
  std::string inspect = ctl_.GetWebInspectAddr();
  area_.Printf(0, 7 + n, "%-24s%s", "Web Interface", inspect == "disabled" ? std::string("Disabled") : "http://" + inspect);
  std::int64_t connections = state->GetConnectionMetrics().first.Count();
  area_.Printf(0, 9 + n, "%-24s%d", "Total Connections", connections);
  if (moved) {
    for (const auto& weak : lists_) {
      if (auto list = weak.lock()) list->Paint();
    }
  }
  screen_->Flush();
}

awaitable<void> TermView::run(std::shared_ptr<TermView> self) {
  chan::Chan<int> redraw = co_await self->redraw_.Reg();
  std::exception_ptr failure;
  try {
    co_await self->draw();
    for (bool quit = false; !quit;) {
      self->Debug("Waiting for update");
      enum class What { Nothing, Flush, Draw, Redraw } what = What::Nothing;
      co_await chan::Select(
          chan::OnRecv(self->flush_, [&](std::optional<int> v) { what = v ? What::Flush : What::Nothing; }),
          chan::OnRecv(self->updates_, [&](std::optional<mvc::StatePtr> v) { what = v ? What::Draw : What::Nothing; }),
          chan::OnRecv(redraw, [&](std::optional<int> v) { what = v ? What::Redraw : What::Nothing; }),
          chan::OnRecv(self->shutdown_, [&](std::optional<int>) { quit = true; }));
      if (what == What::Flush) self->screen_->Flush();
      // The terminal library takes a new size at a flush; flushing first
      // lets the drawing after a resize use all of it, not the old size.
      if (what == What::Redraw) self->screen_->Flush();
      if (what == What::Draw || what == What::Redraw) co_await self->draw();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A request list that renders from now on must not wait for a flush
  // nobody takes: its hub, and through it the capture of traffic, would
  // stall behind it.
  self->flush_.Close();
  co_await self->leave(redraw);
  co_await self->screen_->Close();
  self->shutdown_.Close();
  if (failure) std::rethrow_exception(failure);
}

// Leaves both hubs: the redraw hub and, so that the controller's hub does
// not wait on a listener that is gone, the update hub. Either may be
// handing us a value right now, so values are taken until both have
// accepted the removal.
awaitable<void> TermView::leave(chan::Chan<int> redrawListener) {
  chan::Chan<int> left;
  chan::Spawn(ex_, unregThenSignal(redraw_, redrawListener, left));
  chan::Spawn(ex_, unregThenSignal(ctl_.Updates(), updates_, left));
  for (int gone = 0; gone < 2;) {
    co_await chan::Select(chan::OnRecv(redrawListener), chan::OnRecv(updates_),
                          chan::OnRecv(left, [&](std::optional<int>) { ++gone; }));
  }
}

awaitable<void> TermView::input(std::shared_ptr<TermView> self) {
  for (;;) {
    std::optional<Event> ev = co_await self->screen_->PollEvent();
    if (!ev) {
      self->Debug("No more terminal events");
      co_return;
    }
    switch (ev->type) {
      case Event::Type::Key:
        // Ctrl+C whatever the modifiers; every other key does nothing.
        if (ev->key == kKeyCtrlC) {
          self->Info("Got quit command");
          co_await self->ctl_.Shutdown("");
        }
        break;
      case Event::Type::Resize:
        self->Info("Resize event, redrawing");
        co_await self->redraw_.In().Send(1);
        break;
      case Event::Type::Error:
        throw std::runtime_error(ev->error);
      default:
        break;
    }
  }
}

}  // namespace orvex::client::views::term
