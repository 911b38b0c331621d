#include "msg/stream.h"

#include <gtest/gtest.h>

namespace orvex::msg {
namespace {

// Readers tell a clean end from a cut inside a field by these two alone.
TEST(Stream, EndOfStreamErrors) {
  EXPECT_TRUE(IsEof(Eof()));
  EXPECT_TRUE(IsEof(err::New("EOF")));
  EXPECT_FALSE(IsEof(UnexpectedEof()));
  EXPECT_FALSE(IsEof(err::Error()));
  EXPECT_FALSE(IsEof(err::New("connection reset by peer")));
  EXPECT_EQ(UnexpectedEof().Message(), "unexpected EOF");
}

}  // namespace
}  // namespace orvex::msg
