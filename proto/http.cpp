#include "proto/http.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "conn/tee.h"
#include "lib/chan/chan.h"
#include "lib/chan/spawn.h"
#include "lib/text/ascii.h"
#include "lib/text/percent.h"

namespace orvex::proto {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// What a pipe's buffer may keep between messages.
constexpr std::size_t kKeptBuffer = 4 * conn::TeeReader::kReadSize;

err::Error unexpectedEof() {
  static const err::Error kUnexpected = err::New(err::Kind::kUnexpectedEof, "unexpected EOF");
  return kUnexpected;
}

err::Result<std::size_t> ioResult(std::size_t n, err::Error e) {
  err::Result<std::size_t> r(n);
  r.err = std::move(e);
  return r;
}

void copyFields(const http::fields& from, http::fields& to) {
  for (const auto& f : from) to.insert(text::CanonicalHeaderKey(f.name_string()), f.value());
}

// One message read from a tee's pipe: the head through Beast's parser, then
// the body, through the same parser, into the reader's buffer.
template <bool isRequest>
class messageReader final : public BodyReader {
 public:
  using Parser = http::parser<isRequest, http::buffer_body>;

  explicit messageReader(conn::TeeReader& in) : in_(in) {
    p_.header_limit(kMaxHeaderBytes);
    // Bodies of any length pass; the capture bounds what it stores.
    p_.body_limit(boost::none);
  }

  Parser& parser() { return p_; }
  bool done() const { return p_.is_done(); }

  // The head. conn::Eof() when the pipe ended before the message began.
  awaitable<err::Error> readHeader() {
    boost::beast::flat_buffer& b = in_.Buffer();
    for (;;) {
      if constexpr (isRequest) {
        // A blank line before a request is allowed (some clients end a
        // body with an extra CRLF).
        while (!p_.got_some() && b.size() > 0) {
          char c = *static_cast<const char*>(b.data().data());
          if (c != '\r' && c != '\n') break;
          b.consume(1);
        }
      }
      if (b.size() > 0) {
        error_code ec;
        std::size_t used = p_.put(b.data(), ec);
        b.consume(used);
        if (ec && ec != http::error::need_more) co_return err::New(err::Kind::kProtocol, ec.message());
        if (p_.is_header_done()) {
          // A long head grew the buffer; it need not stay that large for the
          // rest of the connection.
          if (b.capacity() > kKeptBuffer && b.size() < kKeptBuffer) b.shrink_to_fit();
          p_.eager(true);
          co_return err::Error();
        }
      }
      err::Error e = co_await in_.Fill();
      if (e.Is(err::Kind::kEof)) co_return b.size() == 0 && !p_.got_some() ? conn::Eof() : unexpectedEof();
      if (e) co_return e;
    }
  }

  awaitable<err::Result<std::size_t>> Read(std::span<char> out) override {
    if (p_.is_done()) co_return ioResult(0, conn::Eof());
    if (out.empty()) co_return ioResult(0, err::Error());
    auto& body = p_.get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    boost::beast::flat_buffer& b = in_.Buffer();
    for (;;) {
      bool needMore = b.size() == 0;
      if (!needMore) {
        error_code ec;
        std::size_t used = p_.put(b.data(), ec);
        b.consume(used);
        std::size_t n = out.size() - body.size;
        if (ec == http::error::need_buffer) {
          ec = {};  // out is full
        } else if (ec == http::error::need_more) {
          ec = {};
          needMore = true;
        }
        if (ec) co_return ioResult(n, err::New(err::Kind::kProtocol, ec.message()));
        if (n > 0) co_return ioResult(n, err::Error());
        if (p_.is_done()) co_return ioResult(0, conn::Eof());
        if (used == 0) needMore = true;
      }
      if (needMore) {
        err::Error e = co_await in_.Fill();
        if (e.Is(err::Kind::kEof)) {
          // The end of the stream completes a body that runs to it.
          error_code ec;
          p_.put_eof(ec);
          co_return ioResult(0, ec ? unexpectedEof() : conn::Eof());
        }
        if (e) co_return ioResult(0, e);
      }
    }
  }

