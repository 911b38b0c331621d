#include "conn/conn.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "lib/fmt/fmt.h"
#include "util/id.h"

namespace orvex::conn {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// ---- Errors -----------------------------------------------------------------

namespace {

// Our own codes travel through Asio's layers (the TLS stream passes a next
// layer's error up unchanged) and become err::Error values at the top.
class ConnCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "conn"; }
  std::string message(int) const override { return "i/o timeout"; }
};

const ConnCategory& connCategory() {
  static const ConnCategory category;
  return category;
}

error_code timeoutCode() { return {1, connCategory()}; }

std::string codeText(error_code ec) { return ec.message(); }

}  // namespace

std::string Addr::ToString() const {
  const auto& a = endpoint.address();
  if (a.is_v6()) return fmt::Sprintf("[%s]:%d", a.to_string(), endpoint.port());
  return fmt::Sprintf("%s:%d", a.to_string(), endpoint.port());
}

err::Error Eof() {
  static const err::Error kEof = err::New("EOF");
  return kEof;
}

bool IsEof(const err::Error& e) { return e == Eof(); }

err::Error ErrClosed() {
  static const err::Error kClosed = err::New("use of closed network connection");
  return kClosed;
}

err::Error ErrTimeout() {
  static const err::Error kTimeout = err::New(timeoutCode().message());
  return kTimeout;
}

bool IsTimeout(const err::Error& e) { return e == ErrTimeout(); }

bool IsClosedError(const err::Error& e) {
  if (!e) return false;
  // An operation on a connection this process closed, also when a wrapper
  // put words around it.
  if (e.Message().find(ErrClosed().Message()) != std::string::npos) return true;
  static const std::string kHarmless[] = {
      // Cancelled: our own close (or the owner's cancellation) ended it.
      codeText(asio::error::operation_aborted),
      // The socket was closed under the operation by this process.
      codeText(asio::error::bad_descriptor),
      // The peer ended the TCP connection without a TLS close_notify; what
      // came before was whole, so this is an end of stream, not a failure.
      codeText(ssl::error::stream_truncated),
  };
  for (const std::string& text : kHarmless) {
    if (e.Message() == text) return true;
  }
  return false;
}

// ---- Layers -----------------------------------------------------------------

namespace {

using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

// From the process-wide seeded generator, 0 to 2147483647.
std::int32_t drawId() { return static_cast<std::int32_t>(util::RandInt31()); }

// One direction of a socket: its deadline and the operation in flight.
struct Direction {
  Deadline deadline = kNoDeadline;
  bool pending = false;
  bool expired = false;  // the watchdog cut the pending operation
  asio::cancellation_signal cut;
};

// The deadlines of one socket. Setting one only stores it; a single timer
// per socket, armed for the earliest deadline of an operation in flight,
// looks again when it fires and re-arms for a deadline that was pushed
// forward meanwhile. A copy loop that pushes its deadlines on every pass so
// costs one timer wake per idle period, not a system call per pass.
class Watch : public std::enable_shared_from_this<Watch> {
 public:
  explicit Watch(const asio::any_io_executor& ex) : timer_(ex) {}

  Direction read;
  Direction write;

  void Set(Direction& d, Deadline t) {
    d.deadline = t;
    // Only a deadline earlier than the armed one needs the timer now.
    if (d.pending && t != kNoDeadline) armFor(t);
  }

  // At the start of an operation: false when its deadline has passed.
  bool Start(Direction& d) {
    d.expired = false;
    if (d.deadline != kNoDeadline) {
      if (d.deadline <= Clock::now()) {
        d.expired = true;
        return false;
      }
      armFor(d.deadline);
    }
    d.pending = true;
    return true;
  }

  static bool Overdue(const Direction& d) {
    return d.deadline != kNoDeadline && d.deadline <= Clock::now();
  }

  void Done(Direction& d) {
    d.pending = false;
    d.cut.slot().clear();
  }

  void Stop() {
    ++generation_;
    armed_ = false;
    timer_.cancel();
  }

