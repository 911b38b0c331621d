// The inspector's server with a stand-in controller, for the browser tests:
// they load the real page from the real server. Started by harness.js.
//
//   orvex_client_views_web_harness PAYLOAD.json
//
// PAYLOAD.json is a page's built-in data (Txns, UiState.Tunnels), taken in
// as the feed would have kept it. The server listens on a free port of
// 127.0.0.1 and prints "listening PORT". Each line on standard input
// {"push": <SerializedTxn>} is sent to the open pages once one is connected,
// then "pushed" is printed. Each request for the replay route prints
// {"replay": {"method", "contentType", "txnid"}}.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "client/mvc/mvc.h"
#include "client/views/web/http.h"
#include "client/views/web/serialized.h"
#include "client/views/web/view.h"
#include "lib/chan/chan.h"
#include "lib/chan/spawn.h"
#include "proto/protocol.h"

namespace web = orvex::client::views::web;
namespace mvc = orvex::client::mvc;
namespace json = boost::json;
namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Carries only a name for SerializeTunnel to read; WrapConn hands the connection back as it came.
class harnessProtocol final : public orvex::proto::Protocol {
 public:
  explicit harnessProtocol(std::string name) : name_(std::move(name)) {}
  std::string_view GetName() const override { return name_; }
  std::unique_ptr<orvex::conn::Conn> WrapConn(std::unique_ptr<orvex::conn::Conn> c, orvex::proto::ConnectionContext) override { return c; }

 private:
  std::string name_;
};

// The page route reads only GetTunnels from it. The metrics getters must return references and
// there are no metrics here to refer to, so a call to one aborts the process.
class harnessState final : public mvc::State {
 public:
  std::vector<mvc::Tunnel> tunnels;

  std::pair<const orvex::metrics::Counter&, const orvex::metrics::Histogram&> GetBytesInMetrics() const override {
    std::abort();
  }
  std::pair<const orvex::metrics::Counter&, const orvex::metrics::Histogram&> GetBytesOutMetrics() const override {
    std::abort();
  }
  std::string GetClientVersion() const override { return "2.3.4"; }
  mvc::ConnStatus GetConnStatus() const override { return mvc::ConnStatus::Online; }
  std::pair<const orvex::metrics::Meter&, const orvex::metrics::Timer&> GetConnectionMetrics() const override {
    std::abort();
  }
  std::vector<std::shared_ptr<orvex::proto::Protocol>> GetProtocols() const override { return {}; }
  std::string GetServerVersion() const override { return "harness"; }
  std::vector<mvc::Tunnel> GetTunnels() const override { return tunnels; }
  mvc::UpdateStatus GetUpdateStatus() const override { return 0; }
  void SetUpdateStatus(mvc::UpdateStatus) override {}
};

// PlayRequest accepts and drops the request, so the replay route still answers OK; what was asked
// for is reported by replayed instead. State hands out the one shared object, so tunnels added to
// it later are seen too.
class harnessController final : public mvc::Controller {
 public:
  explicit harnessController(asio::io_context& ioc) : ioc_(ioc), updates_(ioc.get_executor()) {}

  std::shared_ptr<harnessState> state = std::make_shared<harnessState>();

  std::string GetWebInspectAddr() const override { return "127.0.0.1:0"; }
  void Go(awaitable<void> task) override { orvex::chan::Spawn(ioc_, std::move(task)); }
  awaitable<void> PlayRequest(mvc::Tunnel, std::string) override { co_return; }
  awaitable<void> Shutdown(std::string) override { co_return; }
  awaitable<mvc::StatePtr> State() override { co_return state; }
  awaitable<void> Update(mvc::StatePtr) override { co_return; }
  mvc::Updates& Updates() override { return updates_; }

 private:
  asio::io_context& ioc_;
  mvc::Updates updates_;
};

// Throws when the key is missing or its value is not a string, so a malformed payload is not taken
// for an empty field.
std::string str(const json::value& v, std::string_view key) { return std::string(v.at(key).as_string()); }

web::Values values(const json::value& v) {
  web::Values out;
  for (const auto& [name, list] : v.as_object()) {
    auto& vs = out[std::string(name)];
    for (const json::value& s : list.as_array()) vs.emplace_back(s.as_string());
  }
  return out;
}

web::SerializedBody body(const json::value& v) {
  web::SerializedBody b;
  b.RawContentType = str(v, "RawContentType");
  b.ContentType = str(v, "ContentType");
  b.Text = str(v, "Text");
  b.Length = v.at("Length").to_number<std::int64_t>();
  b.Error = str(v, "Error");
  b.ErrorOffset = v.at("ErrorOffset").to_number<std::int64_t>();
  if (!v.at("Form").is_null()) b.Form = values(v.at("Form"));
  return b;
}

// The protocol's name is derived from the shape of its value: null gives an empty name, an object
// with a "Txns" key gives "http" and another object gives "tcp". Null is tested first because
// as_object would throw on it.
web::SerializedTunnel tunnel(const json::value& v) {
  const json::value& p = v.at("Protocol");
  std::string name = p.is_null() ? "" : p.as_object().contains("Txns") ? "http" : "tcp";
  return {str(v, "PublicUrl"), name, str(v, "LocalAddr")};
}

// The inverse of SerializeTunnel: an empty name becomes a null protocol, which that function turns
// back into an empty name.
mvc::Tunnel liveTunnel(const web::SerializedTunnel& t) {
  std::shared_ptr<orvex::proto::Protocol> p;
  if (!t.Protocol.empty()) p = std::make_shared<harnessProtocol>(t.Protocol);
  return {t.PublicUrl, p, t.LocalAddr};
}

