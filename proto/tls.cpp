/*
 * Returns the connection it was given, so TLS bytes stay encrypted here.
 */
#include "proto/tls.h"

namespace orvex::proto {

std::unique_ptr<conn::Conn> Tls::WrapConn(std::unique_ptr<conn::Conn> c, ConnectionContext) { return c; }

}  // namespace orvex::proto
