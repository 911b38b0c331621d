/*
 * Pins down how errors compare and convert to bool, and that a Result tests true exactly when it
 * holds no error.
 */
#include "lib/err/error.h"

#include <gtest/gtest.h>

namespace orvex::err {

TEST(Error, NilAndValue) {
  Error nil;
  EXPECT_FALSE(nil);
  // No text is stored here, so this is the shared empty string.
  EXPECT_EQ(nil.Message(), "");
  Error e = New("Closing");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Message(), "Closing");
  EXPECT_EQ(e, New("Closing"));
  EXPECT_FALSE(e == nil);
  EXPECT_EQ(nil, Error());
}

// Equal means the same kind and the same text; recognising asks the kind.
TEST(Error, KindAndText) {
  const Error closed = New(Kind::kClosed, "use of closed network connection");
  EXPECT_EQ(closed.GetKind(), Kind::kClosed);
  EXPECT_TRUE(closed.Is(Kind::kClosed));
  EXPECT_FALSE(closed.Is(Kind::kOther));
  EXPECT_EQ(closed, New(Kind::kClosed, "use of closed network connection"));
  EXPECT_FALSE(closed == New("use of closed network connection")) << "same text, other kind";
  EXPECT_FALSE(closed == New(Kind::kClosed, "Closing")) << "same kind, other text";
  EXPECT_EQ(New("boom").GetKind(), Kind::kOther);
  EXPECT_FALSE(Error().Is(Kind::kOther)) << "no error is of no kind";
  // The copy shares the text but carries its own kind.
  Error copy = closed;
  EXPECT_TRUE(copy.Is(Kind::kClosed));
}

TEST(Result, ValueOrError) {
  // The initialiser's type picks the constructor: an int fills value, while the Error from New
  // below fills err and leaves value at zero.
  Result<int> ok = 7;
  EXPECT_TRUE(ok);
  EXPECT_EQ(ok.value, 7);
  Result<int> bad = New("boom");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.err.Message(), "boom");
}

}  // namespace orvex::err