 private:
  void armFor(Deadline t) {
    if (armed_ && armedAt_ <= t) return;  // it fires in time and looks again
    armed_ = true;
    armedAt_ = t;
    timer_.expires_at(t);
    timer_.async_wait([self = weak_from_this(), generation = ++generation_](error_code) {
      auto w = self.lock();
      // A stale wait: re-armed or stopped since.
      if (!w || w->generation_ != generation) return;
      w->fire();
    });
  }

  void fire() {
    armed_ = false;
    const Deadline now = Clock::now();
    for (Direction* d : {&read, &write}) {
      if (d->pending && d->deadline != kNoDeadline && d->deadline <= now && !d->expired) {
        d->expired = true;
        d->cut.emit(asio::cancellation_type::terminal);
      }
    }
    for (Direction* d : {&read, &write}) {
      if (d->pending && d->deadline != kNoDeadline && !d->expired) armFor(d->deadline);
    }
  }

  asio::steady_timer timer_;
  bool armed_ = false;
  Deadline armedAt_{};
  std::uint64_t generation_ = 0;
};

// A stream of the layer stack: the socket at the bottom, TLS layers above.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual asio::any_io_executor Executor() = 0;
  virtual void AsyncReadSome(asio::mutable_buffer b, IoHandler h) = 0;
  virtual void AsyncWriteSome(asio::const_buffer b, IoHandler h) = 0;
  // Runs the layer's handshake; nothing for the socket.
  virtual asio::awaitable<error_code> Handshake() { co_return error_code{}; }
  // The text of a failed handshake.
  virtual std::string HandshakeError(error_code ec) { return codeText(ec); }
};

// Any layer seen as an Asio stream: the next layer of a TLS stream, so TLS
// runs over the socket or over another TLS layer alike.
class LayerStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = LayerStream;

  explicit LayerStream(Layer& layer) : layer_(&layer) {}

  executor_type get_executor() { return layer_->Executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](IoHandler h, Layer* layer, asio::mutable_buffer b) {
          layer->AsyncReadSome(b, std::move(h));
        },
        token, layer_, first<asio::mutable_buffer>(buffers));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](IoHandler h, Layer* layer, asio::const_buffer b) {
          layer->AsyncWriteSome(b, std::move(h));
        },
        token, layer_, first<asio::const_buffer>(buffers));
  }

 private:
  // A "some" operation may move less than offered: the first non-empty
  // buffer is enough.
  template <typename Buffer, typename Buffers>
  static Buffer first(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  Layer* layer_;
};

// Cancels the operation of a direction when the caller's own cancellation
// slot fires, so that cancelling a task also reaches its socket operation.
struct ForwardCancel {
  asio::cancellation_signal* cut;
  void operator()(asio::cancellation_type_t type) const { cut->emit(type); }
};

// Completes an operation of a direction: ends it in the watch and turns a
// cut by the watchdog into a timeout.
struct Finish {
  std::shared_ptr<Watch> watch;
  Direction* d;
  asio::cancellation_slot upstream;
  IoHandler handler;

  void operator()(error_code ec, std::size_t n) {
    watch->Done(*d);
    if (upstream.is_connected()) upstream.clear();
    if (ec == asio::error::operation_aborted && d->expired) ec = timeoutCode();
    std::move(handler)(ec, n);
  }
};

class SocketLayer final : public Layer {
 public:
  explicit SocketLayer(tcp::socket socket)
      : socket_(std::move(socket)), watch_(std::make_shared<Watch>(socket_.get_executor())) {}
  ~SocketLayer() override { watch_->Stop(); }

  tcp::socket& Socket() { return socket_; }
  Watch& Deadlines() { return *watch_; }

  void Close(error_code& ec) {
    watch_->Stop();
    socket_.close(ec);
  }

  asio::any_io_executor Executor() override { return socket_.get_executor(); }

  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override {
    Direction& d = watch_->read;
    if (!begin(d, h)) return;
    socket_.async_read_some(b, asio::bind_cancellation_slot(d.cut.slot(), finish(d, std::move(h))));
  }

