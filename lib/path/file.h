#pragma once

#include <string>

namespace orvex::path {

// The whole of a file, read with plain system calls (no iostreams, whose
// locale machinery the router build leaves out).
struct FileText {
  std::string text;
  int error = 0;        // errno of the call that failed; 0 when all was read
  bool opened = false;  // whether that call came after a successful open
};
FileText ReadFile(const std::string& path);

}  // namespace orvex::path
