#include "lib/path/path.h"

#include <gtest/gtest.h>

namespace orvex::path {

TEST(CleanPath, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"/", "/"},          {"a//b/./c", "a/b/c"},
      {"/a/../../b/", "/b"}, {"../a/..", ".."},  {"a/b/../../..", ".."},
      {"/etc/../x/config.ini", "/x/config.ini"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace orvex::path
