/*
 * Table tests that run each input through CleanPath or RequestPath, compare the whole result and
 * print the input on a mismatch.
 */
#include "lib/path/path.h"

#include <gtest/gtest.h>

namespace orvex::path {

// The rows pair rooted with relative inputs, because a surplus ".." vanishes in the first and
// stays in the second.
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

// An empty string and nullopt are different results here: a target with only an authority succeeds
// with no path, while a bad or cut escape, or a target without a scheme, gives none.
TEST(RequestPath, DecodesWhatClientsSend) {
  struct {
    const char* target;
    std::optional<std::string> want;
  } cases[] = {
      {"/a%20b|c", "/a b|c"},
      {"/x%20y^z?q=1", "/x y^z"},
      {"/v1/{id}/caf%C3%A9", "/v1/{id}/caf\xc3\xa9"},
      {"/back\\slash%2Fx", "/back\\slash/x"},
      {"/", "/"},
      {"/?only=query", "/"},
      {"http://h:80/p%7Cq?x", "/p|q"},
      {"http://h:80", ""},
      {"/bad%zzescape", std::nullopt},
      {"/cut%4", std::nullopt},
      {"/cut%", std::nullopt},
      {"host:443", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestPath(c.target), c.want) << c.target;
}

}  // namespace orvex::path
