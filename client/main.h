#pragma once

#include <string_view>

#include "lib/err/error.h"

namespace orvex::client {

// The program's entry: start-up, then the controller. Returns only for
// `help` and `version` and for command-line errors; every other end goes
// through Exit.
int Main(int argc, char** argv);

// Ends the process with status 1 after writing message and a line feed to
// standard output (an empty message gives an empty line). Log records still
// queued are written first, so the message is the last line.
[[noreturn]] void Exit(std::string_view message);
[[noreturn]] void Exit(const err::Error& e);

}  // namespace orvex::client
