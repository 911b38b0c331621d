#include "lib/metrics/process.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orvex::metrics {

namespace {

// procfs files are small; a bound keeps a strange one from costing memory.
constexpr std::size_t kMaxProcFile = 64 * 1024;

std::optional<std::string> readSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    if (text.size() + static_cast<std::size_t>(n) > kMaxProcFile) {
      ::close(fd);
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<unsigned long long> number(std::string_view s) {
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The entries of a directory but . and .., read with getdents64 itself: a
// 32-bit C library's readdir fails on file systems whose entries' offsets
// do not fit 32 bits. With self, the descriptor doing the listing is left
// out (it is in /proc/self/fd while it lists).
std::optional<double> countEntries(const std::string& dir, bool self) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct entry {  // struct linux_dirent64
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  alignas(8) char buf[4096];
  double n = 0;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    for (long at = 0; at < got;) {
      const auto* e = reinterpret_cast<const entry*>(buf + at);
      at += e->reclen;
      std::string_view name(e->name);
      if (name == "." || name == "..") continue;
      if (auto num = number(name); self && num && static_cast<int>(*num) == fd) continue;
      ++n;
    }
  }
  ::close(fd);
  return n;
}

}  // namespace

ProcessFigures ReadProcessFigures(const std::string& proc) {
  ProcessFigures f;
  const long page = ::sysconf(_SC_PAGESIZE);
  const long ticks = ::sysconf(_SC_CLK_TCK);

  if (auto statm = readSmall(proc + "/self/statm")) {
    auto v = fields(*statm);
    if (v.size() >= 2 && page > 0) {
      if (auto pages = number(v[1])) f.residentBytes = static_cast<double>(*pages) * static_cast<double>(page);
    }
  }

  std::optional<double> started;  // ticks after boot
  if (auto stat = readSmall(proc + "/self/stat")) {
    // The command name is in parentheses and may hold blanks: fields count
    // from after its closing one, state being field 3.
    const std::size_t close = stat->rfind(')');
    if (close != std::string::npos && ticks > 0) {
      auto v = fields(std::string_view(*stat).substr(close + 1));
      // utime, stime and starttime are fields 14, 15 and 22.
      if (v.size() >= 20) {
        auto utime = number(v[11]), stime = number(v[12]), start = number(v[19]);
        if (utime && stime) f.cpuSeconds = static_cast<double>(*utime + *stime) / static_cast<double>(ticks);
        if (start) started = static_cast<double>(*start) / static_cast<double>(ticks);
      }
    }
  }
  if (started) {
    if (auto stat = readSmall(proc + "/stat")) {
      std::string_view rest(*stat);
      const std::size_t at = rest.find("\nbtime ");
      if (at != std::string_view::npos) {
        rest = rest.substr(at + 7);
        if (auto btime = number(rest.substr(0, rest.find('\n')))) f.startTimeSeconds = static_cast<double>(*btime) + *started;
      }
    }
  }

  f.openFds = countEntries(proc + "/self/fd", proc == "/proc");
  return f;
}

}  // namespace orvex::metrics
