/*
 * Tests each table row in both directions, then a list of texts that the decoder must refuse.
 */
#include "lib/text/base64.h"

#include <gtest/gtest.h>

namespace orvex::text {

// RFC 4648 section 10, and bytes from every part of the alphabet.
TEST(Base64, Table) {
  struct {
    std::string_view bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"user:pass", "dXNlcjpwYXNz"},
      {std::string_view("\0\xFB\xFF\xFE", 4), "APv//g=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text) << c.text;
    EXPECT_EQ(Base64Decode(c.text), std::string(c.bytes)) << c.text;
  }
}

// The rows cover lengths that are no multiple of four, padding in the wrong place, white space,
// and the '-' and '_' of the URL alphabet.
TEST(Base64Decode, Refuses) {
  for (std::string_view bad : {"Zg", "Zg=", "Zm9", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-_", "=Zg="}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace orvex::text