  void AsyncWriteSome(asio::const_buffer b, IoHandler h) override {
    Direction& d = watch_->write;
    if (!begin(d, h)) return;
    socket_.async_write_some(b, asio::bind_cancellation_slot(d.cut.slot(), finish(d, std::move(h))));
  }

 private:
  // False when the operation is already overdue; it has been completed then.
  bool begin(Direction& d, IoHandler& h) {
    if (watch_->Start(d)) return true;
    asio::post(socket_.get_executor(), asio::append(std::move(h), timeoutCode(), std::size_t{0}));
    return false;
  }

  Finish finish(Direction& d, IoHandler h) {
    asio::cancellation_slot upstream = asio::get_associated_cancellation_slot(h);
    if (upstream.is_connected()) upstream.template emplace<ForwardCancel>(ForwardCancel{&d.cut});
    return Finish{watch_, &d, upstream, std::move(h)};
  }

  tcp::socket socket_;
  std::shared_ptr<Watch> watch_;
};

bool isIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

class TlsLayer final : public Layer {
 public:
  TlsLayer(Layer& next, const TlsConfig& config, ssl::stream_base::handshake_type role)
      : ctx_(config.ctx), stream_(LayerStream(next), *ctx_), role_(role) {
    if (role_ != ssl::stream_base::client) return;
    SSL* ssl = stream_.native_handle();
    const std::string& name = config.serverName;
    const bool ip = isIpAddress(name);
    // SNI carries host names only.
    if (!ip) ::SSL_set_tlsext_host_name(ssl, name.c_str());
    X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl);
    ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (ip) {
      ::X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      ::X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    stream_.set_verify_mode(ssl::verify_peer);
  }

  asio::any_io_executor Executor() override { return stream_.get_executor(); }

  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override {
    stream_.async_read_some(b, std::move(h));
  }

  void AsyncWriteSome(asio::const_buffer b, IoHandler h) override {
    stream_.async_write_some(b, std::move(h));
  }

  asio::awaitable<error_code> Handshake() override {
    auto [ec] = co_await stream_.async_handshake(role_, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  std::string HandshakeError(error_code ec) override {
    if (ec.category() != asio::error::get_ssl_category()) return codeText(ec);
    long verify = ::SSL_get_verify_result(stream_.native_handle());
    if (verify != X509_V_OK) {
      return fmt::Sprintf("tls: failed to verify certificate: %s",
                          ::X509_verify_cert_error_string(verify));
    }
    return fmt::Sprintf("tls: %s", codeText(ec));
  }

 private:
  std::shared_ptr<ssl::context> ctx_;  // outlives the stream made with it
  ssl::stream<LayerStream> stream_;
  ssl::stream_base::handshake_type role_;
};

// ---- The logged connection --------------------------------------------------

class LoggedConn final : public Conn {
 public:
  LoggedConn(tcp::socket socket, std::string_view type) : id_(drawId()), typ_(type) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    local_.endpoint = socket.local_endpoint(ec);
    remote_.endpoint = socket.remote_endpoint(ec);
    auto bottom = std::make_unique<SocketLayer>(std::move(socket));
    socket_ = bottom.get();
    layers_.push_back(std::move(bottom));
    logger_.AddLogPrefix(Id());
  }

  ~LoggedConn() override {
    error_code ec;
    socket_->Close(ec);
    // Each layer refers to the one below it.
    while (!layers_.empty()) layers_.pop_back();
  }

  asio::awaitable<IoResult> Read(std::span<char> buf) override {
    if (closed_) co_return IoResult{0, ErrClosed()};
    if (Watch::Overdue(socket_->Deadlines().read)) co_return IoResult{0, ErrTimeout()};
    if (handshaken_ < layers_.size()) {
      if (err::Error e = co_await handshake()) co_return IoResult{0, e};
    }
    if (buf.empty()) co_return IoResult{};
    LayerStream top(*layers_.back());
    auto [ec, n] = co_await top.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                asio::as_tuple(asio::use_awaitable));
    IoResult result{n, {}};
    if (ec) result.err = toError(ec);
    co_return result;
  }

