#pragma once

// What the protocol handlers are told about a tunnel and a connection.

#include <memory>
#include <string>

namespace orvex::proto {

class Protocol;

// One live tunnel, keyed by its public address.
struct Tunnel {
  std::string PublicUrl;
  // Owned by the model's protocol registry, which lives for the process.
  std::shared_ptr<proto::Protocol> Protocol;
  std::string LocalAddr;

  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

// What a protocol handler learns about the connection it wraps.
struct ConnectionContext {
  proto::Tunnel Tunnel;
  std::string ClientAddr;  // the visitor's address as the server reported it
};

}  // namespace orvex::proto
