#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvex::client::views::web {

// One decoded code point: its value and the bytes it took. A byte that does
// not start a well-formed sequence (a stray continuation byte, a truncated or
// overlong sequence, a surrogate, a value above U+10FFFF) decodes alone, as
// kInvalidRune with size 1, so a caller that replaces it with U+FFFD writes
// one replacement per bad byte.
struct Rune {
  std::int32_t value;
  std::size_t size;
};

inline constexpr std::int32_t kInvalidRune = -1;

// The code point at the start of s; s must not be empty.
Rune DecodeRune(std::string_view s);

bool ValidUtf8(std::string_view s);

}  // namespace orvex::client::views::web
