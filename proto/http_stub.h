#pragma once

// The HTTP handler until the capturing one replaces this file: it serves
// "http" and "https" tunnels and passes connections through unchanged.

#include <any>
#include <memory>
#include <string_view>

#include "conn/conn.h"
#include "proto/protocol.h"

namespace orvex::proto {

class Http final : public Protocol {
 public:
  std::string_view GetName() const override { return "http"; }
  std::unique_ptr<conn::Conn> WrapConn(std::unique_ptr<conn::Conn> c, std::any ctx) override;
};

}  // namespace orvex::proto
