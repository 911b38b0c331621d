#include "conn/conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "conn/resolve.h"
#include "conn/sessions.h"
#include "lib/fmt/fmt.h"
#include "lib/text/host_port.h"
#include "lib/thread/thread.h"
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

err::Kind KindOf(error_code ec) {
  using err::Kind;
  if (ec == timeoutCode()) return Kind::kTimeout;
  // A read's clean end becomes Eof() where it is read; anywhere else the
  // peer left in the middle.
  if (ec == asio::error::eof) return Kind::kUnexpectedEof;
  // Cancelled: our own close (or the owner's cancellation) ended it.
  if (ec == asio::error::operation_aborted) return Kind::kClosed;
  // The socket was closed under the operation by this process.
  if (ec == asio::error::bad_descriptor) return Kind::kClosed;
  // The peer ended the TCP connection without a TLS close_notify; what
  // came before was whole, so this is an end of stream, not a failure.
  if (ec == ssl::error::stream_truncated) return Kind::kClosed;
  if (ec == asio::error::connection_refused) return Kind::kRefused;
  if (ec == asio::error::connection_reset) return Kind::kReset;
  if (ec.category() == asio::error::get_ssl_category()) return Kind::kTls;
  return Kind::kOther;
}

err::Error FromCode(error_code ec) { return err::New(KindOf(ec), codeText(ec)); }

std::string Addr::ToString() const {
  const auto& a = endpoint.address();
  if (a.is_v6()) return fmt::Sprintf("[%s]:%d", a.to_string(), endpoint.port());
  return fmt::Sprintf("%s:%d", a.to_string(), endpoint.port());
}

err::Error Eof() {
  static const err::Error kEof = err::New(err::Kind::kEof, "EOF");
  return kEof;
}

bool IsEof(const err::Error& e) { return e.Is(err::Kind::kEof); }

err::Error ErrClosed() {
  static const err::Error kClosed = err::New(err::Kind::kClosed, "use of closed network connection");
  return kClosed;
}

err::Error ErrTimeout() {
  static const err::Error kTimeout = err::New(err::Kind::kTimeout, timeoutCode().message());
  return kTimeout;
}

bool IsTimeout(const err::Error& e) { return e.Is(err::Kind::kTimeout); }

bool IsClosedError(const err::Error& e) { return e.Is(err::Kind::kClosed); }

err::Error Conn::MoveTo(const asio::any_io_executor&) {
  return err::New("this connection cannot move to another loop");
}

// ---- Layers -----------------------------------------------------------------

namespace {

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

// Cancels the operation of a direction when the caller's own cancellation
// slot fires, so that cancelling a task also reaches its socket operation.
struct ForwardCancel {
  asio::cancellation_signal* cut;
  void operator()(asio::cancellation_type_t type) const { cut->emit(type); }
};

// What a layer needs from the socket before an operation can go on.
enum class Want { kNothing, kRead, kWrite };

// The outcome of one attempt that never waits: bytes moved, or an error;
// would_block (with what the socket must become) when it has to wait.
struct Step {
  std::size_t n = 0;
  error_code ec;
  Want want = Want::kNothing;
};

Step wouldBlock(Want w) { return Step{0, asio::error::would_block, w}; }

bool blocked(const Step& s) { return s.ec == asio::error::would_block; }

// A layer of the stack: the socket at the bottom, TLS layers above. Every
// operation is tried at once on the non-blocking socket; only a would_block
// makes the connection wait for the socket, and then it tries again.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual Step ReadSome(char* p, std::size_t n) = 0;
  virtual Step WriteSome(const char* p, std::size_t n) = 0;
  // Bytes received and held above the socket, which a read may find without
  // the socket becoming readable.
  virtual bool Buffered() const { return false; }
  // One step of the layer's handshake; nothing to do for the socket.
  virtual Step Handshake() { return {}; }
  // The text of a failed handshake.
  virtual std::string HandshakeError(error_code ec) { return codeText(ec); }
  // Ends the layer towards the peer without waiting for it: a TLS
  // close_notify, sent when it fits into the socket now.
  virtual void Shutdown() {}
};

// How long a closed TLS connection goes on reading for the peer's end.
constexpr std::chrono::seconds kLingerLimit{3};

// Owns a socket whose writing half is shut: reads and drops what arrives
// until the end of the stream, an error or kLingerLimit, then closes it.
class lingerDrain : public std::enable_shared_from_this<lingerDrain> {
 public:
  explicit lingerDrain(tcp::socket s) : socket_(std::move(s)), limit_(socket_.get_executor()) {}