 private:
  conn::TeeReader& in_;
  Parser p_;
};

DumpRequest requestHead(const http::request_header<>& h) {
  DumpRequest m;
  m.method_string(h.method_string());
  m.target(h.target());
  m.version(h.version());
  copyFields(h, m);
  return m;
}

ResponseMessage responseHead(const http::response_header<>& h) {
  ResponseMessage m;
  m.result(h.result_int());
  m.reason(h.reason());
  m.version(h.version());
  copyFields(h, m);
  return m;
}

bool isWebsocketUpgrade(const HttpRequest& req) {
  auto it = req.find(http::field::upgrade);
  return it != req.end() && it->value() == "websocket";
}

// An interim answer (100 Continue, 103 Early Hints): the final response of
// the same request follows it. 101 ends the HTTP part of the connection.
bool isInterim(unsigned status) { return status / 100 == 1 && status != 101; }

// Marks a message whose stored body was cut at the bound, where the record
// has a place for the mark.
template <typename Message>
void markCut(Message& m, const ExtractedBody& body) {
  if constexpr (requires { m.BodyCut = body.cut; }) {
    m.BodyCut = body.cut;
    m.BodyLength = body.total;
  }
}

// A buffer of the pool for as long as it lives.
class pooledBuffer {
 public:
  explicit pooledBuffer(conn::LeakyBuf& pool) : pool_(pool), buf_(pool.Get()) {}
  pooledBuffer(const pooledBuffer&) = delete;
  pooledBuffer& operator=(const pooledBuffer&) = delete;
  ~pooledBuffer() { pool_.Put(std::move(buf_)); }
  std::span<char> span() { return buf_; }

 private:
  conn::LeakyBuf& pool_;
  std::vector<char> buf_;
};

}  // namespace

// ---- bodies -----------------------------------------------------------------------

awaitable<ExtractedBody> extractBody(BodyReader& body, std::size_t limit) {
  constexpr std::size_t kStep = 4096;
  ExtractedBody out;
  std::array<char, kStep> discard;
  for (;;) {
    err::Result<std::size_t> r;
    if (out.bytes.size() < limit) {
      std::size_t had = out.bytes.size();
      out.bytes.resize(std::min(limit, had + kStep));
      r = co_await body.Read(std::span<char>(out.bytes).subspan(had));
      out.bytes.resize(had + r.value);
    } else {
      r = co_await body.Read(discard);
      if (r.value > 0) out.cut = true;
    }
    out.total += r.value;
    if (r.err) {
      if (!conn::IsEof(r.err)) out.err = r.err;
      co_return out;
    }
  }
}

awaitable<err::Error> emptyRead(BodyReader& body, conn::LeakyBuf& pool) {
  pooledBuffer buf(pool);
  for (;;) {
    err::Result<std::size_t> r = co_await body.Read(buf.span());
    if (r.err) co_return conn::IsEof(r.err) ? err::Error() : r.err;
  }
}

// ---- the absolute URL -------------------------------------------------------------

namespace {

// Escapes what `allowed` does not hold; valid escapes already in the text
// stay, a stray "%" becomes "%25".
std::string encodeKeepingEscapes(std::string_view text, const boost::urls::grammar::lut_chars& allowed) {
  const bool keep = boost::urls::make_pct_string_view(text).has_value();
  return text::PercentEncode(text, [&](unsigned char c) {
    return allowed(static_cast<char>(c)) || (keep && c == '%');
  });
}

}  // namespace

boost::urls::url RequestUrl(const HttpRequest& req) {
  std::string_view target = req.target();
  std::string_view host;
  if (auto it = req.find(http::field::host); it != req.end()) host = it->value();

  std::string_view path = target, query;
  bool hasQuery = false;
  if (!target.empty() && target[0] != '/' && target != "*") {
    if (auto abs = boost::urls::parse_absolute_uri(target); abs.has_value()) {
      if (abs->has_authority() && !abs->encoded_host_and_port().empty()) host = abs->encoded_host_and_port();
      path = abs->encoded_path();
      hasQuery = abs->has_query();
      query = abs->encoded_query();
    } else {
      // Authority form (CONNECT host:port): the target is the host.
      host = target;
      path = {};
    }
  } else if (target == "*") {
    path = {};
  } else if (std::size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
    hasQuery = true;
  }

  // Written out and parsed whole: setting the parts one by one turns a
  // path of "/" into "/./" in this Boost.URL.
  std::string s = "http://";
  if (boost::urls::parse_authority(host).has_value()) {
    s += host;
  } else {
    s += encodeKeepingEscapes(host, boost::urls::unreserved_chars + boost::urls::sub_delim_chars);
  }
  s += encodeKeepingEscapes(path, boost::urls::pchars + '/');
  if (hasQuery) {
    s += '?';
    s += encodeKeepingEscapes(query, boost::urls::pchars + '/' + '?');
  }
  if (auto parsed = boost::urls::parse_uri(s); parsed.has_value()) return boost::urls::url(*parsed);
  return boost::urls::url("http:");
}

