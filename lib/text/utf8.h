#pragma once

// UTF-8 as every reader here takes it: a byte that does not start a
// well-formed sequence (a stray continuation byte, a truncated or overlong
// sequence, a surrogate, a value beyond U+10FFFF) is invalid alone and one
// byte long, so a walk over a text always moves forward and a caller that
// replaces it writes one U+FFFD per bad byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::text {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t ch;       // kRuneError when invalid
  std::size_t size;  // bytes taken from the text
  bool valid;
};

// The character at the start of s; an empty s gives an invalid rune of size 1.
Rune DecodeRune(std::string_view s);

// Length of the valid sequence at s[i] (i < s.size()), or 0 when none starts there.
std::size_t Utf8SeqLen(std::string_view s, std::size_t i);

bool ValidUtf8(std::string_view s);

// Appends r in UTF-8; a surrogate or a value beyond U+10FFFF becomes U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace orvex::text