  void Start() {
    limit_.expires_after(kLingerLimit);
    limit_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->stop();
    });
    drain();
  }

 private:
  void drain() {
    char scratch[4096];
    for (;;) {
      ssize_t r = ::recv(socket_.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      stop();  // the peer's end, or a failure
      return;
    }
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (!ec) self->drain();
    });
  }

  void stop() {
    error_code ec;
    limit_.cancel();
    socket_.close(ec);
  }

  tcp::socket socket_;
  asio::steady_timer limit_;
};

class SocketLayer final : public Layer {
 public:
  explicit SocketLayer(tcp::socket socket)
      : socket_(std::move(socket)), watch_(std::make_shared<Watch>(socket_.get_executor())) {
    error_code ec;
    socket_.non_blocking(true, ec);
  }
  ~SocketLayer() override { watch_->Stop(); }

  tcp::socket& Socket() { return socket_; }
  Watch& Deadlines() { return *watch_; }

  // A closed socket has nothing on a reactor: only its watchdog and the
  // socket object are made anew for ex's loop, so that the layer can be
  // destroyed there.
  void MoveClosedTo(const asio::any_io_executor& ex) {
    watch_->Stop();
    watch_ = std::make_shared<Watch>(ex);
    socket_ = tcp::socket(ex);
  }

  // The descriptor leaves this loop's reactor for ex's; the deadlines go
  // along, the watchdog is made anew on ex's loop.
  error_code MoveTo(const asio::any_io_executor& ex) {
    error_code ec;
    const tcp::endpoint local = socket_.local_endpoint(ec);
    if (ec) return ec;
    // Made before the socket leaves this loop: a loop without a reactor
    // yet throws here when it cannot make one.
    std::optional<tcp::socket> there;
    try {
      there.emplace(ex);
    } catch (const boost::system::system_error& e) {
      return e.code();
    }
    tcp::socket::native_handle_type fd = socket_.release(ec);
    if (ec) return ec;
    tcp::socket& moved = *there;
    moved.assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return ec;
    }
    moved.non_blocking(true, ec);
    socket_ = std::move(moved);
    auto watch = std::make_shared<Watch>(ex);
    watch->read.deadline = watch_->read.deadline;
    watch->write.deadline = watch_->write.deadline;
    watch_->Stop();
    watch_ = std::move(watch);
    return {};
  }

  void Close(error_code& ec) {
    watch_->Stop();
    socket_.close(ec);
  }

  // Ends the connection after a TLS close_notify: the writing half is shut
  // at once and the socket handed to a drain that reads and drops what still
  // comes until the peer closes too, or kLingerLimit. Closing a socket that
  // then receives anything (unread bytes, a late session ticket) resets the
  // connection, and the reset would cost the peer what we wrote last and it
  // has not read yet. Pending operations end now, as with Close.
  void Linger() {
    watch_->Stop();
    error_code ec;
    socket_.cancel(ec);
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    auto drain = std::make_shared<lingerDrain>(std::move(socket_));
    drain->Start();
  }

  Step ReadSome(char* p, std::size_t n) override {
    for (;;) {
      ssize_t r = ::recv(socket_.native_handle(), p, n, 0);
      if (r > 0) return Step{static_cast<std::size_t>(r), {}};
      if (r == 0) return Step{0, n == 0 ? error_code{} : error_code(asio::error::eof)};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wouldBlock(Want::kRead);
      return Step{0, error_code(errno, asio::error::get_system_category())};
    }
  }

  Step WriteSome(const char* p, std::size_t n) override {
    for (;;) {
      ssize_t r = ::send(socket_.native_handle(), p, n, MSG_NOSIGNAL);
      if (r >= 0) return Step{static_cast<std::size_t>(r), {}};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wouldBlock(Want::kWrite);
      return Step{0, error_code(errno, asio::error::get_system_category())};
    }
  }

 private:
  tcp::socket socket_;
  std::shared_ptr<Watch> watch_;
};

