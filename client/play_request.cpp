#include "client/model.h"

namespace orvex::client {

// Replays a captured request against the tunnel's local service. It comes
// with the replay leg; until then a replay is only logged.
boost::asio::awaitable<void> ClientModel::PlayRequest(mvc::Tunnel tunnel, std::string payload) {
  Debug("Replay is not built yet; dropping %d bytes for %s", payload.size(), tunnel.PublicUrl);
  co_return;
}

}  // namespace orvex::client
