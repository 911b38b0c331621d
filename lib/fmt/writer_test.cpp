#include "lib/fmt/writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvex::fmt {
namespace {

// What reached the descriptor by the time Write returned, stdio's buffer
// left alone: the text must be out before the process goes on or ends.
std::string writtenTo(int fd, Writer& w, const std::string& text) {
  char name[] = "/tmp/orvex_writer_XXXXXX";
  int file = ::mkstemp(name);
  EXPECT_GE(file, 0);
  // Whatever the test runner left in stdio's buffers goes out first.
  std::fflush(nullptr);
  int saved = ::dup(fd);
  ::dup2(file, fd);
  w.Write(text);
  w.Write(std::string_view("\0tail\n", 6));
  ::dup2(saved, fd);
  ::close(saved);
  std::string got;
  char buf[256];
  ::lseek(file, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(file, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(file);
  ::unlink(name);
  return got;
}

TEST(Writer, StandardStreamsGetEveryByteAtOnce) {
  const std::string want = std::string("连接认证服务器错误 1 秒后重试...\n") + std::string("\0tail\n", 6);
  EXPECT_EQ(writtenTo(1, Stdout(), "连接认证服务器错误 1 秒后重试...\n"), want);
  EXPECT_EQ(writtenTo(2, Stderr(), "连接认证服务器错误 1 秒后重试...\n"), want);
}

}  // namespace
}  // namespace orvex::fmt