bool isIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// OpenSSL over the layer below through one BIO of ours, which calls that
// layer's non-blocking operations directly: no buffers between OpenSSL and
// the socket but OpenSSL's own, which it releases while the connection is
// idle.
class TlsLayer final : public Layer {
 public:
  TlsLayer(Layer& next, const TlsConfig& config, bool client)
      : ctx_(config.ctx), next_(next), ssl_(::SSL_new(ctx_->native_handle())) {
    if (!ssl_) throw std::bad_alloc();
    BIO* bio = ::BIO_new(bioMethod());
    if (!bio) {
      ::SSL_free(ssl_);
      throw std::bad_alloc();
    }
    ::BIO_set_data(bio, this);
    ::BIO_set_init(bio, 1);
    ::SSL_set_bio(ssl_, bio, bio);
    ::SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                             SSL_MODE_RELEASE_BUFFERS);
    // Whole records (and what follows them) in one read of the socket.
    ::SSL_set_read_ahead(ssl_, 1);
    if (!client) {
      ::SSL_set_accept_state(ssl_);
      return;
    }
    ::SSL_set_connect_state(ssl_);
    const std::string& name = config.serverName;
    const bool ip = isIpAddress(name);
    // SNI carries host names only.
    if (!ip) ::SSL_set_tlsext_host_name(ssl_, name.c_str());
    X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl_);
    ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (ip) {
      ::X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      ::X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    ::SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    if (!config.address.empty()) {
      sessionKey_ = SessionKey(name, config.address);
      ResumeSession(ssl_, &sessionKey_);
    }
  }

  ~TlsLayer() override { ::SSL_free(ssl_); }

  TlsLayer(const TlsLayer&) = delete;
  TlsLayer& operator=(const TlsLayer&) = delete;

  Step ReadSome(char* p, std::size_t n) override {
    if (n == 0) return {};
    Step s = run(::SSL_read(begin(), p, clampInt(n)));
    // Nothing more to read: the record buffers go while the connection
    // waits (they stay when they hold a part of a record).
    if (blocked(s)) ::SSL_free_buffers(ssl_);
    return s;
  }

  Step WriteSome(const char* p, std::size_t n) override {
    if (n == 0) return {};
    return run(::SSL_write(begin(), p, clampInt(n)));
  }

  bool Buffered() const override { return ::SSL_has_pending(ssl_) == 1 || next_.Buffered(); }

  Step Handshake() override {
    Step s = run(::SSL_do_handshake(begin()));
    s.n = 0;
    // While the peer's answer is awaited the record buffers go too.
    if (blocked(s)) ::SSL_free_buffers(ssl_);
    return s;
  }

  std::string HandshakeError(error_code ec) override {
    if (ec.category() != asio::error::get_ssl_category()) return codeText(ec);
    long verify = ::SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      return fmt::Sprintf("tls: failed to verify certificate: %s",
                          ::X509_verify_cert_error_string(verify));
    }
    return fmt::Sprintf("tls: %s", codeText(ec));
  }

  void Shutdown() override {
    // Only after a finished handshake and over an unbroken record stream.
    if (!::SSL_is_init_finished(ssl_) || broken_) return;
    ::SSL_shutdown(begin());
    ::ERR_clear_error();
  }

  // A write cut short left part of a record in OpenSSL: nothing more may be
  // sent over this layer, a close_notify included.
  void Break() { broken_ = true; }

 private:
  static int clampInt(std::size_t n) {
    constexpr std::size_t kMax = 1 << 30;
    return static_cast<int>(n < kMax ? n : kMax);
  }

  // Before each OpenSSL call. The error queue is the thread's: a layer
  // called from the BIO of the layer above must leave that layer's errors
  // in it, so only the outermost call clears it.
  SSL* begin() {
    if (nesting == 0) ::ERR_clear_error();
    ioErr_ = {};
    want_ = Want::kNothing;
    return ssl_;
  }

  // Turns the result of an OpenSSL call into a step, with the texts the
  // connection has always given.
  Step run(int r) {
    if (r > 0) return Step{static_cast<std::size_t>(r), {}};
    const int e = ::SSL_get_error(ssl_, r);
    switch (e) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        // What the socket must become: the layer below said so when it
        // refused; otherwise it is OpenSSL's own wish.
        if (want_ != Want::kNothing) return wouldBlock(want_);
        return wouldBlock(e == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite);
      case SSL_ERROR_ZERO_RETURN:
        return Step{0, asio::error::eof};
      case SSL_ERROR_SYSCALL:
        if (ioErr_) return Step{0, ioErr_};
        {
          unsigned long code = ::ERR_peek_error();
          if (code != 0) return Step{0, error_code(static_cast<int>(code), asio::error::get_ssl_category())};
        }
        // The stream below ended without a close_notify.
        return Step{0, ssl::error::stream_truncated};
      default: {
        // The earliest error is the cause; it stays queued for a layer above
        // that failed through this one.
        unsigned long code = ::ERR_peek_error();
        if (code == 0) return Step{0, ioErr_ ? ioErr_ : error_code(ssl::error::unspecified_system_error)};
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          return Step{0, ssl::error::stream_truncated};
        }
        return Step{0, error_code(static_cast<int>(code), asio::error::get_ssl_category())};
      }
    }
  }

  // BIO calls under way on this thread: a TLS layer over a TLS layer.
  static inline thread_local int nesting = 0;

  static TlsLayer* of(BIO* bio) { return static_cast<TlsLayer*>(::BIO_get_data(bio)); }

  static int bioRead(BIO* bio, char* p, int n) {
    ::BIO_clear_retry_flags(bio);
    TlsLayer* self = of(bio);
    ++nesting;
    Step s = self->next_.ReadSome(p, static_cast<std::size_t>(n));
    --nesting;
    if (blocked(s)) {
      self->want_ = s.want;
      ::BIO_set_retry_read(bio);
      return -1;
    }
    if (s.ec == asio::error::eof) return 0;
    if (s.ec) {
      self->ioErr_ = s.ec;
      return -1;
    }
    return static_cast<int>(s.n);
  }

  static int bioWrite(BIO* bio, const char* p, int n) {
    ::BIO_clear_retry_flags(bio);
    TlsLayer* self = of(bio);
    ++nesting;
    Step s = self->next_.WriteSome(p, static_cast<std::size_t>(n));
    --nesting;
    if (blocked(s)) {
      self->want_ = s.want;
      ::BIO_set_retry_write(bio);
      return -1;
    }
    if (s.ec) {
      self->ioErr_ = s.ec;
      return -1;
    }
    return static_cast<int>(s.n);
  }

  static long bioCtrl(BIO*, int cmd, long, void*) {
    // Writes go straight down, so there is never anything to flush.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
  }

  static BIO_METHOD* bioMethod() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = ::BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "conn layer");
      ::BIO_meth_set_read(m, bioRead);
      ::BIO_meth_set_write(m, bioWrite);
      ::BIO_meth_set_ctrl(m, bioCtrl);
      return m;
    }();
    return method;
  }

  std::shared_ptr<ssl::context> ctx_;  // outlives the SSL object made with it
  Layer& next_;
  SSL* ssl_;
  error_code ioErr_;  // the failure of the layer below in the last call
  Want want_ = Want::kNothing;
  bool broken_ = false;
  std::string sessionKey_;  // where the session is kept; empty: nowhere
};

