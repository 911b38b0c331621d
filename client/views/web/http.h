#pragma once

// The web inspector's side of one HTTP protocol handler: it turns captured
// transactions into their JSON form, keeps the recent ones for the page,
// pushes completed ones to the open pages and replays a request on demand.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "client/mvc/mvc.h"
#include "client/views/web/hubs.h"
#include "client/views/web/serialized.h"
#include "client/views/web/server.h"
#include "log/logger.h"
#include "proto/txn.h"
#include "util/ring.h"

namespace orvex::client::views::web {

// The page lists the newest transactions: a ring of this capacity keeps
// one fewer.
inline constexpr std::size_t kRecentTxns = 20;
// Transactions stay replayable by id beyond the ring, up to this many and
// this many bytes of raw requests (the oldest go first; the newest always
// stays). A forgotten id is answered 400. (A request whose body the capture
// cut is never listed: it has no outgoing form, see SerializeRequest.)
inline constexpr std::size_t kReplayableTxns = 1000;
inline constexpr std::size_t kReplayableBytes = 16 * 1024 * 1024;
// Transactions waiting for their response are swept of those whose
// connection ended once the table reaches this size (then twice the rest).
inline constexpr std::size_t kAwaitingSweep = 64;

class WebView;

class WebHttpView final : public mvc::View, public log::PrefixLogger, public std::enable_shared_from_this<WebHttpView> {
 public:
  WebHttpView(mvc::Controller& ctl, WebView& webview, TxnHub& txns);

  // The feed and the routes live until the process ends.
  boost::asio::awaitable<void> Shutdown() override;

  // One publication of a transaction: the first builds its serialised form,
  // the second completes it and returns the message for the pages.
  WsMessage Handle(const proto::HttpTxnPtr& txn);

  // The serialised transactions, newest first.
  util::Ring<std::shared_ptr<SerializedTxn>> HttpRequests{kRecentTxns};

  // Keeps a serialised transaction as the feed does with a new one: at the
  // front of HttpRequests and, with its tunnel, replayable by its id.
  void Keep(std::shared_ptr<SerializedTxn> txn, std::optional<mvc::Tunnel> tunnel);

  // How many ids can be replayed now.
  std::size_t Replayable() const { return idToTxn_.size(); }

 private:
  friend std::shared_ptr<WebHttpView> newWebHttpView(mvc::Controller&, WebView&, TxnHub&);

  // What a replay needs of a transaction.
  struct replayable {
    mvc::Tunnel tunnel;
    std::string raw;  // base64, as in Req.Raw
  };

  void start();
  boost::asio::awaitable<void> updateHttp();
  void remember(const std::string& id, replayable entry);
  boost::asio::awaitable<std::optional<Response>> page(Exchange& x);
  boost::asio::awaitable<std::optional<Response>> replay(Exchange& x);

  // The serialised form of a transaction published once, found again at
  // its second publication; dropped then, or once the capture's record is
  // gone.
  std::shared_ptr<SerializedTxn> awaitingResponse(const proto::HttpTxnPtr& txn);
  void awaitResponse(const proto::HttpTxnPtr& txn, std::shared_ptr<SerializedTxn> s);

  WebView& webview_;
  mvc::Controller& ctl_;
  TxnHub& txns_;
  // Keyed by the capture's record; the entry's weak pointer tells that
  // record from a later one at the same address.
  std::unordered_map<const proto::HttpTxn*, std::shared_ptr<SerializedTxn>> awaiting_;
  std::size_t sweepAt_ = kAwaitingSweep;
  // Every access is on the loop, and none spans a wait, so the feed and the
  // handlers never see each other's half-done work: no lock is needed.
  std::map<std::string, replayable, std::less<>> idToTxn_;
  std::deque<std::string> idOrder_;  // oldest first
  std::size_t idBytes_ = 0;
};

// Creates the view, starts its feed through the controller's Go and adds
// "/http/in" and "/http/in/replay" to the inspector's routes.
std::shared_ptr<WebHttpView> newWebHttpView(mvc::Controller& ctl, WebView& webview, TxnHub& txns);

// A tunnel as the page shows it.
SerializedTunnel SerializeTunnel(const mvc::Tunnel& t);

}  // namespace orvex::client::views::web
