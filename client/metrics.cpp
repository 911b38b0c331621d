/*
 * Builds the client's traffic figures on the heap, owned by the caller.
 */
#include "client/metrics.h"

namespace orvex::client {

std::unique_ptr<ClientMetrics> NewClientMetrics() { return std::make_unique<ClientMetrics>(); }

}  // namespace orvex::client
