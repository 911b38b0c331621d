/*
 * Reads a file into memory in chunks and reports open and read errors through the returned struct.
 */
#include "lib/path/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvex::path {

FileText ReadFile(const std::string& path, std::size_t limit) {
  FileText f;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    f.error = errno;
    return f;
  }
  f.opened = true;
  struct stat st;
  // A failed fstat is not treated as an error, since the loop below enforces the limit as well.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit) {
    f.tooLarge = true;
    f.size = st.st_size;
    ::close(fd);
    return f;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      f.error = errno;
      f.text.clear();
      break;
    }
    if (n == 0) break;
    f.text.append(buf, static_cast<std::size_t>(n));
    if (f.text.size() > limit) {
      f.tooLarge = true;
      f.text.clear();
      break;
    }
  }
  ::close(fd);
  return f;
}

}  // namespace orvex::path
