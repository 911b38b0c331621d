/*
 * Returns the same connection by implicit move; null stays null.
 */
#include "proto/tcp.h"

namespace orvex::proto {

std::unique_ptr<conn::Conn> Tcp::WrapConn(std::unique_ptr<conn::Conn> c, ConnectionContext) { return c; }

}  // namespace orvex::proto
