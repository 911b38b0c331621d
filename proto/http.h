#pragma once

// The HTTP handler: it serves the HTTP and HTTPS tunnels, wraps each
// connection to the local service in a Tee and parses the copies of its
// traffic into transactions, published on Txns. The connection's bytes are
// never changed by the capture.
//
// Per connection two parser tasks run: the request reader on the bytes
// written to the local service, the response reader on the bytes read
// from it. Each keeps one buffered reader for the connection's life, so
// pipelined requests are all seen. Each transaction is published twice, as
// the same record: after its request (Resp empty) and after its response
// (Resp set, Duration final); the response goes into the record only once
// every listener has let go of the first publication (see TxnPublication),
// so a listener sees the record as each publication left it. A response that cannot be parsed ends the
// capture of that connection after one publication.
//
// A parser that stops before its pipe ends (a message it cannot parse, a
// WebSocket upgrade, the other parser gone) goes on reading its pipe and
// discards what comes, so the connection keeps flowing, uninspected.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "conn/conn.h"
#include "conn/leakybuf.h"
#include "conn/tee.h"
#include "lib/err/error.h"
#include "lib/metrics/buckets.h"
#include "lib/metrics/counter.h"
#include "lib/metrics/meter.h"
#include "lib/metrics/timer.h"
#include "proto/protocol.h"
#include "proto/txn.h"
#include "util/broadcast.h"

namespace orvex::proto {

// The most body bytes stored per message, so that one large upload cannot
// exhaust a router's memory; listeners keep transactions for a while. The
// bytes beyond it still pass to their peer unchanged.
inline constexpr std::size_t kMaxStoredBody = 1 << 20;

// The longest message head (start line and fields) the capture parses. A
// longer one ends the capture of its connection; its bytes still pass.
inline constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

// The body of a message whose head has been parsed, read as its framing
// says (length, chunks or the end of the stream), chunk framing removed.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // At most buf.size() bytes of the body. At its end: conn::Eof(). A body
  // cut short by its stream: "unexpected EOF".
  virtual boost::asio::awaitable<err::Result<std::size_t>> Read(std::span<char> buf) = 0;
};

struct ExtractedBody {
  // The body, or its first `limit` bytes; also what was read before a
  // failure.
  std::string bytes;
  // The body was longer than `limit`: the rest was read and discarded.
  bool cut = false;
  // Every byte of the body that was read, stored or not.
  std::uint64_t total = 0;
  // The read's error; none at the end of the body.
  err::Error err;
};

// Reads the whole body, storing at most limit bytes.
boost::asio::awaitable<ExtractedBody> extractBody(BodyReader& body, std::size_t limit = kMaxStoredBody);

// Reads the body to its end and discards it, through one buffer of the
// pool, given back on every way out. The read's error; none at the end.
boost::asio::awaitable<err::Error> emptyRead(BodyReader& body, conn::LeakyBuf& pool);

// The request's URL made absolute: scheme "http" (also for HTTPS tunnels,
// whose connections to the local service are plain), the host of an
// absolute-form target or else the first Host value, and the target's path
// and query as received.
boost::urls::url RequestUrl(const HttpRequest& req);

struct HttpSettings {
  // Whether the connections' bodies are stored (the maker decides: the
  // client stores them unless the inspector is disabled).
  bool storeBodies = true;
  std::size_t maxStoredBody = kMaxStoredBody;
  // How long the tee of a wrapped connection watches it (see conn::Tee).
  conn::Clock::duration teeTimeout = conn::kHttpTimeout;
};

class Http final : public Protocol {
 public:
  // The hub's task and the parsers run on ex; bodies that are not stored
  // are consumed with buffers of pool, which must outlive every capture.
  Http(boost::asio::any_io_executor ex, conn::LeakyBuf& pool, HttpSettings settings = {});
  ~Http() override;

  std::string_view GetName() const override { return "http"; }

  // Returns a Tee over c and starts the two parsers on its copies. ctx goes
  // into every transaction of the connection as ConnUserCtx.
  std::unique_ptr<conn::Conn> WrapConn(std::unique_ptr<conn::Conn> c, ConnectionContext ctx) override;

  // The transaction hub, shared by every connection of every HTTP tunnel.
  util::Broadcast<TxnPublication> Txns;

  // Not registered anywhere: the gauge is never updated, the meter counts
  // requests parsed, the timer takes each response's Duration.
  const metrics::Gauge& ReqGauge() const;
  const metrics::Meter& ReqMeter() const;
  const metrics::Timer& ReqTimer() const;
  // The same durations in fixed buckets, in seconds, for /metrics.
  const metrics::Buckets& ReqDurations() const;

  struct Shared;

 private:
  boost::asio::any_io_executor ex_;
  // Shared with the parser tasks, which may outlive the handler's user.
  std::shared_ptr<Shared> shared_;
};

std::shared_ptr<Http> NewHttp(boost::asio::any_io_executor ex, conn::LeakyBuf& pool);

}  // namespace orvex::proto