// ---- the handler ----------------------------------------------------------------

struct Http::Shared {
  Shared(util::Broadcast<TxnPublication> txns, conn::LeakyBuf& pool, HttpSettings settings)
      : txns(std::move(txns)), pool(pool), settings(std::move(settings)) {}

  util::Broadcast<TxnPublication> txns;
  conn::LeakyBuf& pool;
  HttpSettings settings;
  metrics::Gauge reqGauge;
  metrics::Meter reqMeter;
  metrics::Timer reqTimer;
  metrics::Buckets reqDurations{metrics::kSecondsBounds};  // in seconds
};

namespace {

// A transaction on its way from the request reader to the response reader.
struct pending {
  HttpTxnPtr txn = std::make_shared<HttpTxn>();
  // The steady clock's Start, for Duration.
  SteadyClock::time_point started{};
  bool published = false;
  // Closed once the first publication has been delivered to every listener
  // and each has let go of it.
  chan::Chan<bool> firstTaken;
};

// What the copies of a first publication share: the last to go closes the
// channel that the response reader waits on.
struct firstHold {
  explicit firstHold(chan::Chan<bool> taken) : taken(std::move(taken)) {}
  firstHold(const firstHold&) = delete;
  firstHold& operator=(const firstHold&) = delete;
  ~firstHold() { taken.Close(); }
  chan::Chan<bool> taken;
};
using pendingPtr = std::shared_ptr<pending>;

// What the two parser tasks of one connection share.
struct capture {
  std::shared_ptr<Http::Shared> http;
  // The wrapped connection, for its logger: the parsers may run on for a
  // moment after the tee is gone.
  std::shared_ptr<conn::Conn> conn;
  // Unbuffered: a transaction is handed over only when the response reader
  // has finished the previous one. Closed by whichever side stops.
  chan::Chan<pendingPtr> handover;
  ConnectionContext ctx;
  bool store = true;
};

// Hands the transaction to the hub; the response reader goes on once the
// listeners are done with this publication.
awaitable<void> publishFirst(capture& c, pending& p) {
  TxnPublication first(p.txn);
  first.Taken = std::make_shared<const firstHold>(p.firstTaken);
  co_await c.http->txns.In().Send(std::move(first));
  p.published = true;
}

awaitable<void> readRequests(std::shared_ptr<capture> c, conn::TeeReader in) {
  for (;;) {
    messageReader<true> m(in);
    err::Error e = co_await m.readHeader();
    if (e) break;
    c->http->reqMeter.Mark();

    auto p = std::make_shared<pending>();
    HttpTxn& txn = *p->txn;
    txn.ConnUserCtx = c->ctx;
    txn.Req = HttpRequest(requestHead(m.parser().get()));
    bool upgrade = isWebsocketUpgrade(txn.Req);

    // Handed over before the body is read, so that an interim answer
    // (100 Continue) that the client waits for before sending the body can
    // pass; the response reader publishes only after the first publication.
    bool handed = co_await c->handover.Send(p);

    err::Error bodyErr;
    if (c->store) {
      ExtractedBody body = co_await extractBody(m, c->http->settings.maxStoredBody);
      txn.Req.BodyBytes() = std::move(body.bytes);
      markCut(txn.Req, body);
      bodyErr = body.err;
      txn.StartClock();
      p->started = SteadyClock::now();
    } else {
      txn.StartClock();
      p->started = SteadyClock::now();
      bodyErr = co_await emptyRead(m, c->http->pool);
    }
    if (bodyErr) c->conn->Warn("Failed to extract request body: %v", bodyErr);

    co_await publishFirst(*c, *p);
    // After a broken body the parser has lost the framing; after an
    // upgrade the bytes are no longer HTTP; without a response reader no
    // answer could be matched.
    if (bodyErr || upgrade || !handed) break;
  }
  c->handover.Close();
  co_await in.Drain();
}

awaitable<void> readResponses(std::shared_ptr<capture> c, conn::TeeReader in) {
  for (;;) {
    std::optional<pendingPtr> next = co_await c->handover.Recv();
    if (!next) break;
    pending& p = **next;
    HttpTxn& txn = *p.txn;
    bool head = txn.Req.method() == http::verb::head;

    std::optional<messageReader<false>> m;
    err::Error e;
    do {
      m.emplace(in);
      // The answer to a HEAD request has no body, whatever its fields say.
      if (head) m->parser().skip(true);
      e = co_await m->readHeader();
    } while (!e && isInterim(m->parser().get().result_int()));
    SteadyClock::time_point headerAt = SteadyClock::now();

    if (e) {
      if (p.published) {
        txn.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(headerAt - p.started);
        c->http->reqTimer.Update(txn.Duration);
        c->http->reqDurations.Observe(std::chrono::duration<double>(txn.Duration).count());
      }
      c->conn->Warn("Error reading response from server: %v", e);
      break;
    }

    HttpResponse resp(responseHead(m->parser().get()));
    err::Error bodyErr;
    if (c->store) {
      ExtractedBody body = co_await extractBody(*m, c->http->settings.maxStoredBody);
      resp.BodyBytes() = std::move(body.bytes);
      markCut(resp, body);
      bodyErr = body.err;
    } else {
      bodyErr = co_await emptyRead(*m, c->http->pool);
    }
    if (bodyErr) c->conn->Warn("Failed to extract response body: %v", bodyErr);

    // The record gains its response only once no listener still looks at
    // the first publication, so that one telling the publications apart by
    // Resp never finds it set on the first.
    co_await p.firstTaken.Recv();
    // An answer that came before the request's body was complete (an early
    // error) counts from Start all the same.
    txn.Duration = std::max(std::chrono::nanoseconds(0),
                            std::chrono::duration_cast<std::chrono::nanoseconds>(headerAt - p.started));
    c->http->reqTimer.Update(txn.Duration);
    c->http->reqDurations.Observe(std::chrono::duration<double>(txn.Duration).count());
    txn.Resp = std::move(resp);
    co_await c->http->txns.In().Send(p.txn);

    if (bodyErr) break;
    if (isWebsocketUpgrade(txn.Req)) {
      c->conn->Info("Upgrading to websocket");
      break;
    }
  }
  c->handover.Close();
  co_await in.Drain();
}

}  // namespace