// ---- Socket records -----------------------------------------------------------

// Asio's reactor keeps a small record per socket and never frees it: a closed
// socket's record waits for the next socket. Made in the middle of a burst of
// connections, those records sit between the connections' blocks, and after
// the burst closes each one keeps a page of the heap resident (a burst of
// 1000 tunnelled connections left about 6 MiB that malloc_trim could not
// return). So the records are made ahead, a batch at a time, on a thread of
// their own: that thread's heap holds nothing else, the sockets take records
// from the reactor's spare ones, and the connections' blocks free whole pages.
class socketRecords {
 public:
  static socketRecords& Of() {
    static socketRecords records;
    return records;
  }

  // A logged connection's socket opened on, closed on, or moved between
  // loops: each loop's reactor keeps records of its own.
  void Opened(const asio::any_io_executor& ex) { add(ex, 1); }
  void Closed(const asio::any_io_executor& ex) { add(ex, -1); }

  // Before a socket is opened on (or moved to) ex's loop: makes a batch of
  // records when the sockets open there now could have taken all made
  // there so far.
  void Reserve(const asio::any_io_executor& ex) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      loopRecords& r = of(ex);
      if (r.live + kHeadroom <= r.made) return;
      r.made += kBatch;
    }
    // Without a thread (no address space for its stack), the sockets make
    // their own records as they always could.
    auto maker = thread::Thread::Start(kMakerStack, [&ex] {
      std::vector<tcp::socket> sockets;
      sockets.reserve(kBatch);
      for (std::size_t i = 0; i < kBatch; ++i) {
        error_code ec;
        sockets.emplace_back(ex);
        sockets.back().open(tcp::v4(), ec);
        // Out of descriptors: the sockets to come make their own records.
        if (ec) break;
      }
      // Closing them hands the records to the reactor's spares.
    });
    if (maker.err) {
      std::lock_guard<std::mutex> guard(lock_);
      of(ex).made -= kBatch;
      return;
    }
    maker.value.Join();
  }

 private:
  // Records per batch, about 11 KiB; sockets in flight beyond the logged
  // connections (dials, lingering closes) are within the headroom.
  static constexpr std::size_t kBatch = 64;
  static constexpr std::size_t kHeadroom = 16;
  // The main loop, the data loops and a few short-lived ones (a login's).
  static constexpr std::size_t kLoops = 16;
  // Opening and closing sockets takes a few KiB of stack.
  static constexpr std::size_t kMakerStack = 64 * 1024;

  struct loopRecords {
    const asio::execution_context* ctx = nullptr;
    std::size_t made = 0;
    std::size_t live = 0;  // logged connections' sockets on the loop
  };

  // The loop's entry; lock_ held. Loops that are gone (a login's, a test's)
  // leave theirs behind until a new loop needs the room.
  loopRecords& of(const asio::any_io_executor& ex) {
    const asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
    auto it = std::find_if(loops_.begin(), loops_.end(), [&](const loopRecords& r) { return r.ctx == ctx; });
    if (it != loops_.end()) return *it;
    if (loops_.size() >= kLoops) loops_.erase(loops_.begin());
    loops_.push_back(loopRecords{ctx, 0, 0});
    return loops_.back();
  }

  void add(const asio::any_io_executor& ex, int n) {
    std::lock_guard<std::mutex> guard(lock_);
    loopRecords& r = of(ex);
    if (n > 0 || r.live > 0) r.live += static_cast<std::size_t>(n);
  }

  std::mutex lock_;  // loops of several threads open, close and move sockets
  std::vector<loopRecords> loops_;
};

