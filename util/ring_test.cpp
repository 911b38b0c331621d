#include "util/ring.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex::util {
namespace {

TEST(Ring, KeepsCapacityMinusOneNewestFirst) {
  Ring<std::string> r(3);
  EXPECT_EQ(r.Add("a"), std::nullopt);
  EXPECT_EQ(r.Slice(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(r.Add("b"), std::nullopt);
  EXPECT_EQ(r.Slice(), (std::vector<std::string>{"b", "a"}));
  // The third item makes the length reach the capacity: the oldest leaves.
  EXPECT_EQ(r.Add("c"), "a");
  EXPECT_EQ(r.Slice(), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(r.Add("d"), "b");
  EXPECT_EQ(r.Slice(), (std::vector<std::string>{"d", "c"}));
  EXPECT_EQ(r.Len(), 2u);
}

TEST(Ring, CapacityOneKeepsNothing) {
  Ring<int> r(1);
  EXPECT_EQ(r.Add(7), 7);
  EXPECT_TRUE(r.Slice().empty());
}

}  // namespace
}  // namespace orvex::util