  asio::awaitable<IoResult> Write(std::span<const char> buf) override {
    if (closed_) co_return IoResult{0, ErrClosed()};
    // Checked before TLS seals a record: one sealed and not sent would
    // break the stream.
    if (Watch::Overdue(socket_->Deadlines().write)) co_return IoResult{0, ErrTimeout()};
    if (writeErr_) co_return IoResult{0, writeErr_};
    if (handshaken_ < layers_.size()) {
      if (err::Error e = co_await handshake()) co_return IoResult{0, e};
    }
    LayerStream top(*layers_.back());
    std::size_t done = 0;
    while (done < buf.size()) {
      auto [ec, n] = co_await top.async_write_some(
          asio::buffer(buf.data() + done, buf.size() - done), asio::as_tuple(asio::use_awaitable));
      done += n;
      if (ec) {
        err::Error e = toError(ec);
        // A TLS record cut short leaves the stream corrupt for every later
        // write; the socket alone can go on.
        if (layers_.size() > 1) writeErr_ = e;
        co_return IoResult{done, e};
      }
      if (n == 0) co_return IoResult{done, err::New("short write")};
    }
    co_return IoResult{done, {}};
  }

  err::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    error_code ec;
    socket_->Close(ec);
    if (!ec) Debug("Closing");
    return {};
  }

  err::Error CloseRead() override {
    if (closed_) return ErrClosed();
    error_code ec;
    socket_->Socket().shutdown(tcp::socket::shutdown_receive, ec);
    if (ec) return err::New(codeText(ec));
    return {};
  }

  err::Error SetDeadline(Deadline t) override {
    if (closed_) return ErrClosed();
    socket_->Deadlines().Set(socket_->Deadlines().read, t);
    socket_->Deadlines().Set(socket_->Deadlines().write, t);
    return {};
  }

  err::Error SetReadDeadline(Deadline t) override {
    if (closed_) return ErrClosed();
    socket_->Deadlines().Set(socket_->Deadlines().read, t);
    return {};
  }

  err::Error SetWriteDeadline(Deadline t) override {
    if (closed_) return ErrClosed();
    socket_->Deadlines().Set(socket_->Deadlines().write, t);
    return {};
  }

  std::string Id() const override { return fmt::Sprintf("%s:%x", typ_, id_); }

  void SetType(std::string_view type) override {
    std::string old = Id();
    typ_ = type;
    logger_.ClearLogPrefixes();
    logger_.AddLogPrefix(Id());
    Info("Renamed connection %s", old);
  }

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

  err::Error StartTLS(const TlsConfig& config) override {
    if (closed_) return ErrClosed();
    if (!config.ctx) return err::New("tls: no TLS context in the settings");
    if (config.serverName.empty()) {
      return err::New("tls: no server name to check the server's certificate against");
    }
    layers_.push_back(std::make_unique<TlsLayer>(*layers_.back(), config, ssl::stream_base::client));
    return {};
  }

  err::Error ServTls(const TlsConfig& config) override {
    if (closed_) return ErrClosed();
    if (!config.ctx) return err::New("tls: no TLS context in the settings");
    layers_.push_back(std::make_unique<TlsLayer>(*layers_.back(), config, ssl::stream_base::server));
    return {};
  }

  chan::Mutex& WriteLock() override { return writeLock_; }

  void AddLogPrefix(std::string_view prefix) override { logger_.AddLogPrefix(prefix); }
  void ClearLogPrefixes() override { logger_.ClearLogPrefixes(); }
  std::string_view LogPrefix() const override { return logger_.LogPrefix(); }
  bool Enabled(log::Level level) const override { return logger_.Enabled(level); }
  void Emit(log::Level level, std::uint32_t line, std::string message) override {
    logger_.Emit(level, line, std::move(message));
  }

 private:
  err::Error toError(error_code ec) const {
    if (closed_) return ErrClosed();
    if (ec == timeoutCode()) return ErrTimeout();
    if (ec == asio::error::eof) return Eof();
    if (ec.category() == asio::error::get_ssl_category()) {
      return err::New(fmt::Sprintf("tls: %s", codeText(ec)));
    }
    return err::New(codeText(ec));
  }

  // Runs the handshakes of the layers not yet shaken, bottom up, once: a
  // read and a write that both come first share one handshake, and its
  // failure stays the connection's answer.
  asio::awaitable<err::Error> handshake() {
    chan::LockGuard guard;
    try {
      guard = co_await handshakeLock_.Scoped();
    } catch (const boost::system::system_error& e) {
      co_return err::New(codeText(e.code()));
    }
    while (!handshakeErr_ && handshaken_ < layers_.size()) {
      Layer& layer = *layers_[handshaken_];
      error_code ec = co_await layer.Handshake();
      if (ec) {
        if (closed_) {
          handshakeErr_ = ErrClosed();
        } else if (ec == timeoutCode()) {
          handshakeErr_ = ErrTimeout();
        } else {
          handshakeErr_ = err::New(layer.HandshakeError(ec));
        }
        break;
      }
      ++handshaken_;
    }
    if (closed_) co_return ErrClosed();
    co_return handshakeErr_;
  }

  log::PrefixLogger logger_;
  std::int32_t id_;
  std::string typ_;
  // layers_[0] is the socket; each TLS layer runs over the one before it.
  std::vector<std::unique_ptr<Layer>> layers_;
  SocketLayer* socket_ = nullptr;
  std::size_t handshaken_ = 1;  // layers whose handshake is done; the socket has none
  err::Error handshakeErr_;
  err::Error writeErr_;  // sticky once a TLS write failed
  chan::Mutex handshakeLock_;
  chan::Mutex writeLock_;
  Addr local_;
  Addr remote_;
  bool closed_ = false;
};