// ---- The logged connection --------------------------------------------------

class LoggedConn final : public Conn {
 public:
  LoggedConn(tcp::socket socket, std::string_view type, bool quiet = false)
      : id_(drawId()), typ_(type), quiet_(quiet) {
    socketRecords::Of().Opened(socket.get_executor());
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
    socketRecords::Of().Closed(socket_->Socket().get_executor());
    error_code ec;
    socket_->Close(ec);
    // Each layer refers to the one below it.
    while (!layers_.empty()) layers_.pop_back();
  }

  asio::awaitable<IoResult> Read(std::span<char> buf) override { return read(buf, true); }

  asio::awaitable<IoResult> ReadNow(std::span<char> buf) override { return read(buf, false); }

  // Not a coroutine itself: an idle connection waits in waitReadable, whose
  // frame is then the only one the wait keeps.
  asio::awaitable<err::Error> WaitReadable() override {
    if (closed_) return ready(ErrClosed());
    if (Watch::Overdue(socket_->Deadlines().read)) return ready(ErrTimeout());
    if (handshaken_ < layers_.size()) return handshakeThenWaitReadable();
    if (!needsReadWait()) return ready(err::Error());
    return waitReadable();
  }

  asio::awaitable<IoResult> Write(std::span<const char> buf) override {
    Watch& w = socket_->Deadlines();
    if (closed_) co_return IoResult{0, ErrClosed()};
    // Checked before TLS seals a record: one sealed and not sent would
    // break the stream.
    if (Watch::Overdue(w.write)) co_return IoResult{0, ErrTimeout()};
    if (writeErr_) co_return IoResult{0, writeErr_};
    if (handshaken_ < layers_.size()) {
      if (err::Error e = co_await handshake()) co_return IoResult{0, e};
    }
    std::size_t done = 0;
    while (done < buf.size()) {
      Step s = layers_.back()->WriteSome(buf.data() + done, buf.size() - done);
      error_code ec = s.ec;
      if (blocked(s)) {
        ec = co_await wait(w.write, s.want);
        if (!ec) continue;
      }
      done += s.n;
      if (ec) {
        err::Error e = toError(ec);
        // A TLS record cut short leaves the stream corrupt for every later
        // write; the socket alone can go on.
        if (layers_.size() > 1) {
          writeErr_ = e;
          for (std::size_t i = 1; i < layers_.size(); ++i) {
            static_cast<TlsLayer&>(*layers_[i]).Break();
          }
        }
        co_return IoResult{done, e};
      }
      if (s.n == 0) co_return IoResult{done, err::New("short write")};
    }
    co_return IoResult{done, {}};
  }

