/*
 * Defines the virtual destructor that lets handlers be deleted through Protocol pointers.
 */
#include "proto/protocol.h"

namespace orvex::proto {

Protocol::~Protocol() = default;

}  // namespace orvex::proto
