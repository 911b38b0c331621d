#pragma once

// UTF-8 as the dashboard reads its texts: an invalid byte stands for the
// replacement character and is one byte long, so a walk over a text always
// moves forward.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::client::views::term {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t ch;
  std::size_t size;  // bytes taken from the text
  bool valid;        // false: an invalid byte, read as kRuneError
};

// The character at the start of a non-empty text. Overlong forms,
// surrogates and values beyond U+10FFFF are invalid.
Rune DecodeRune(std::string_view s);

void AppendRune(std::string& out, char32_t r);

}  // namespace orvex::client::views::term