  err::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    if (layers_.size() > 1) {
      // close_notify from the top down, each only as far as the socket takes
      // it now; the peer's answer is not awaited.
      if (handshaken_ == layers_.size() && !writing_) {
        for (std::size_t i = layers_.size(); i-- > 1;) layers_[i]->Shutdown();
      }
      socket_->Linger();
    }
    error_code ec;
    socket_->Close(ec);
    if (!ec) Debug("Closing");
    return {};
  }

  err::Error CloseRead() override {
    if (closed_) return ErrClosed();
    error_code ec;
    socket_->Socket().shutdown(tcp::socket::shutdown_receive, ec);
    if (ec) return FromCode(ec);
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
    if (!config.ctx) return err::New(err::Kind::kTls, "tls: no TLS context in the settings");
    if (config.serverName.empty()) {
      return err::New(err::Kind::kTls, "tls: no server name to check the server's certificate against");
    }
    layers_.push_back(std::make_unique<TlsLayer>(*layers_.back(), config, true));
    return {};
  }

  err::Error ServTls(const TlsConfig& config) override {
    if (closed_) return ErrClosed();
    if (!config.ctx) return err::New(err::Kind::kTls, "tls: no TLS context in the settings");
    layers_.push_back(std::make_unique<TlsLayer>(*layers_.back(), config, false));
    return {};
  }

  chan::Mutex& WriteLock() override { return writeLock_; }

  err::Error MoveTo(const asio::any_io_executor& ex) override {
    if (closed_) {
      socketRecords::Of().Closed(socket_->Socket().get_executor());
      socket_->MoveClosedTo(ex);
      socketRecords::Of().Opened(ex);
      return {};
    }
    socketRecords::Of().Reserve(ex);
    const asio::any_io_executor from = socket_->Socket().get_executor();
    if (error_code ec = socket_->MoveTo(ex)) return FromCode(ec);
    socketRecords::Of().Closed(from);
    socketRecords::Of().Opened(ex);
    // What the last read found (readDry_) still holds: the new loop's
    // reactor reports a socket that became readable before it was
    // registered. Trying a read first instead would borrow a copy buffer
    // for every pair handed over.
    inlineReads_ = 0;
    return {};
  }

  void AddLogPrefix(std::string_view prefix) override { logger_.AddLogPrefix(prefix); }
  void ClearLogPrefixes() override { logger_.ClearLogPrefixes(); }
  std::string_view LogPrefix() const override { return logger_.LogPrefix(); }
  bool Enabled(log::Level level) const override { return !quiet_ && logger_.Enabled(level); }
  void Emit(log::Level level, std::uint32_t line, std::string message) override {
    logger_.Emit(level, line, std::move(message));
  }

 private:
  err::Error toError(error_code ec) const {
    if (closed_) return ErrClosed();
    if (ec == timeoutCode()) return ErrTimeout();
    if (ec == asio::error::eof) return Eof();
    if (ec.category() == asio::error::get_ssl_category()) {
      return fmt::Errorf(err::Kind::kTls, "tls: %s", codeText(ec));
    }
    return FromCode(ec);
  }

  asio::awaitable<IoResult> read(std::span<char> buf, bool waiting) {
    Watch& w = socket_->Deadlines();
    if (closed_) co_return IoResult{0, ErrClosed()};
    if (Watch::Overdue(w.read)) co_return IoResult{0, ErrTimeout()};
    if (handshaken_ < layers_.size()) {
      if (err::Error e = co_await handshake()) co_return IoResult{0, e};
    }
    if (buf.empty()) co_return IoResult{};
    // A source that always has data never waits, so every so many reads it
    // lets the loop's other tasks run.
    if (++inlineReads_ >= kInlineReads) {
      inlineReads_ = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (closed_) co_return IoResult{0, ErrClosed()};
    }
    for (;;) {
      Step s = layers_.back()->ReadSome(buf.data(), buf.size());
      if (!blocked(s)) co_return IoResult{s.n, s.ec ? toError(s.ec) : err::Error()};
      inlineReads_ = 0;
      readDry_ = true;
      readWant_ = s.want;
      if (!waiting) co_return IoResult{};
      if (error_code ec = co_await wait(w.read, s.want)) co_return IoResult{0, toError(ec)};
      readDry_ = false;
    }
  }

  static asio::awaitable<err::Error> ready(err::Error e) { co_return e; }

  // The socket's readiness is reported on a change only, so a wait is right
  // only after an attempt found nothing.
  bool needsReadWait() const { return readDry_ && !layers_.back()->Buffered(); }

  asio::awaitable<err::Error> handshakeThenWaitReadable() {
    if (err::Error e = co_await handshake()) co_return e;
    if (!needsReadWait()) co_return err::Error();
    co_return co_await waitReadable();
  }

  // The socket ready for what the layers want, cut by d's signal.
  auto socketReady(Direction& d, Want want) {
    return socket_->Socket().async_wait(
        want == Want::kWrite ? tcp::socket::wait_write : tcp::socket::wait_read,
        asio::bind_cancellation_slot(d.cut.slot(), asio::as_tuple(asio::use_awaitable)));
  }

  // Waits until the socket is ready for what the layers want, within the
  // deadline of the operation's direction d: a cut by the watchdog becomes
  // the timeout code, our own close operation_aborted.
  asio::awaitable<error_code> wait(Direction& d, Want want) {
    Watch& w = socket_->Deadlines();
    if (!w.Start(d)) co_return timeoutCode();
    const bool writing = &d == &w.write;
    if (writing) writing_ = true;
    // The caller's own cancellation reaches the wait as well.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot upstream = cs.slot();
    if (upstream.is_connected()) upstream.template emplace<ForwardCancel>(ForwardCancel{&d.cut});
    auto [ec] = co_await socketReady(d, want);
    if (upstream.is_connected()) upstream.clear();
    if (writing) writing_ = false;
    w.Done(d);
    if (ec == asio::error::operation_aborted && d.expired) ec = timeoutCode();
    co_return ec;
  }

  // The end of waitReadable's wait, run by the socket's completion: what
  // wait() does after its wait, then the awaiting task resumes with the
  // error a read would return.
  template <typename Handler>
  struct readableDone {
    LoggedConn* self;
    Handler handler;
    asio::cancellation_slot upstream;

    void operator()(error_code ec) {
      if (upstream.is_connected()) upstream.clear();
      Watch& w = self->socket_->Deadlines();
      w.Done(w.read);
      if (ec == asio::error::operation_aborted && w.read.expired) ec = timeoutCode();
      err::Error e;
      if (ec) {
        e = self->toError(ec);
      } else {
        self->readDry_ = false;
      }
      std::move(handler)(std::move(e));
    }
  };

  // wait() for the read direction, without a coroutine frame of its own:
  // this is where an idle connection spends its time, and an idle joined
  // pair waits here twice.
  asio::awaitable<err::Error> waitReadable() {
    Watch& w = socket_->Deadlines();
    if (!w.Start(w.read)) return ready(toError(timeoutCode()));
    return asio::async_initiate<const asio::use_awaitable_t<>, void(err::Error)>(
        [this](auto handler) {
          Direction& d = socket_->Deadlines().read;
          // The caller's own cancellation reaches the wait as well.
          asio::cancellation_slot upstream = asio::get_associated_cancellation_slot(handler);
          if (upstream.is_connected()) upstream.template emplace<ForwardCancel>(ForwardCancel{&d.cut});
          socket_->Socket().async_wait(
              readWant_ == Want::kWrite ? tcp::socket::wait_write : tcp::socket::wait_read,
              asio::bind_cancellation_slot(
                  d.cut.slot(), readableDone<decltype(handler)>{this, std::move(handler), upstream}));
        },
        asio::use_awaitable);
  }

  // Runs the handshakes of the layers not yet shaken, bottom up, once: a
  // read and a write that both come first share one handshake, and its
  // failure stays the connection's answer. Its reads wait within the read
  // deadline, its writes within the write deadline.
  asio::awaitable<err::Error> handshake() {
    chan::LockGuard guard;
    try {
      guard = co_await handshakeLock_.Scoped();
    } catch (const boost::system::system_error& e) {
      co_return FromCode(e.code());
    }
    Watch& w = socket_->Deadlines();
    while (!handshakeErr_ && handshaken_ < layers_.size()) {
      Layer& layer = *layers_[handshaken_];
      Step s = layer.Handshake();
      error_code ec = s.ec;
      if (blocked(s)) {
        ec = co_await wait(s.want == Want::kWrite ? w.write : w.read, s.want);
        if (!ec) continue;
      }
      if (ec) {
        if (closed_) {
          handshakeErr_ = ErrClosed();
        } else if (ec == timeoutCode()) {
          handshakeErr_ = ErrTimeout();
        } else {
          handshakeErr_ = err::New(KindOf(ec), layer.HandshakeError(ec));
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
  bool quiet_;
  bool closed_ = false;
  bool writing_ = false;  // a write waits with part of a record held by TLS
  static constexpr int kInlineReads = 16;
  int inlineReads_ = 0;  // reads in a row that found data at once
  // The last read found nothing (and wanted readWant_ of the socket).
  bool readDry_ = false;
  Want readWant_ = Want::kRead;
};

// An empty port is missing too. The error reads "dial tcp: address <addr>:
// <why>".
err::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  text::HostPort hp = text::SplitHostPort(address, {.refuseEmptyPort = true});
  if (!hp) return fmt::Errorf("dial tcp: address %s: %s", address, text::HostPortProblemText(hp.problem));
  return std::pair<std::string, std::string>(std::string(hp.host), std::string(hp.port));
}

using Endpoints = tcp::resolver::results_type;

// The name look-up, given up at limit (kNoDeadline: never). A look-up runs
// on Asio's resolver thread and cannot be stopped once it runs, so past the
// limit the dial stops waiting for it: what the look-up finds later goes to
// state that it shares with nobody.
asio::awaitable<std::pair<error_code, Endpoints>> resolveBy(asio::any_io_executor ex,
                                                            const std::string& host,
                                                            const std::string& port,
                                                            Deadline limit) {
  if (limit == kNoDeadline) co_return co_await Resolve<tcp>(host, port);
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    bool done = false;
    error_code ec;
    Endpoints found;
  };
  auto lookup = std::make_shared<Lookup>(ex);
  lookup->wake.expires_at(limit);
  std::optional<tcp::resolver> resolver;
  // Made here and begun with a plain handler, so that a resolver that
  // cannot be set up throws here (see conn/resolve.h).
  try {
    resolver.emplace(ex);
    resolver->async_resolve(host, port, [lookup](error_code ec, Endpoints found) {
      lookup->done = true;
      lookup->ec = ec;
      lookup->found = std::move(found);
      lookup->wake.cancel();
    });
  } catch (const boost::system::system_error& e) {
    co_return std::pair(e.code(), Endpoints());
  }
  auto [waitEc] = co_await lookup->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (lookup->done) co_return std::pair(lookup->ec, std::move(lookup->found));
  // Cancelled by the caller, or the limit came first.
  co_return std::pair(waitEc ? error_code(asio::error::operation_aborted) : timeoutCode(), Endpoints());
}

// Each endpoint in turn until one answers, opening the socket for each
// itself: Asio's range connect reports a socket it could not open (out of
// descriptors) as cancelled. socketErr says that the last failure was the
// socket's opening.
asio::awaitable<error_code> connectEach(tcp::socket& socket, const Endpoints& endpoints, bool& socketErr) {
  error_code last = asio::error::not_found;
  for (const auto& entry : endpoints) {
    error_code ec;
    socket.close(ec);
    socket.open(entry.endpoint().protocol(), ec);
    socketErr = static_cast<bool>(ec);
    if (ec) {
      last = ec;
      continue;
    }
    auto [cec] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!cec) co_return cec;
    last = cec;
    // Cancelled (the caller, or the limit): no next endpoint.
    if (cec == asio::error::operation_aborted) break;
  }
  co_return last;
}

