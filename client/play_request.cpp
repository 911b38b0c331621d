#include "client/play_request.h"

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "client/join.h"
#include "client/model.h"
#include "conn/close_on_exit.h"
#include "proto/protocol.h"

namespace orvex::client {

namespace {

using boost::asio::awaitable;

// Gives the buffer back on every way out.
struct pooledBuf {
  conn::LeakyBuf& pool;
  std::vector<char> buf = pool.Get();
  ~pooledBuf() { pool.Put(std::move(buf)); }
};

}  // namespace

awaitable<void> playRequest(log::Logger& log, mvc::Tunnel tunnel, std::string payload,
                            conn::Clock::duration limit) {
  auto dialed = co_await conn::Dial(tunnel.LocalAddr, "prv", std::nullopt);
  if (dialed.err) {
    log.Warn("Failed to open private leg to %s: %v", tunnel.LocalAddr, dialed.err);
    co_return;
  }
  std::unique_ptr<conn::Conn> prv = std::move(dialed.value);
  // The wrap does no I/O: the guard is bound to the connection it hands back.
  if (tunnel.Protocol) {
    mvc::ConnectionContext ctx{tunnel, std::string(kReplayClientAddr)};
    prv = tunnel.Protocol->WrapConn(std::move(prv), std::move(ctx));
  }
  conn::CloseOnExit closePrv{*prv};
  // One deadline for the write and the whole answer, set with the wrap so
  // that it runs out together with the capture's own timer.
  prv->SetDeadline(conn::Clock::now() + limit);

  // Neither result matters here: the capture logs what it cannot parse,
  // and a failed write ends the read below soon enough.
  co_await prv->Write(payload);

  pooledBuf b{LeakyBufPool()};
  const std::span<char> buf(b.buf);
  for (;;) {
    conn::IoResult r = co_await prv->Read(buf);
    if (!r.err) continue;
    if (conn::IsTimeout(r.err)) {
      prv->Debug("The local service did not end its answer within %d ms; closing the replay leg",
                 std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    }
    break;
  }
}

awaitable<void> ClientModel::PlayRequest(mvc::Tunnel tunnel, std::string payload) {
  auto self = shared_from_this();
  const conn::Clock::duration limit = timings_.teeTimeout;
  co_await playRequest(*this, std::move(tunnel), std::move(payload), limit);
}

}  // namespace orvex::client