// Splits host:port by Go's rules ("[::1]:80" for IPv6); an empty port is
// missing too. The error reads "dial tcp: address <addr>: <why>".
err::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return fmt::Errorf("dial tcp: address %s: %s", address, why);
  };
  const std::size_t npos = std::string_view::npos;
  std::size_t colon = address.rfind(':');
  if (colon == npos) return fail("missing port in address");
  std::string_view host;
  std::size_t noOpen = 0, noClose = 0;  // where '[' and ']' may no longer appear
  if (address.front() == '[') {
    std::size_t end = address.find(']');
    if (end == npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(address[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = address.substr(1, end - 1);
    noOpen = 1;
    noClose = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != npos) return fail("too many colons in address");
  }
  if (address.find('[', noOpen) != npos) return fail("unexpected '[' in address");
  if (address.find(']', noClose) != npos) return fail("unexpected ']' in address");
  std::string_view port = address.substr(colon + 1);
  if (port.empty()) return fail("missing port in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

}  // namespace

std::unique_ptr<Conn> wrapConn(tcp::socket socket, std::string_view type) {
  return std::make_unique<LoggedConn>(std::move(socket), type);
}

asio::awaitable<err::Result<std::unique_ptr<Conn>>> Dial(std::string_view address,
                                                         std::string_view type,
                                                         std::optional<TlsConfig> tls) {
  auto hostPort = splitHostPort(address);
  if (hostPort.err) co_return hostPort.err;
  const std::string addressText(address);
  auto ex = co_await asio::this_coro::executor;

  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(
      hostPort.value.first, hostPort.value.second, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fmt::Errorf("dial tcp: lookup %s: %s", hostPort.value.first, codeText(rec));

  tcp::socket socket(ex);
  auto [cec, endpoint] =
      co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return fmt::Errorf("dial tcp %s: connect: %s", addressText, codeText(cec));

  std::unique_ptr<Conn> c = wrapConn(std::move(socket), type);
  c->Debug("New connection to: %v", c->RemoteAddr());
  if (tls) {
    if (err::Error e = c->StartTLS(*tls)) {
      c->Close();
      co_return e;
    }
  }
  co_return c;
}

}  // namespace orvex::conn