// Connects to the first endpoint that answers, cut at limit (kNoDeadline:
// the system's own connect limit alone).
asio::awaitable<error_code> connectBy(tcp::socket& socket, const Endpoints& endpoints, Deadline limit,
                                      bool& socketErr) {
  if (limit == kNoDeadline) co_return co_await connectEach(socket, endpoints, socketErr);
  // The guard's handler may run after this frame is gone: it reaches the
  // socket only through the shared cut, which is emptied first.
  struct Cut {
    tcp::socket* socket = nullptr;
    bool fired = false;
  };
  auto cut = std::make_shared<Cut>(Cut{&socket});
  asio::steady_timer guard(socket.get_executor(), limit);
  guard.async_wait([cut](error_code ec) {
    if (ec || !cut->socket) return;
    cut->fired = true;
    error_code ignored;
    cut->socket->cancel(ignored);
  });
  error_code ec = co_await connectEach(socket, endpoints, socketErr);
  cut->socket = nullptr;
  guard.cancel();
  if (ec && cut->fired) co_return timeoutCode();
  co_return ec;
}

}  // namespace

Deadline DialOptions::StepEnd(Clock::duration limit) const {
  if (limit <= Clock::duration::zero()) return by;
  const Deadline own = Clock::now() + limit;
  return by == kNoDeadline ? own : std::min(own, by);
}

