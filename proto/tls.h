#pragma once

#include <memory>
#include <string_view>

#include "conn/conn.h"
#include "proto/protocol.h"

namespace orvex::proto {

// Serves "tls" tunnels: the connection passes unchanged.
class Tls final : public Protocol {
 public:
  std::string_view GetName() const override { return "tls"; }
  std::unique_ptr<conn::Conn> WrapConn(std::unique_ptr<conn::Conn> c, ConnectionContext ctx) override;
};

}  // namespace orvex::proto
