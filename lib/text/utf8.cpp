/*
 * Decoding, measuring, checking and writing of UTF-8. DecodeRune holds the rules of
 * well-formedness, and Utf8SeqLen and ValidUtf8 are built on it, so a change there reaches both.
 * AppendRune is the opposite direction and writes only valid sequences.
 */
#include "lib/text/utf8.h"

namespace orvex::text {

Rune DecodeRune(std::string_view s) {
  const Rune bad{kRuneError, 1, false};
  if (s.empty()) return bad;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1, true};
  // The allowed range of the second byte keeps out overlong forms,
  // surrogates and values beyond U+10FFFF.
  std::size_t n;
  // Four lead bytes narrow the range of the second byte. After E0 it starts at A0, so the overlong
  // E0 9F BF is refused; after ED it ends at 9F, which leaves out the surrogates.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  // The length is tested before b(1) is read, so a truncated sequence does not read past the view.
  if (s.size() < n) return bad;
  if (b(1) < lo || b(1) > hi) return bad;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return bad;
    // Each trailing byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, n, true};
}

std::size_t Utf8SeqLen(std::string_view s, std::size_t i) {
  Rune r = DecodeRune(s.substr(i));
  return r.valid ? r.size : 0;
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!r.valid) return false;
    // A valid rune has a size of at least one, so the loop ends.
    s.remove_prefix(r.size);
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so the replacement is written by the three-byte branch
  // as EF BF BD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace orvex::text
