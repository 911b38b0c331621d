/*
 * Moves the caller's connection straight back out, ignoring the context argument.
 */
#include "proto/http_stub.h"

namespace orvex::proto {

std::unique_ptr<conn::Conn> Http::WrapConn(std::unique_ptr<conn::Conn> c, std::any) { return c; }

}  // namespace orvex::proto
