#pragma once

// The two hubs the inspector listens and speaks on.

#include <memory>
#include <string>

#include "proto/txn.h"
#include "util/broadcast.h"

namespace orvex::client::views::web {

// One JSON text for the pages; shared by every socket it goes to.
using WsMessage = std::shared_ptr<const std::string>;
using WsMessages = util::Broadcast<WsMessage>;
// A protocol handler's transaction hub.
using TxnHub = util::Broadcast<proto::TxnPublication>;

}  // namespace orvex::client::views::web
