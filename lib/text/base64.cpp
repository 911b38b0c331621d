/*
 * Encoder and decoder for padded base64. Both move three bytes or four characters at a time
 * through one 24-bit integer, first byte in the highest bits; kAlphabet maps six bits to a
 * character and value() is its inverse. Padding is accepted in the last group only.
 */
#include "lib/text/base64.h"

#include <cstdint>

namespace orvex::text {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// The output size is known in advance: the byte count is rounded up to whole groups of three, so 4
// bytes make 4 * ((4 + 2) / 3) = 8 characters.
std::string Base64Encode(std::string_view data) {
  // Written in place: a large UDP payload is encoded without the string growing.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  char* o = out.data();
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3, o += 4) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    // One or two bytes are left, and the missing ones count as zero bits. "fo" gives v = 0x666F00,
    // whose six-bit pieces 25, 38 and 60 are "Zm8", followed by one '='.
    std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // pad is counted from the end of the last group, so '=' elsewhere reaches value() and is
    // refused. "Z===" gets pad 2, and its second character is then the '=' that fails.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int d = k >= 4 - static_cast<std::size_t>(pad) ? 0 : value(text[i + k]);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    // A group with pad 2 carries one byte, with pad 1 two bytes, and without padding three.
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace orvex::text