Http::Http(asio::any_io_executor ex, conn::LeakyBuf& pool, HttpSettings settings)
    : Txns(ex), ex_(std::move(ex)) {
  shared_ = std::make_shared<Shared>(Txns, pool, std::move(settings));
}

Http::~Http() = default;

const metrics::Gauge& Http::ReqGauge() const { return shared_->reqGauge; }
const metrics::Meter& Http::ReqMeter() const { return shared_->reqMeter; }
const metrics::Timer& Http::ReqTimer() const { return shared_->reqTimer; }
const metrics::Buckets& Http::ReqDurations() const { return shared_->reqDurations; }

std::unique_ptr<conn::Conn> Http::WrapConn(std::unique_ptr<conn::Conn> c, ConnectionContext ctx) {
  auto tee = conn::NewTee(ex_, std::move(c), shared_->settings.teeTimeout);
  auto cap = std::make_shared<capture>();
  cap->http = shared_;
  cap->conn = tee->Wrapped();
  cap->ctx = std::move(ctx);
  cap->store = shared_->settings.storeBodies;
  chan::Spawn(ex_, readRequests(cap, tee->WriteBuffer()));
  chan::Spawn(ex_, readResponses(cap, tee->ReadBuffer()));
  return tee;
}

std::shared_ptr<Http> NewHttp(asio::any_io_executor ex, conn::LeakyBuf& pool) {
  return std::make_shared<Http>(std::move(ex), pool);
}

}  // namespace orvex::proto
