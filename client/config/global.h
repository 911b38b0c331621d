#pragma once

#include <string>

#include "client/config/config.h"

namespace orvex::client::config {

// The process's configuration, published once when start-up succeeds and
// read-only afterwards (the HTTP handler checks InspectAddr through it).
// A second call is a programming error and throws std::logic_error.
void SetGlobal(Configuration config);
// Null until SetGlobal has run.
const Configuration* Global();

// The server version text from the login reply; empty until a login succeeds.
void SetServerVersion(std::string version);
std::string ServerVersion();

}  // namespace orvex::client::config
