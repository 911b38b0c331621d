#include "client/views/term/http.h"

#include <optional>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "lib/text/utf8.h"
#include "lib/fmt/fmt.h"
#include "lib/path/path.h"

namespace orvex::client::views::term {

namespace {

using boost::asio::awaitable;

// The shared pointer is a parameter so that the coroutine's frame owns the view for as long as Run
// is going; Run by itself holds just a raw this.
awaitable<void> runHeld(std::shared_ptr<HttpView> view) { co_await view->Run(); }

constexpr std::size_t kPathChars = 25;

// A target that strict URI grammar refuses: decoded as servers read it, or,
// with a malformed escape, its text up to "?".
std::string rawPath(std::string_view target) {
  if (std::optional<std::string> path = path::RequestPath(target)) return std::move(*path);
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

// area_ is declared before termView_ and so is initialised first, while the parameter still holds
// the pointer. With the members swapped, GetScreen would be called on a moved-from pointer.
HttpView::HttpView(std::shared_ptr<TermView> termView, TxnHub& txns, int x, int y)
    : area_(termView->GetScreen(), x, y, kHttpViewWidth, kHttpViewHeight, kWhite, kDefault),
      txns_(txns),
      termView_(std::move(termView)) {
  AddLogPrefix("view");
  AddLogPrefix("term");
  AddLogPrefix("http");
}

std::shared_ptr<HttpView> newTermHttpView(mvc::Controller& ctl, std::shared_ptr<TermView> termView, TxnHub& txns,
                                          int x, int y) {
  auto view = std::make_shared<HttpView>(std::move(termView), txns, x, y + 1);
  ctl.Go(runHeld(view));
  return view;
}

awaitable<void> HttpView::Run() {
  chan::Chan<proto::TxnPublication> listener = co_await txns_.Reg();
  for (;;) {
    // Held until it is handled: the record has no response before then on
    // its first publication.
    std::optional<proto::TxnPublication> pub = co_await listener.Recv();
    if (!pub) co_return;
    Debug("Got HTTP update");
    const proto::HttpTxnPtr& txn = pub->Txn;
    if (!txn) continue;
    // The second publication of a transaction (with its response) only
    // renders again, which shows the status on its row.
    if (!txn->Resp) HttpRequests.Add(txn);
    co_await Render();
  }
}

awaitable<void> HttpView::Render() {
  // Set before Paint, which does nothing without it.
  rendered_ = true;
  Paint();
  co_await termView_->Flush();
}

void HttpView::MoveTo(int y) {
  area_.Clear();
  area_.y = y;
}

void HttpView::Paint() {
  // Nothing, not even the title, until the first transaction.
  if (!rendered_) return;
  area_.Clear();
  area_.Printf(0, 0, "HTTP Requests");
  area_.Printf(0, 1, "-------------");
  std::vector<proto::HttpTxnPtr> txns = HttpRequests.Slice();
  for (std::size_t i = 0; i < txns.size(); ++i) {
    const proto::HttpTxn& txn = *txns[i];
    int row = 3 + static_cast<int>(i);
    area_.Printf(0, row, "%s %v", std::string_view(txn.Req.method_string()), truncatePath(RequestPath(std::string_view(txn.Req.target()))));
    if (txn.Resp) {
      std::string status = fmt::Sprintf("%03d %s", txn.Resp->result_int(), std::string_view(txn.Resp->reason()));
      area_.APrintf(StatusTextColor(status), kStatusColumn, row, "%s", status);
    }
  }
}

awaitable<void> HttpView::Shutdown() {
  shutdown_.Close();
  co_return;
}

// Applies the character limit first and the byte limit second. Thirty two-byte characters become
// 25, which is 50 bytes, and then 12, because a thirteenth would end at byte 26.
std::string truncatePath(std::string_view p) {
  std::string s(p);
  std::size_t chars = 0;
  for (std::size_t b = 0; b < p.size(); b += text::DecodeRune(p.substr(b)).size) ++chars;
  if (chars > kPathChars) {
    s.clear();
    std::size_t b = 0;
    for (std::size_t i = 0; i < kPathChars; ++i) {
      text::Rune r = text::DecodeRune(p.substr(b));
      // Encoding again turns an invalid byte into the three-byte replacement character, so it
      // counts as three in the byte limit below. Text within the character limit skips this and
      // keeps its raw bytes.
      text::AppendRune(s, r.ch);
      b += r.size;
    }
  }
  if (s.size() <= kPathBytes) return s;
  std::string_view v(s);
  std::size_t end = 0;
  while (end < v.size()) {
    text::Rune r = text::DecodeRune(v.substr(end));
    // An invalid byte can get here only in text that was short enough in characters but too long
    // in bytes.
    if (!r.valid || end + r.size > kPathBytes) break;
    end += r.size;
  }
  return s.substr(0, end);
}

std::string RequestPath(std::string_view target) {
  if (target == "*") return "*";
  if (!target.empty() && target.front() == '/') {
    auto u = boost::urls::parse_origin_form(target);
    return u ? std::string(u->path()) : rawPath(target);
  }
  // A target such as h:443 parses here as scheme h with the path 443, which the check for an
  // authority or a leading slash then turns into an empty path.
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u) return rawPath(target);
  // host:port (CONNECT) and other opaque forms have no path.
  if (!u->has_authority() && !u->encoded_path().starts_with('/')) return "";
  return std::string(u->path());
}

Attribute StatusTextColor(std::string_view status) {
  switch (status.empty() ? '\0' : status.front()) {
    case '3':
      return kCyan;
    case '4':
      return kYellow;
    case '5':
      return kRed;
    default:
      return kWhite;
  }
}

}  // namespace orvex::client::views::term
