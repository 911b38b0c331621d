#include "lib/err/error.h"

#include <gtest/gtest.h>

namespace orvex::err {

TEST(Error, NilAndValue) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "");
  Error e = New("Closing");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Message(), "Closing");
  EXPECT_EQ(e, New("Closing"));
  EXPECT_FALSE(e == nil);
  EXPECT_EQ(nil, Error());
}

TEST(Result, ValueOrError) {
  Result<int> ok = 7;
  EXPECT_TRUE(ok);
  EXPECT_EQ(ok.value, 7);
  Result<int> bad = New("boom");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.err.Message(), "boom");
}

}  // namespace orvex::err
