#include "client/proxy.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "client/data_loops.h"
#include "client/join.h"
#include "client/process_udp.h"
#include "conn/close_on_exit.h"
#include "lib/chan/crossing.h"
#include "lib/chan/spawn.h"
#include "lib/fmt/fmt.h"
#include "lib/text/html.h"
#include "log/logger.h"
#include "msg/conn.h"
#include "msg/frame.h"
#include "msg/pack.h"
#include "proto/protocol.h"
#include "version/service.h"

namespace orvex::client {

namespace {

using boost::asio::awaitable;

// The page around its two slots, split where they go.
constexpr std::string_view kPageHead =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Web服务错误</title>\n"
    "<meta name=\"viewport\" content=\"initial-scale=1,maximum-scale=1,user-scalable=no\">\n"
    "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge,chrome=1\">\n"
    "<style>\n"
    "html, body { height: 100%; }\n"
    "body { margin: 0; padding: 0; width: 100%; display: table; font-weight: 100; "
    "font-family: \"Microsoft YaHei\",Arial,Helvetica,sans-serif; }\n"
    ".container { text-align: center; display: table-cell; vertical-align: middle; }\n"
    ".content { border: 1px solid #ebccd1; text-align: center; display: inline-block; "
    "background-color: #f2dede; color: #a94442; padding: 30px; }\n"
    ".title { font-size: 18px; }\n"
    ".credit { margin-top: 30px; text-align: right; color: #000; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<div class=\"container\">\n"
    "<div class=\"content\">\n"
    "<div class=\"title\">隧道 ";
constexpr std::string_view kPageMiddle = " 无效<br>无法连接到<strong>";
constexpr std::string_view kPageCreditOpen =
    "</strong>. 此端口尚未提供Web服务</div>\n"
    "<div class=\"credit\">Powered By ";
constexpr std::string_view kPageTail =
    "</div>\n"
    "</div>\n"
    "</div>\n"
    "</body>\n"
    "</html>\n";

}  // namespace

std::string ErrorPage(std::string_view publicUrl, std::string_view localAddr) {
  std::string page;
  page.reserve(kPageHead.size() + kPageMiddle.size() + kPageCreditOpen.size() + kPageTail.size() +
               version::kSiteUrl.size() + 2 * (publicUrl.size() + localAddr.size()));
  page += kPageHead;
  text::AppendHtmlEscaped(page, publicUrl);
  page += kPageMiddle;
  text::AppendHtmlEscaped(page, localAddr);
  page += kPageCreditOpen;
  text::AppendHtmlEscaped(page, version::kSiteUrl);
  page += kPageTail;
  return page;
}

std::string BadGatewayReply(std::string_view publicUrl, std::string_view localAddr) {
  std::string page = ErrorPage(publicUrl, localAddr);
  return fmt::Sprintf("HTTP/1.0 502 Bad Gateway\nContent-Type: text/html\nContent-Length: %d\n\n%s",
                      page.size(), page);
}

namespace {

// Gives the loop a handshake borrowed back to the pool's bookkeeping on
// every way out (no join ran there).
struct returnLoop {
  DataLoops& loops;
  std::size_t index;
  ~returnLoop() { loops.Returned(index, false); }
};

// The set-up steps below are coroutines of their own that return before the
// join starts: a frame keeps every local of its coroutine for as long as it
// lives, and what only the set-up uses (messages, dial results, the 502
// reply) would otherwise stay with every joined connection until it closes.

// The local dial and its metrics. On failure an HTTP tunnel's visitor gets
// the 502 reply; the result is then null.
awaitable<std::unique_ptr<conn::Conn>> openPrivateLeg(ClientModel& model, conn::Conn& pxy,
                                                     const mvc::Tunnel& tunnel) {
  ClientMetrics& metrics = model.Metrics();
  const metrics::TimePoint setupStart = metrics.proxySetupTimer.GetClock().Now();
  auto dialed = co_await conn::Dial(tunnel.LocalAddr, "prv", std::nullopt);
  if (dialed.err) {
    pxy.Warn("Failed to open private leg %s: %v", tunnel.LocalAddr, dialed.err);
    if (tunnel.Protocol->GetName() == "http") {
      // The visitor sees the reply, then the end of the connection; a
      // visitor gone already is nobody's concern.
      std::string reply = BadGatewayReply(tunnel.PublicUrl, tunnel.LocalAddr);
      co_await pxy.Write(reply);
    }
    co_return nullptr;
  }
  const metrics::Duration setup = metrics.proxySetupTimer.GetClock().Now() - setupStart;
  metrics.proxySetupTimer.Update(setup);
  metrics.setupDurations.Observe(std::chrono::duration<double>(setup).count());
  metrics.connMeter.Mark(1);
  metrics.perTunnel.Add(tunnel.PublicUrl, ClientMetrics::kTunnelConnections, 1);
  co_return std::move(dialed.value);
}

// What a registered and started proxy connection serves.
struct startedProxy {
  std::unique_ptr<conn::Conn> pxy;
  mvc::Tunnel tunnel;
  std::string clientAddr;
  bool udp = false;
};

// Handshakes the model's loop runs itself at once; more go to the data
// loops. A hand-off costs two moves and two thread wake-ups, about a third
// of a handshake's CPU, and only pays when handshakes queue here.
constexpr int kHandshakesHere = 8;
int handshakesHere = 0;  // the model's loop's alone

// Counts one handshake in flight on the model's loop while it lives.
struct handshakeHere {
  handshakeHere() { ++handshakesHere; }
  ~handshakeHere() { --handshakesHere; }
};

// Writes the proxy connection's RegProxy; with it comes the TLS handshake,
// half of what the model's loop spends per proxy connection. When many are
// set up at once, on the least busy data loop.
awaitable<err::Error> registerProxy(ClientModel& model, std::unique_ptr<conn::Conn>& pxy) {
  msg::RegProxy reg;
  reg.ClientId = model.Id();
  DataLoops* loops = model.Loops();
  if (!loops || loops->Size() == 0 || handshakesHere < kHandshakesHere) {
    handshakeHere counted;
    co_return co_await msg::WriteMsg(*pxy, reg);
  }
  auto frame = msg::PackFrame(reg);
  if (frame.err) co_return frame.err;
  pxy->Debug("Writing message: %s", msg::LogText(std::string_view(frame.value).substr(msg::kLengthSize)));
  const DataLoops::Pick pick = loops->Choose();
  returnLoop back{*loops, pick.index};
  co_return co_await WriteFirstOn(pick.ex, pxy, std::move(frame.value));
}

// Dials the proxy connection, registers it and reads what it is for. Null
// after a failure, which is logged and closes the connection.
awaitable<std::optional<startedProxy>> openProxy(ClientModel& model) {
  auto dialed = co_await model.DialServer("pxy");
  if (dialed.err) {
    log::Error("Failed to establish proxy connection: %v", dialed.err);
    co_return std::nullopt;
  }
  std::unique_ptr<conn::Conn> dialedConn = std::move(dialed.value);
  // The TLS handshake comes with this first write.
  dialedConn->SetDeadline(conn::Clock::now() + model.GetTimings().handshakeTimeout);
  err::Error registered = co_await registerProxy(model, dialedConn);
  conn::ClosingConn pxy(std::move(dialedConn));
  if (registered) {
    pxy->Error("Failed to write RegProxy: %v", registered);
    co_return std::nullopt;
  }
  pxy->SetDeadline(conn::kNoDeadline);

  // No time limit: the server answers when its visitor is ready.
  msg::StartProxy start;
  if (err::Error e = co_await msg::ReadMsgInto(*pxy, start)) {
    pxy->Error("Server failed to write StartProxy: %v", e);
    co_return std::nullopt;
  }

  // A copy: the table may change while this connection runs.
  auto found = model.Tunnels().find(start.Url);
  if (found == model.Tunnels().end()) {
    pxy->Error("Couldn't find tunnel for proxy: %s", start.Url);
    co_return std::nullopt;
  }
  co_return startedProxy{pxy.Release(), found->second, std::move(start.ClientAddr),
                         start.ConnectionProtocol == "udp"};
}

// A coroutine of its own, so that the copies its call makes stay out of the
// frame of every proxy task.
awaitable<void> serveUdp(startedProxy& started, conn::Clock::duration idle) {
  co_await StartUdpConnection(*started.pxy, std::move(started.tunnel), idle);
}

}  // namespace

namespace {

// The metrics of a join that is over.
void countJoin(ClientModel& model, const JoinCounts& counts, const std::string& publicUrl,
               metrics::TimePoint start) {
  ClientMetrics& metrics = model.Metrics();
  metrics.bytesIn.Update(counts.toFirst);
  metrics.bytesInCount.Inc(counts.toFirst);
  metrics.bytesOut.Update(counts.toSecond);
  metrics.bytesOutCount.Inc(counts.toSecond);
  const metrics::Duration took = metrics.connTimer.GetClock().Now() - start;
  metrics.connTimer.Update(took);
  metrics.connDurations.Observe(std::chrono::duration<double>(took).count());
  metrics.receivedSizes.Observe(static_cast<double>(counts.toFirst));
  metrics.sentSizes.Observe(static_cast<double>(counts.toSecond));
  metrics.perTunnel.Add(publicUrl, ClientMetrics::kTunnelReceived, counts.toFirst);
  metrics.perTunnel.Add(publicUrl, ClientMetrics::kTunnelSent, counts.toSecond);
}

// Hands the pair to the least busy data loop when both connections can move
// there; it is joined there and reports on the model's away-join channel.
// False when it stays on this loop (here).
bool handAway(ClientModel& model, const boost::asio::any_io_executor& here, conn::ClosingConn& prv,
              conn::ClosingConn& pxy, const std::string& publicUrl, metrics::TimePoint start) {
  DataLoops* loops = model.Loops();
  if (!loops || loops->Size() == 0) return false;
  const DataLoops::Pick pick = loops->Choose();
  if (prv->MoveTo(pick.ex)) {
    loops->Returned(pick.index, false);
    return false;
  }
  if (pxy->MoveTo(pick.ex)) {
    // Back where it came from: the pair is joined here after all.
    prv->MoveTo(here);
    loops->Returned(pick.index, false);
    return false;
  }
  ClientModel::AwayJoin note;
  note.publicUrl = publicUrl;
  note.start = start;
  note.loop = pick.index;
  chan::Spawn(pick.ex, JoinThere(prv.Release(), pxy.Release(), model.GetTimings().joinIdle, here,
                                 model.AwayJoins(here), std::move(note)));
  return true;
}

}  // namespace

awaitable<void> startPrivateConnection(ClientModel& model, std::unique_ptr<conn::Conn> pxyConn,
                                       const mvc::Tunnel& tunnel, std::string_view clientAddr) {
  conn::ClosingConn pxy(std::move(pxyConn));
  std::unique_ptr<conn::Conn> leg = co_await openPrivateLeg(model, *pxy, tunnel);
  if (!leg) co_return;
  conn::ClosingConn opened(std::move(leg));
  co_await model.update();

  const metrics::TimePoint joinStart = model.Metrics().connTimer.GetClock().Now();
  // The handler takes the leg and hands back the connection to use; the
  // plain ones return it as it is. The wrap does no I/O.
  conn::ClosingConn prv(
      tunnel.Protocol->WrapConn(opened.Release(), mvc::ConnectionContext{tunnel, std::string(clientAddr)}));
  // Joined on a data loop, the pair reports there; this task ends now.
  const boost::asio::any_io_executor here = co_await boost::asio::this_coro::executor;
  if (handAway(model, here, prv, pxy, tunnel.PublicUrl, joinStart)) co_return;
  JoinCounts counts = co_await clientJoin(*prv, *pxy, model.GetTimings().joinIdle);
  countJoin(model, counts, tunnel.PublicUrl, joinStart);

  co_await model.update();
}

chan::Crossing<ClientModel::AwayJoin> ClientModel::AwayJoins(const boost::asio::any_io_executor& ex) {
  if (!awayJoins_) {
    awayJoins_.emplace(ex);
    ctl_.Go(takeAwayJoins(*awayJoins_));
  }
  return *awayJoins_;
}

awaitable<void> ClientModel::takeAwayJoins(chan::Crossing<AwayJoin> joins) {
  for (;;) {
    AwayJoin done;
    try {
      done = co_await joins.Recv();
    } catch (const boost::system::system_error&) {
      // The model is going away (its destructor ended the wait): nothing of
      // it may be touched.
      co_return;
    }
    if (dataLoops_) dataLoops_->Returned(done.loop, true);
    // Destroyed here, on the loop that made them.
    done.first.reset();
    done.second.reset();
    if (done.crash) std::rethrow_exception(done.crash);
    countJoin(*this, done.counts, done.publicUrl, done.start);
    co_await update();
  }
}

awaitable<void> ClientModel::proxy() {
  std::optional<startedProxy> started = co_await openProxy(*this);
  if (!started) co_return;
  if (started->udp) {
    conn::CloseOnExit closePxy(*started->pxy);
    co_await serveUdp(*started, timings_.udpReplyIdle);
  } else {
    co_await startPrivateConnection(*this, std::move(started->pxy), started->tunnel, started->clientAddr);
  }
}

}  // namespace orvex::client
