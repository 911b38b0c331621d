#pragma once

#include <memory>
#include <string_view>

#include "conn/conn.h"
#include "proto/protocol.h"

namespace orvex::proto {

// Serves "tcp" tunnels: the connection passes unchanged.
class Tcp final : public Protocol {
 public:
  std::string_view GetName() const override { return "tcp"; }
  std::unique_ptr<conn::Conn> WrapConn(std::unique_ptr<conn::Conn> c, ConnectionContext ctx) override;
};

}  // namespace orvex::proto