std::unique_ptr<Conn> wrapConn(tcp::socket socket, std::string_view type) {
  return std::make_unique<LoggedConn>(std::move(socket), type);
}

asio::awaitable<err::Result<std::unique_ptr<Conn>>> Dial(std::string_view address,
                                                         std::string_view type,
                                                         std::optional<TlsConfig> tls,
                                                         DialOptions options) {
  auto hostPort = splitHostPort(address);
  if (hostPort.err) co_return hostPort.err;
  const std::string addressText(address);
  const std::string typeText(type);
  auto ex = co_await asio::this_coro::executor;
  const Deadline limit = options.StepEnd(options.connect);

  auto [rec, endpoints] = co_await resolveBy(ex, hostPort.value.first, hostPort.value.second, limit);
  if (rec == timeoutCode()) {
    co_return fmt::Errorf(err::Kind::kTimeout, "dial tcp: lookup %s: %v", hostPort.value.first, ErrTimeout());
  }
  if (rec) co_return fmt::Errorf(KindOf(rec), "dial tcp: lookup %s: %s", hostPort.value.first, codeText(rec));

  socketRecords::Of().Reserve(ex);
  tcp::socket socket(ex);
  bool socketErr = false;
  error_code cec = co_await connectBy(socket, endpoints, limit, socketErr);
  if (cec == timeoutCode()) co_return fmt::Errorf(err::Kind::kTimeout, "dial tcp %s: %v", addressText, ErrTimeout());
  if (cec && socketErr) co_return fmt::Errorf(KindOf(cec), "dial tcp %s: socket: %s", addressText, codeText(cec));
  if (cec) co_return fmt::Errorf(KindOf(cec), "dial tcp %s: connect: %s", addressText, codeText(cec));

  std::unique_ptr<Conn> c = std::make_unique<LoggedConn>(std::move(socket), typeText, options.quiet);
  if (options.by != kNoDeadline) c->SetDeadline(options.by);
  c->Debug("New connection to: %v", c->RemoteAddr());
  if (tls) {
    tls->address = addressText;
    if (err::Error e = c->StartTLS(*tls)) {
      c->Close();
      co_return e;
    }
  }
  co_return c;
}

}  // namespace orvex::conn
