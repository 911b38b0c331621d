#pragma once

#include <string>
#include <string_view>

namespace orvex::text {

// The value of a hex digit (either case), or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one byte as "%XX" with upper-case hex digits.
inline void AppendPercentByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// The text with every byte that keep(byte) refuses written as "%XX". Each
// caller brings its own set: a URL's parts keep different characters.
template <class Keep>
std::string PercentEncode(std::string_view text, const Keep& keep) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      AppendPercentByte(out, c);
    }
  }
  return out;
}

}  // namespace orvex::text
