/*
 * ASCII helpers built on explicit byte ranges instead of the locale-dependent functions of the C
 * library. lowerChar serves both EqualFold and Lower, and Trim finds the first byte to keep and
 * leaves the other end to TrimRight. The trimming functions return views into their argument, so
 * the caller's text must outlive the result.
 */
#include "lib/text/ascii.h"

#include <algorithm>

namespace orvex::text {

namespace {

char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// RFC 9110 tchar.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps A-Z onto a-z, so one range test covers both cases. The neighbours stay
  // outside: '@' becomes 0x60, one below 'a', and '[' becomes 0x7B, one above 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerChar(c);
  return out;
}

std::string_view TrimRight(std::string_view s, std::string_view set) {
  std::size_t end = s.find_last_not_of(set);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

std::string_view Trim(std::string_view s, std::string_view set) {
  std::size_t begin = s.find_first_not_of(set);
  if (begin == std::string_view::npos) return {};
  return TrimRight(s.substr(begin), set);
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // The whole name is tested before a letter changes, so a refused name comes back untouched and
  // not half converted.
  if (!std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
    return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The next letter is a capital just after a hyphen, so "-a--b" becomes "-A--B".
    upper = c == '-';
  }
  return out;
}

}  // namespace orvex::text
