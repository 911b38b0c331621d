#include "client/model.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "client/config/global.h"
#include "client/tls.h"
#include "conn/close_on_exit.h"
#include "lib/chan/timer.h"
#include "lib/fmt/fmt.h"
#include "lib/path/file.h"
#include "msg/conn.h"
#include "msg/pack.h"
#include "client/heap_trim.h"
#include "client/join.h"
#include "proto/http.h"
#include "proto/tcp.h"
#include "proto/tls.h"
#include "proto/udp.h"
#include "version/version.h"

namespace orvex::client {

namespace {

using boost::asio::awaitable;

// The server's answer to a refused tunnel is not shown; this is.
constexpr std::string_view kTunnelRefused =
    "错误:已有相同隧道正在运行,请检查是否在其他地方有运行velmor";
// After this many refused tunnels over the whole run, the program ends.
constexpr int kMaxTunnelRefusals = 5;

// A failure inside one control connection: it ends that connection, and
// the reconnect loop goes on.
class controlFailure : public std::runtime_error {
 public:
  // The base class copies the text, so the exception stays valid after e is gone.
  explicit controlFailure(const err::Error& e) : std::runtime_error(e.Message()) {}
};

// Only for code that runs under control's try block, directly or awaited from it; in a separately
// started task nothing here would catch it.
[[noreturn]] void fail(const err::Error& e) { throw controlFailure(e); }

// A message as an ignored-message line shows it: its envelope, secrets masked.
std::string describe(const msg::Message& m) {
  // A message that cannot be packed is shown by its type name alone.
  auto body = msg::Pack(m);
  return body.err ? std::string(msg::TypeName(m)) : msg::LogText(body.value);
}

}  // namespace

void LastPong::Touch() {
  // The steady reading suits measuring elapsed time, since setting the system clock does not move
  // it; the second reading gives the wall-clock time. They are two separate stores, so a reader
  // may briefly see one new and one old value.
  monoNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
  unixNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

ClientModel::ClientModel(boost::asio::any_io_executor ex, const config::Configuration& config, mvc::Controller& ctl,
                         const ModelSettings& settings, conn::TlsConfig tlsConfig,
                         std::shared_ptr<boost::asio::ssl::context> proxyRoots)
    : metrics_(NewClientMetrics()),
      ctl_(ctl),
      serverAddr_(config.ServerAddr),
      proxyUrl_(config.HttpProxy),
      authToken_(config.AuthToken),
      clientToken_(config.ClientToken),
      tlsConfig_(std::move(tlsConfig)),
      proxyRoots_(std::move(proxyRoots)),
      userId_(config.UserId),
      timings_(settings.timings),
      crashInHeartbeat_(settings.crashInHeartbeat),
      dataLoops_(settings.dataLoops) {
  AddLogPrefix("client");
  proto::HttpSettings httpSettings;
  httpSettings.storeBodies = config.InspectAddr != config::kInspectDisabled;
  httpSettings.teeTimeout = settings.timings.teeTimeout;
  auto http = std::make_shared<proto::Http>(ex, LeakyBufPool(), httpSettings);
  auto tcp = std::make_shared<proto::Tcp>();
  auto tls = std::make_shared<proto::Tls>();
  auto udp = std::make_shared<proto::Udp>();
  protoMap_ = {{"http", http}, {"https", http}, {"tcp", tcp}, {"tls", tls}, {"udp", udp}};
  protocols_ = {http, tcp, tls, udp};
  tlsConfig_.serverName = serverName(serverAddr_);
}

// Root certificates come from exactly one of three sources, in this order: the host's roots if the
// configuration asks for them, else the CA file, else the built-in asset. With both of the first
// two set, the CA file is not used for the server connection.
err::Result<std::shared_ptr<ClientModel>> newClientModel(boost::asio::any_io_executor ex,
                                                         const config::Configuration& config, mvc::Controller& ctl,
                                                         const ModelSettings& settings) {
  log::PrefixLogger logger = log::NewPrefixLogger("client");
  err::Result<conn::TlsConfig> tls;
  if (config.TrustHostRootCerts) {
    logger.Info("Trusting host's root certificates");
    tls = conn::HostRootsTlsConfig(serverName(config.ServerAddr));
  } else if (!settings.caFile.empty()) {
    logger.Info("Trusting root CAs: %v", "[" + settings.caFile + "]");
    tls = conn::TlsConfigFromFile(settings.caFile, serverName(config.ServerAddr));
  } else {
    const std::string roots[] = {std::string(kTrustRootAsset)};
    logger.Info("Trusting root CAs: %v", "[" + roots[0] + "]");
    tls = LoadTLSConfig(roots);
  }
  if (tls.err) return tls.err;
  // Stays null unless both a CA file and a proxy are configured. The host-roots option does not
  // matter here, so the CA file can still apply to the proxy when the server connection ignores
  // it.
  std::shared_ptr<boost::asio::ssl::context> proxyRoots;
  if (!settings.caFile.empty() && !config.HttpProxy.empty()) {
    path::FileText pem = path::ReadFile(settings.caFile);
    if (pem.error) return fmt::Errorf("read %s: failed", settings.caFile);
    auto roots = conn::HostRootsTlsConfig({}, pem.text);
    if (roots.err) return fmt::Errorf("%s: %v", settings.caFile, roots.err);
    proxyRoots = roots.value.ctx;
  }
  return std::make_shared<ClientModel>(std::move(ex), config, ctl, settings, std::move(tls.value), std::move(proxyRoots));
}

// The pair holds references into metrics_, so it must not outlive the model.
std::pair<const metrics::Counter&, const metrics::Histogram&> ClientModel::GetBytesInMetrics() const {
  return {metrics_->bytesInCount, metrics_->bytesIn};
}

std::pair<const metrics::Counter&, const metrics::Histogram&> ClientModel::GetBytesOutMetrics() const {
  return {metrics_->bytesOutCount, metrics_->bytesOut};
}

std::pair<const metrics::Meter&, const metrics::Timer&> ClientModel::GetConnectionMetrics() const {
  return {metrics_->connMeter, metrics_->connTimer};
}

std::string ClientModel::GetClientVersion() const { return std::string(version::kClient); }

std::string ClientModel::GetServerVersion() const { return config::ServerVersion(); }

// Returns copies, so a caller's list survives Run clearing tunnels_.
std::vector<mvc::Tunnel> ClientModel::GetTunnels() const {
  // The map's order is that of std::string, which compares bytes as
  // unsigned values: plain byte order.
  std::vector<mvc::Tunnel> out;
  out.reserve(tunnels_.size());
  for (const auto& [url, t] : tunnels_) out.push_back(t);
  return out;
}

awaitable<void> ClientModel::Shutdown() { co_return; }

ClientModel::~ClientModel() {
  // The task taking away joins' reports waits on the channel this owns.
  if (awayJoins_) awayJoins_->Cancel();
}

// Needs the model to be owned by a shared_ptr, as newClientModel arranges; calling it from the
// constructor would throw.
awaitable<void> ClientModel::update() { co_await ctl_.Update(shared_from_this()); }

awaitable<void> ClientModel::Run() {
  auto self = shared_from_this();
  std::chrono::nanoseconds wait = timings_.reconnectFirst;
  for (;;) {
    co_await control();
    // The tunnels belonged to that connection; the status stays until the
    // wait is over, so views show it was online until the retry.
    tunnels_.clear();
    if (connStatus_ == mvc::ConnStatus::Online) wait = timings_.reconnectFirst;
    metrics_->reconnects.Inc();
    log::Info("Waiting %d seconds before reconnecting",
              std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    co_await chan::Sleep(wait);
    wait = std::min(wait * 2, timings_.reconnectMax);
    connStatus_ = mvc::ConnStatus::Reconnecting;
    co_await update();
  }
}

// A failed dial comes back in the result; control turns it into an exception.
awaitable<err::Result<std::unique_ptr<conn::Conn>>> ClientModel::DialServer(std::string_view type) {
  conn::DialOptions limits;
  limits.connect = timings_.dialTimeout;
  limits.proxyHandshake = timings_.handshakeTimeout;
  limits.proxyAnswer = timings_.connectAnswerTimeout;
  if (!proxyUrl_.empty()) {
    co_return co_await conn::DialHttpProxy(proxyUrl_, serverAddr_, type, tlsConfig_, proxyRoots_, limits);
  }
  co_return co_await conn::Dial(serverAddr_, type, tlsConfig_, limits);
}

awaitable<void> ClientModel::control() {
  try {
    auto dialed = co_await DialServer("ctl");
    if (dialed.err) fail(dialed.err);
    std::shared_ptr<conn::Conn> c = std::move(dialed.value);
    // Closed on every way out, a failure's too: the guard goes before the
    // handler runs.
    conn::CloseOnExit closer{*c};

    msg::Auth auth;
    auth.Version = version::kProto;
    auth.MmVersion = version::kMajorMinor;
    auth.User = authToken_;
    auth.OS = "linux";
    auth.Arch = "mipsle";
    auth.ClientId = id_;
    auth.UserId = userId_;
    auth.AuthToken = authToken_;
    auth.ClientToken = clientToken_;
    // The TLS handshake comes with this first write.
    c->SetDeadline(conn::Clock::now() + timings_.handshakeTimeout);
    if (err::Error e = co_await msg::WriteMsg(*c, auth)) fail(e);
    c->SetDeadline(conn::kNoDeadline);

    msg::AuthResp resp;
    c->SetReadDeadline(conn::Clock::now() + timings_.authRespTimeout);
    if (err::Error e = co_await msg::ReadMsgInto(*c, resp)) fail(e);
    // From here on the heartbeat finds a connection that stopped answering.
    c->SetReadDeadline(conn::kNoDeadline);
    if (!resp.Error.empty()) {
      if (resp.Error == "Server Error") fail(err::New("服务器错误"));
      co_await ctl_.Shutdown(fmt::Sprintf("失败: %s", resp.Error));
      co_return;
    }

    id_ = resp.ClientId;
    Info("Authenticated with server, client id: %v", id_);
    co_await update();

    auto lastPong = std::make_shared<LastPong>();
    lastPong->Touch();
    ctl_.Go(heartbeat(lastPong, c));

    for (;;) {
      auto m = co_await msg::ReadMsg(*c);
      if (m.err) fail(m.err);
      co_await dispatch(*c, std::move(m.value), *lastPong);
    }
  } catch (const std::exception& e) {
    log::Error("control recovering from failure %v", e.what());
  }
}

awaitable<void> ClientModel::dispatch(conn::Conn& c, msg::Message m, LastPong& lastPong) {
  if (std::holds_alternative<msg::Pong>(m)) {
    lastPong.Touch();
  } else if (std::holds_alternative<msg::ReqProxy>(m)) {
    // Runs as a task of its own, so the control loop goes on reading meanwhile.
    ctl_.Go(proxy());
  } else if (auto* t = std::get_if<msg::NewTunnel>(&m)) {
    if (!t->Error.empty()) {
      co_await refusedTunnel();
    } else {
      co_await newTunnel(c, *t);
    }
  } else {
    c.Warn("Ignoring unknown control message %v ", describe(m));
  }
}

// Awaited by the read loop, so the closing pause also holds back the messages that follow.
// Counting from zero, refusals one to four log and pause; the fifth also asks for shutdown.
awaitable<void> ClientModel::refusedTunnel() {
  ++countNewTunnelError_;
  Error("%s", kTunnelRefused);
  if (countNewTunnelError_ >= kMaxTunnelRefusals) co_await ctl_.Shutdown(std::string(kTunnelRefused));
  co_await chan::Sleep(timings_.refusalPause);
}

awaitable<void> ClientModel::newTunnel(conn::Conn& c, const msg::NewTunnel& m) {
  // IsTls outranks the protocol name: a message with Protocol "http" and IsTls set gets the tls
  // handler.
  auto found = protoMap_.find(m.IsTls ? std::string("tls") : m.Protocol);
  if (found == protoMap_.end()) {
    // The server only announces the registry's protocols; a tunnel without
    // a handler could not serve a single connection.
    c.Warn("Ignoring tunnel %s with unsupported protocol %q", m.Url, m.Protocol);
    co_return;
  }
  const std::shared_ptr<proto::Protocol>& handler = found->second;
  // Keyed by URL, so announcing the same URL again replaces its entry instead of adding a second.
  tunnels_[m.Url] = mvc::Tunnel{m.Url, handler, m.LocalAddr};
  c.Debug("Tunnel %s uses the %s handler", m.Url, handler->GetName());
  // Compares the chosen handler, not the protocol name, so a tunnel switched to tls above skips
  // this reply.
  if (handler == protoMap_.at("udp")) {
    if (err::Error e = co_await msg::WriteMsg(c, msg::TunnelAlready{})) {
      c.Error("注册UDP隧道失败");
      co_return;
    }
  }
  // Run reads this status after the connection ends to decide whether the wait starts over.
  connStatus_ = mvc::ConnStatus::Online;
  Info("Tunnel established at %v", m.Url);
  // The login and the control's start-up leave their peak behind in the heap.
  SweepHeapSoon(co_await boost::asio::this_coro::executor);
  co_await update();
}

}  // namespace orvex::client
