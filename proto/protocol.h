#pragma once

// A protocol handler: what a tunnel's connections to the local service go
// through. The plain handlers hand the connection back unchanged; the HTTP
// handler wraps it so that its traffic can be inspected.

#include <memory>
#include <string_view>

#include "conn/conn.h"
#include "proto/context.h"

namespace orvex::proto {

class Protocol {
 public:
  virtual ~Protocol();

  virtual std::string_view GetName() const = 0;
  // Takes the connection to the local service and returns the one to use
  // in its place. ctx describes the connection; handlers that do not record
  // it ignore it.
  virtual std::unique_ptr<conn::Conn> WrapConn(std::unique_ptr<conn::Conn> c, ConnectionContext ctx) = 0;
};

}  // namespace orvex::proto
