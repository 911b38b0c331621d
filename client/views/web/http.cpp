#include "client/views/web/http.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "client/assets/asset.h"
#include "client/views/web/page.h"
#include "client/views/web/view.h"
#include "lib/text/ascii.h"
#include "lib/text/base64.h"
#include "proto/protocol.h"
#include "util/errors.h"
#include "util/id.h"

namespace orvex::client::views::web {

namespace http = boost::beast::http;
using boost::asio::awaitable;

namespace {

// The crash text of the exception being handled.
std::string crashText() {
  return util::MakePanicTrace(util::DescribeException(std::current_exception()), util::CurrentStack());
}

// The first value of a form field: from a form-encoded body of a POST, PUT
// or PATCH first, then from the URL's query. Malformed pairs are ignored.
std::string formValue(const Request& req, std::string_view name) {
  // Returns a pointer into the map it is given, so that map must outlive it: body and query are
  // named locals for this reason. A field that is present but blank counts as found, so a blank
  // one in the body hides the query's.
  auto first = [&](const Values& v) -> const std::string* {
    auto it = v.find(std::string(name));
    return it == v.end() || it->second.empty() ? nullptr : &it->second.front();
  };
  http::verb m = req.method();
  if (m == http::verb::post || m == http::verb::put || m == http::verb::patch) {
    std::string_view type = req[http::field::content_type];
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    if (text::Lower(type) == "application/x-www-form-urlencoded") {
      Values body = ParseQuery(req.body()).values;
      if (const std::string* v = first(body)) return *v;
    }
  }
  auto u = boost::urls::parse_uri_reference(req.target());
  if (!u) return {};
  Values query = ParseQuery(u->encoded_query()).values;
  const std::string* v = first(query);
  return v ? *v : std::string();
}

}  // namespace

SerializedTunnel SerializeTunnel(const mvc::Tunnel& t) {
  return {t.PublicUrl, t.Protocol ? std::string(t.Protocol->GetName()) : std::string(), t.LocalAddr};
}

WebHttpView::WebHttpView(mvc::Controller& ctl, WebView& webview, TxnHub& txns)
    : webview_(webview), ctl_(ctl), txns_(txns) {
  AddLogPrefix("view");
  AddLogPrefix("web");
  AddLogPrefix("http");
}

// start is apart from the constructor because shared_from_this works only once a shared_ptr owns
// the object.
std::shared_ptr<WebHttpView> newWebHttpView(mvc::Controller& ctl, WebView& webview, TxnHub& txns) {
  auto view = std::make_shared<WebHttpView>(ctl, webview, txns);
  view->start();
  return view;
}

void WebHttpView::start() {
  auto self = shared_from_this();
  // The view is passed as a parameter, not captured: the lambda is destroyed at the end of this
  // statement, while a parameter is kept in the coroutine's own frame.
  ctl_.Go([](std::shared_ptr<WebHttpView> v) -> awaitable<void> { co_await v->updateHttp(); }(self));
  // The view lives as long as the process, like the routes.
  webview_.Routes().Handle("/http/in/replay", [self](Exchange& x) { return self->replay(x); });
  webview_.Routes().Handle("/http/in", [self](Exchange& x) { return self->page(x); });
}

awaitable<void> WebHttpView::Shutdown() { co_return; }

awaitable<void> WebHttpView::updateHttp() {
  chan::Chan<proto::TxnPublication> listener = co_await txns_.Reg();
  for (;;) {
    // Held until it is handled: the capture waits for that.
    std::optional<proto::TxnPublication> pub = co_await listener.Recv();
    if (!pub) co_return;
    if (WsMessage m = Handle(pub->Txn)) co_await webview_.Messages().In().Send(std::move(m));
  }
}

WsMessage WebHttpView::Handle(const proto::HttpTxnPtr& txn) {
  std::shared_ptr<SerializedTxn> attached = awaitingResponse(txn);
  if (!attached) {
    err::Result<SerializedRequest> req = SerializeRequest(txn->Req);
    if (req.err) {
      Error("Failed to dump request: %v", req.err);
      return nullptr;
    }
    auto s = std::make_shared<SerializedTxn>();
    s->Id = util::RandId(8);
    s->Start = std::chrono::duration_cast<std::chrono::seconds>(txn->Start.time_since_epoch()).count();
    const mvc::ConnectionContext* ctx = txn->ConnUserCtx ? &*txn->ConnUserCtx : nullptr;
    if (ctx) s->ConnCtx = {SerializeTunnel(ctx->Tunnel), ctx->ClientAddr};
    s->Req = std::move(req.value);
    // Held weakly, so this record does not keep the capture's alive and expired can tell when that
    // one is gone.
    s->HttpTxn = txn;
    awaitResponse(txn, s);
    Keep(std::move(s), ctx ? std::optional<mvc::Tunnel>(ctx->Tunnel) : std::nullopt);
    return nullptr;
  }
  SerializedTxn& s = *attached;
  if (!txn->Resp) return nullptr;
  // attached still owns the record, so s stays valid after the erase. HttpRequests shares the same
  // object, so the listed transaction gains its response without being added again.
  awaiting_.erase(txn.get());
  s.Resp = SerializeResponse(*txn->Resp);
  s.Duration = txn->Duration.count();
  return std::make_shared<const std::string>(TxnJson(s));
}

std::shared_ptr<SerializedTxn> WebHttpView::awaitingResponse(const proto::HttpTxnPtr& txn) {
  auto it = awaiting_.find(txn.get());
  if (it == awaiting_.end()) return nullptr;
  // The address alone is no proof: that of a freed record can be given to a new one. lock then
  // returns null, the stale entry is dropped and Handle treats txn as new.
  if (it->second->HttpTxn.lock() != txn) {
    awaiting_.erase(it);
    return nullptr;
  }
  return it->second;
}

void WebHttpView::awaitResponse(const proto::HttpTxnPtr& txn, std::shared_ptr<SerializedTxn> s) {
  // A connection that ends before its response leaves an entry behind:
  // those whose record is gone are swept when the table has doubled.
  if (awaiting_.size() >= sweepAt_) {
    std::erase_if(awaiting_, [](const auto& kv) { return kv.second->HttpTxn.expired(); });
    // With 40 entries left the next sweep comes at 80; with 10 left it comes at 64, so the cost of
    // a sweep is spread over many additions.
    sweepAt_ = std::max(kAwaitingSweep, 2 * awaiting_.size());
  }
  awaiting_[txn.get()] = std::move(s);
}

void WebHttpView::Keep(std::shared_ptr<SerializedTxn> txn, std::optional<mvc::Tunnel> tunnel) {
  if (tunnel) remember(txn->Id, {std::move(*tunnel), txn->Req.Raw});
  HttpRequests.Add(std::move(txn));
}

void WebHttpView::remember(const std::string& id, replayable entry) {
  idBytes_ += entry.raw.size();
  idOrder_.push_back(id);
  idToTxn_[id] = std::move(entry);
  // Drops the oldest until both limits hold, but never the entry just added: when 10 MiB of raw
  // text follows another 10 MiB the first goes, while a single entry of 20 MiB stays. raw is
  // base64, so the encoded length is what counts.
  while (idOrder_.size() > 1 && (idOrder_.size() > kReplayableTxns || idBytes_ > kReplayableBytes)) {
    auto it = idToTxn_.find(idOrder_.front());
    if (it != idToTxn_.end()) {
      idBytes_ -= it->second.raw.size();
      idToTxn_.erase(it);
    }
    idOrder_.pop_front();
  }
}

awaitable<std::optional<Response>> WebHttpView::page(Exchange& x) {
  std::string text;
  try {
    err::Result<std::string> tmpl = assets::Asset("assets/client/page.html");
    if (tmpl.err) throw std::runtime_error(tmpl.err.Message());
    mvc::StatePtr state = co_await ctl_.State();
    std::vector<SerializedTunnel> tunnels;
    if (state) {
      for (const mvc::Tunnel& t : state->GetTunnels()) tunnels.push_back(SerializeTunnel(t));
    }
    // Taken after the last co_await, so no other handler on the loop can change the records while
    // they are rendered; items keeps them alive behind the plain pointers in txns.
    std::vector<std::shared_ptr<SerializedTxn>> items = HttpRequests.Slice();
    std::vector<const SerializedTxn*> txns;
    txns.reserve(items.size());
    for (const auto& t : items) txns.push_back(t.get());
    err::Result<std::string> page = ExecuteTemplate("page.html", tmpl.value, PayloadJson(txns, tunnels));
    if (page.err) throw std::runtime_error(page.err.Message());
    co_return Ok(x.Req, std::move(page.value));
  } catch (...) {
    text = crashText();
  }
  Error("HTTP web view failed: %v", text);
  co_return TextError(x.Req, http::status::internal_server_error, text);
}

awaitable<std::optional<Response>> WebHttpView::replay(Exchange& x) {
  std::string text;
  try {
    auto it = idToTxn_.find(formValue(x.Req, "txnid"));
    if (it == idToTxn_.end()) co_return TextError(x.Req, http::status::bad_request, "Bad Request");
    // Copied: the entry may be forgotten while the controller takes it.
    mvc::Tunnel tunnel = it->second.tunnel;
    std::optional<std::string> raw = text::Base64Decode(it->second.raw);
    if (!raw) throw std::runtime_error("illegal base64 data in the stored request");
    co_await ctl_.PlayRequest(std::move(tunnel), std::move(*raw));
    co_return Ok(x.Req, "OK");
  } catch (...) {
    text = crashText();
  }
  Error("Replay failed: %v", text);
  co_return TextError(x.Req, http::status::internal_server_error, text);
}

}  // namespace orvex::client::views::web