// Takes the fields as they stand, including Id, so a replay sent by the page finds the entry kept
// under it. HttpTxn stays empty, as no capture stands behind the record.
web::SerializedTxn txn(const json::value& v) {
  web::SerializedTxn t;
  t.Id = str(v, "Id");
  t.Duration = v.at("Duration").to_number<std::int64_t>();
  t.Start = v.at("Start").to_number<std::int64_t>();
  t.ConnCtx = {tunnel(v.at("ConnCtx").at("Tunnel")), str(v.at("ConnCtx"), "ClientAddr")};
  const json::value& q = v.at("Req");
  t.Req.Raw = str(q, "Raw");
  t.Req.MethodPath = str(q, "MethodPath");
  t.Req.Params = values(q.at("Params"));
  t.Req.Header = values(q.at("Header"));
  t.Req.Body = body(q.at("Body"));
  t.Req.Binary = q.at("Binary").as_bool();
  const json::value& r = v.at("Resp");
  t.Resp.Raw = str(r, "Raw");
  t.Resp.Status = str(r, "Status");
  // values would throw on a null header; skipping it leaves the field at its default.
  if (!r.at("Header").is_null()) t.Resp.Header = values(r.at("Header"));
  t.Resp.Body = body(r.at("Body"));
  t.Resp.Binary = r.at("Binary").as_bool();
  return t;
}

std::string firstValue(const web::Values& v, const std::string& name) {
  auto it = v.find(name);
  return it == v.end() || it->second.empty() ? std::string() : it->second.front();
}

// Compares the path alone: in "/http/in/replay?txnid=a1" the '?' is at 15 and the text before it
// matches; without a '?', find gives npos and the whole target is compared. The id is read from
// the body whatever its content type, then from the query if the body gave none.
void replayed(const web::Request& req) {
  std::string_view target = req.target();
  if (target.substr(0, target.find('?')) != "/http/in/replay") return;
  std::string id = firstValue(web::ParseQuery(req.body()).values, "txnid");
  if (id.empty() && target.find('?') != std::string_view::npos) {
    id = firstValue(web::ParseQuery(target.substr(target.find('?') + 1)).values, "txnid");
  }
  json::object event{{"method", std::string(req.method_string())},
                     {"contentType", std::string(req[boost::beast::http::field::content_type])},
                     {"txnid", id}};
  std::cout << json::serialize(json::object{{"replay", event}}) << std::endl;
}

awaitable<void> commands(std::shared_ptr<web::WebView> view, orvex::chan::Chan<std::size_t> pages) {
  // The stream object closes the descriptor it owns, so it gets a duplicate and standard input
  // itself stays open.
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, ::dup(0));
  std::string buf;
  for (;;) {
    // n counts up to and including the newline, while buf may already hold part of the next line.
    // If buf is "a", a newline and "bc", n is 2 and the erase below leaves "bc" for the next
    // round. The tuple form returns the end of input as ec instead of throwing.
    auto [ec, n] = co_await asio::async_read_until(in, asio::dynamic_buffer(buf), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) std::exit(0);  // the test is over
    std::string line = buf.substr(0, n);
    buf.erase(0, n);
    json::value cmd = json::parse(line);
    web::SerializedTxn t = txn(cmd.at("push"));
    while (view->Pages() == 0) co_await pages.Recv();
    // Goes through TxnJson, as WebHttpView::Handle does, so the page gets a pushed transaction in
    // the form of a live one.
    co_await view->Messages().In().Send(std::make_shared<const std::string>(web::TxnJson(t)));
    // Tells that Send has completed, not that a page has read the message. endl flushes, so a
    // reader on a pipe gets the line at once.
    std::cout << "pushed" << std::endl;
  }
}

}  // namespace

// No handler runs before ioc.run, so the first request already finds the tunnels and transactions
// in place. An unreadable file leaves the text empty, and parsing that throws.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " PAYLOAD.json\n";
    return 2;
  }
  std::ifstream f(argv[1]);
  std::stringstream ss;
  ss << f.rdbuf();
  json::value payload = json::parse(ss.str());

  asio::io_context ioc;
  harnessController ctl(ioc);
  orvex::chan::Chan<std::size_t> pages;
  web::WebViewOptions options;
  options.listened = [](orvex::err::Error e, asio::ip::tcp::endpoint ep) {
    if (e) {
      std::cerr << e.Message() << "\n";
      std::exit(1);
    }
    std::cout << "listening " << ep.port() << std::endl;
  };
  // The callback cannot await, so it uses TrySend; a dropped signal does no harm, as commands
  // checks the count before it waits.
  options.pagesChanged = [pages](std::size_t n) { pages.TrySend(n); };
  options.requested = replayed;
  web::TxnHub hub(ioc.get_executor());
  auto view = web::NewWebView(ctl, "127.0.0.1:0", ioc.get_executor(), options);
  auto http = view->NewHttpView(hub);

  for (const json::value& t : payload.at("UiState").at("Tunnels").as_array()) {
    ctl.state->tunnels.push_back(liveTunnel(tunnel(t)));
  }
  const json::array& txns = payload.at("Txns").as_array();
  // Keep puts each transaction in front, so the list is walked from its end: for C, B, A the calls
  // take A, B, C and C ends up first again, as in the payload.
  for (auto it = txns.rbegin(); it != txns.rend(); ++it) {
    auto t = std::make_shared<web::SerializedTxn>(txn(*it));
    // Built first, because the call below moves t away.
    mvc::Tunnel live = liveTunnel(t->ConnCtx.Tunnel);
    http->Keep(std::move(t), live);
  }
  orvex::chan::Spawn(ioc, commands(view, pages));
  ioc.run();
}
