/*
 * Returns the client's version as a view of a compile-time constant.
 */
#include "version/version.h"

namespace orvex::version {

std::string_view Full() { return kClient; }

}  // namespace orvex::version
