#pragma once

namespace orvex::client {

// The program's entry: start-up, then the controller. Returns only for
// `help` and `version` and for command-line errors; every other end goes
// through Exit.
int Main(int argc, char** argv);

}  // namespace orvex::client
