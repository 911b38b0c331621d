#include "lib/path/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvex::path {

FileText ReadFile(const std::string& path) {
  FileText f;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    f.error = errno;
    return f;
  }
  f.opened = true;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      f.error = errno;
      f.text.clear();
      break;
    }
    if (n == 0) break;
    f.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return f;
}

}  // namespace orvex::path
