#include "client/views/web/utf8.h"

namespace orvex::client::views::web {

Rune DecodeRune(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  std::size_t n;
  std::int32_t cp;
  // The second byte's range is narrowed where the first byte alone would
  // allow an overlong form, a surrogate or a value beyond U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {kInvalidRune, 1};
  }
  if (s.size() < n) return {kInvalidRune, 1};
  if (b(1) < lo || b(1) > hi) return {kInvalidRune, 1};
  cp = (cp << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {kInvalidRune, 1};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {cp, n};
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.value == kInvalidRune) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

}  // namespace orvex::client::views::web
