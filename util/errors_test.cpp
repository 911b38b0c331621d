/*
 * Checks the crash text piece by piece: the exact report layout, the cut of a long stack, a real
 * stack captured from the running test, and the wording for exceptions. The expected reports spell
 * out the site address, so changing kSiteUrl breaks them.
 */
#include "util/errors.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace orvex::util {
namespace {

TEST(MakePanicTrace, Text) {
  EXPECT_EQ(MakePanicTrace("runtime error: index out of range", "main.go:12\nproxy.go:40"),
            "panic: runtime error: index out of range\n\nmain.go:12\nproxy.go:40\n\n"
            "Oh noes! velmor crashed!\n\n"
            "Please submit the stack trace and any relevant information to:\n"
            "https://velmor.example.net/");
}

TEST(MakePanicTrace, StackIsCutAt4096Bytes) {
  // Of 5000 bytes, 4096 stay and 904 are dropped; the heading and the closing text do not count
  // towards the limit.
  std::string stack(5000, 's');
  std::string got = MakePanicTrace("v", stack);
  std::string want = "panic: v\n\n" + std::string(4096, 's') +
                     "\n\nOh noes! velmor crashed!\n\n"
                     "Please submit the stack trace and any relevant information to:\n"
                     "https://velmor.example.net/";
  EXPECT_EQ(got, want);
}

TEST(CurrentStack, HasFramesWithinTheLimit) {
  std::string s = CurrentStack();
  EXPECT_FALSE(s.empty());
  EXPECT_LE(s.size(), kPanicStackLimit);
}

TEST(DescribeException, WhatOrUnknown) {
  EXPECT_EQ(DescribeException(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  // An int is not a std::exception, so it reaches the catch-all branch.
  EXPECT_EQ(DescribeException(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
}  // namespace orvex::util
