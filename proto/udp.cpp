/*
 * Hands the caller's connection straight back, with no wrapper around it.
 */
#include "proto/udp.h"

namespace orvex::proto {

std::unique_ptr<conn::Conn> Udp::WrapConn(std::unique_ptr<conn::Conn> c, ConnectionContext) { return c; }

}  // namespace orvex::proto
