#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace orvex::path {

// The whole of a file, read with plain system calls (no iostreams, whose
// locale machinery the router build leaves out).
struct FileText {
  std::string text;
  int error = 0;          // errno of the call that failed; 0 when all was read
  bool opened = false;    // whether that call came after a successful open
  bool tooLarge = false;  // over the limit: nothing is kept
  std::int64_t size = -1;  // with tooLarge, the size the file had before it was read, if it has one
};

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// At most limit bytes: a regular file's size is checked before anything is
// read, and the read stops one byte past the limit for a file that grew or
// has no size (a pipe, a device).
FileText ReadFile(const std::string& path, std::size_t limit = kNoLimit);

}  // namespace orvex::path
