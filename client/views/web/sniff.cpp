/*
 * Guesses a content type from the first bytes of a body, by trying groups of tests in a fixed
 * order and taking the first hit. Markup comes first and is the only group that tolerates leading
 * white space; then come the masked signatures and the MP4 box, both tied to byte 0. What is left
 * is text or binary, decided by a scan for control bytes. The results are views of string
 * literals, so they stay valid after the body is gone.
 */
#include "client/views/web/sniff.h"

#include <array>

namespace orvex::client::views::web {

namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";

bool isWhite(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Binary data bytes: controls other than the white space and ESC.
bool isBinary(unsigned char c) {
  // 0x1B (ESC) falls in the gap between the last two ranges, so terminal colour output stays text.
  // Bytes from 0x7F up are not listed either, which lets UTF-8 text through.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Changes ASCII letters only and ignores the locale. The caller folds just the input, so a
// lower-case letter in the tag table would never match.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// An HTML tag name (upper case in the table) at the start of s, matched
// without case, and followed by a space or ">".
bool htmlSig(std::string_view s, std::string_view sig) {
  // The extra byte is the terminator: "html" from a cut-off "<html" has 4 bytes where 5 are
  // needed, so it fails here and s[sig.size()] below stays in range.
  if (s.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    if (upper(s[i]) != sig[i]) return false;
  }
  char end = s[sig.size()];
  return end == ' ' || end == '>';
}

// Pattern and mask must have equal length, since one index walks both. The pattern must hold zero
// wherever the mask does, because the input byte is masked before it is compared.
struct masked {
  std::string_view pattern;
  std::string_view mask;  // "\xFF" bytes must match, "\x00" bytes are ignored
  std::string_view type;
};

bool matches(std::string_view s, const masked& m) {
  if (s.size() < m.pattern.size()) return false;
  for (std::size_t i = 0; i < m.pattern.size(); ++i) {
    if ((s[i] & m.mask[i]) != m.pattern[i]) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// Order does not matter here: "B" cannot claim "<body>", as the "o" after it is no terminator.
constexpr std::array kHtmlTags = {
    "!DOCTYPE HTML"sv, "HTML"sv, "HEAD"sv, "SCRIPT"sv, "IFRAME"sv, "H1"sv, "DIV"sv, "FONT"sv, "TABLE"sv,
    "A"sv,             "STYLE"sv, "TITLE"sv, "B"sv,     "BODY"sv,   "BR"sv, "P"sv,   "!--"sv,
};

// The sv suffix keeps the NUL bytes that a plain C string would end at. Some literals are split,
// as in "\x00" "AIFF", because "A" is a hex digit and would be read as part of the escape.
const masked kSignatures[] = {
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"sv},
    {"\xFE\xFF"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, "\xFF\xFF\xFF"sv, "text/plain; charset=utf-8"sv},
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"sv},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"sv},
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"sv},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
    {"\x1A\x45\xDF\xA3"sv, "\xFF\xFF\xFF\xFF"sv, "video/webm"sv},
    {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, "font/ttf"sv},
    {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, "font/otf"sv},
    {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, "font/collection"sv},
    {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff"sv},
    {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"sv},
    {"\x00" "asm"sv, "\xFF\xFF\xFF\xFF"sv, "application/wasm"sv},
};

// An ISO base media file ("ftyp" box) whose brands include "mp4".
bool isMp4(std::string_view s) {
  // 12 bytes cover the box size, the "ftyp" name and the major brand.
  if (s.size() < 12) return false;
  std::size_t boxSize = static_cast<unsigned char>(s[0]) << 24 | static_cast<unsigned char>(s[1]) << 16 |
                        static_cast<unsigned char>(s[2]) << 8 | static_cast<unsigned char>(s[3]);
  // A box that runs past the sniffed bytes is rejected, which also keeps the brand loop inside s.
  if (boxSize % 4 != 0 || s.size() < boxSize || s.substr(4, 4) != "ftyp") return false;
  // Brands are 4 bytes long but only 3 are compared, so "mp41" and "mp42" both count.
  for (std::size_t i = 8; i + 3 <= boxSize; i += 4) {
    if (i == 12) continue;  // the minor version, not a brand
    if (s.substr(i, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  std::size_t first = 0;
  while (first < data.size() && isWhite(static_cast<unsigned char>(data[first]))) ++first;
  std::string_view rest = data.substr(first);
  if (!rest.empty() && rest[0] == '<') {
    for (std::string_view tag : kHtmlTags) {
      if (htmlSig(rest.substr(1), tag)) return "text/html; charset=utf-8";
    }
    if (rest.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  }
  // Matches against data, not rest: white space before "GIF89a" rules the image out. This must run
  // before the binary scan, since UTF-16 text and most images hold bytes that the scan would call
  // binary.
  for (const masked& m : kSignatures) {
    if (matches(data, m)) return m.type;
  }
  if (isMp4(data)) return "video/mp4";
  for (char c : data) {
    if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  // Also reached for an empty body, which passes no test above and has no byte to scan.
  return kText;
}

}  // namespace orvex::client::views::web
