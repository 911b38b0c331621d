#include "client/main.h"

#include <cstdio>
#include <string_view>

#include "version/version.h"

namespace orvex::client {

int Main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::printf("%.*s\n", static_cast<int>(version::Full().size()), version::Full().data());
    return 0;
  }
  std::fprintf(stderr, "velmor: start-up is not built yet\n");
  return 1;
}

}  // namespace orvex::client
