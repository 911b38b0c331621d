// Our lookup against libidn2's idn2_lookup_u8 with the flags the request dump
// used (IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES):
// the same ASCII form, or both without one.
//
// libidn2 2.3.3 (Debian 12) knows Unicode up to 12.1 for its IDNA2008 table
// and somewhat later for its mapping; the tables here come from the installed
// Unicode data (15.0). So the generated names only use code points of Unicode
// 12.1 or older (DerivedAge.txt), where both agree on the properties.
//
// One difference is deliberate: with the STD3 rules libidn2 drops a character
// they refuse ("a_b" becomes "ab", another name) where UTS #46 fails the
// name. Ours fails it; the test then checks that libidn2's answer is the one
// for the name without those characters.

#include <idn2.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "lib/idna/idna.h"
#include "lib/idna/punycode.h"
#include "lib/idna/unicode.h"
#include "lib/text/utf8.h"

namespace orvex::idna {
namespace {

constexpr double kOldestShared = 12.1;

struct Answer {
  bool ok;
  std::string ascii;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.ok ? a.ascii : "(none)");
}

Answer theirs(const std::string& name) {
  uint8_t* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()), &out,
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  Answer a{rc == IDN2_OK, rc == IDN2_OK ? reinterpret_cast<const char*>(out) : ""};
  idn2_free(out);
  return a;
}

Answer ours(const std::string& name, Error* error = nullptr) {
  auto a = ToAscii(name, error);
  return {a.has_value(), a.value_or("")};
}

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) text::AppendRune(out, c);
  return out;
}

std::u32string utf32(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto r = text::DecodeRune(s.substr(i));
    out += r.ch;
    i += r.size;
  }
  return out;
}

std::string hex(const std::string& s) {
  std::string out;
  char buf[16];
  for (char32_t c : utf32(s)) {
    std::snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

std::string withoutStd3(const std::string& s) {
  std::u32string kept;
  for (char32_t c : utf32(s)) {
    if (Map(c, nullptr) != tables::Status::kStd3) kept += c;
  }
  return utf8(kept);
}

// Both answers for name; false (with a failure added) when they differ.
bool agree(const std::string& name) {
  Error e = Error::kNone;
  Answer mine = ours(name, &e);
  Answer lib = theirs(name);
  if (e == Error::kStd3) {
    Answer stripped = ours(withoutStd3(name));
    if (lib == stripped) return true;
    ADD_FAILURE() << "[" << hex(name) << "] libidn2 " << lib << ", ours without STD3 characters "
                  << stripped;
    return false;
  }
  if (mine == lib) return true;
  ADD_FAILURE() << "[" << hex(name) << "] libidn2 " << lib << ", ours " << mine;
  return false;
}

TEST(IdnaDiff, HandWrittenCases) {
  const std::string cases[] = {
      // case mapping and fullwidth forms
      "B\xC3\xBC" "cher.Example", "\xC3\x84\xC3\x96\xC3\x9C.de", "\xEF\xBC\xA2\xC3\xBC\xEF\xBD\x83",
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\x9C\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84", "\xC4\xB0stanbul",
      // ideographic and fullwidth full stops
      "\xC3\xA4\xE3\x80\x82" "de", "\xC3\xA4\xEF\xBC\x8E" "de", "\xC3\xA4\xEF\xBD\xA1" "de",
      // sharp s and final sigma, non-transitional
      "fa\xC3\x9F.de", "\xE1\xBA\x9E.de", "\xCF\x83\xCE\xBF\xCF\x82.gr", "\xCE\xA3\xCE\x9F\xCE\xA3",
      // ZWJ and ZWNJ in and out of context
      "\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D", "\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8C",
      "\xD8\xA8\xE2\x80\x8C\xD8\xA8", "\xD8\xA8\xD9\x8B\xE2\x80\x8C\xD9\x8B\xD8\xA8",
      "a\xE2\x80\x8D" "b", "a\xE2\x80\x8C" "b", "\xE2\x80\x8C\xD8\xA8", "\xD8\xA8\xE2\x80\x8C",
      // bidi names
      "\xD7\x90\xD7\x91", "\xD7\x90" "a", "a\xD7\x90", "\xD7\x90" "1", "1\xD7\x90",
      "\xD7\x90.1abc", "\xD7\x90.1\xC3\xA4", "\xC3\xA4\xD9\xA1", "\xD8\xA7\xD9\xA1\xDB\xB1",
      "\xD8\xA7-\xD9\x9E", "\xD8\xA7-", "\xD7\x90\xCC\x80", "\xD9\xA0\xDB\xB0",
      // leading combining mark
      "\xCC\x81" "a", "a\xCC\x81", "\xC3\xA4.\xCC\x88",
      // hyphens
      "ab--\xC3\xA4", "ab--c.\xC3\xA4", "-\xC3\xA4", "\xC3\xA4-", "\xC3\xA4.-b", "\xC3\xA4-b",
      // too long labels and names
      std::string(63, 'a') + ".\xC3\xA4", std::string(64, 'a') + ".\xC3\xA4",
      std::string(56, 'a') + "\xC3\xA4", std::string(57, 'a') + "\xC3\xA4",
      "\xC3\xA4." + std::string(63, 'a') + "." + std::string(63, 'b') + "." +
          std::string(63, 'c') + "." + std::string(53, 'd'),
      "\xC3\xA4." + std::string(63, 'a') + "." + std::string(63, 'b') + "." +
          std::string(63, 'c') + "." + std::string(54, 'd'),
      "\xC3\xA4." + std::string(63, 'a') + "." + std::string(63, 'b') + "." +
          std::string(63, 'c') + "." + std::string(53, 'd') + ".",
      // trailing dot and empty labels
      "\xC3\xA4.", "\xC3\xA4..", "\xC3\xA4..b", ".\xC3\xA4", "", ".", "..",
      // xn-- input and invalid punycode
      "xn--bcher-kva.\xC3\xA4", "XN--BCHER-KVA", "xn--zca", "xn--", "xn--ab-", "xn--a-x",
      "xn---abc", "xn--\xC3\xA4", "xn--a-ccb", "xn--7ba", "xn--7a", "xn--a-wbb", "xn--ab-m1t",
      "xn--ls8h", "xn--99999999999", "xn--a", "xn--abc",
      // characters the mapping drops or refuses
      "\xC3\xA4\xC2\xAD", "\xC3\xA4\xE2\x80\x8B", "\xC3\xA4\xCD\x8F", "\xC3\xA4\xE2\x80\x8E",
      "\xC3\xA4\xC2\x80", "a\xE2\x92\x88" "b", "\xC3\xA4\xEF\xBF\xBD", "\xE1\x84\x80\xE1\x85\xA1",
      "\xEF\xBE\xA1\xEF\xBF\x82", "\xF0\xAF\xA1\xA8", "\xEF\xA4\x80",
  };
  for (const auto& c : cases) agree(c);
}

// libidn2 drops what the STD3 rules refuse, making another name; ours has
// no ASCII form for such a name.
TEST(IdnaDiff, Std3CharactersFailTheName) {
  const std::string cases[] = {
      "\xC3\xA4_b", "\xC3\xA4 b", "\xC3\xA4!b", "\xC3\xA4\xC2\xA0" "b", "\xC3\xA4\xE2\x91\xB4",
      "\xC3\xA4\xEF\xBC\xBF" "b", "\xC3\xA4:b", "\xC3\xA4\x01",
  };
  for (const auto& c : cases) {
    Error e = Error::kNone;
    EXPECT_FALSE(ours(c, &e).ok) << hex(c);
    EXPECT_EQ(e, Error::kStd3) << hex(c);
    Answer lib = theirs(c);
    EXPECT_TRUE(lib.ok) << hex(c) << ": libidn2 now refuses it too";
    EXPECT_EQ(lib, ours(withoutStd3(c))) << hex(c);
  }
}

std::vector<bool> oldEnough() {
  std::vector<bool> old(0x110000);
  std::ifstream f(ORVEX_DERIVED_AGE);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    unsigned a = 0, b = 0;
    char age[16] = {};
    if (std::sscanf(line.c_str(), "%x..%x ; %15s", &a, &b, age) != 3) {
      if (std::sscanf(line.c_str(), "%x ; %15s", &a, age) != 2) continue;
      b = a;
    }
    if (std::atof(age) <= kOldestShared) {
      for (unsigned c = a; c <= b && c < old.size(); ++c) old[c] = true;
    }
  }
  return old;
}

// Every old enough code point alone, inside a label, and as an A-label.
TEST(IdnaDiff, EveryCodePoint) {
  auto old = oldEnough();
  ASSERT_TRUE(old['a'] && old[0x4E00] && !old[0x10FB0]) << ORVEX_DERIVED_AGE;
  int failures = 0;
  for (char32_t cp = 0x80; cp < 0x110000 && failures < 20; ++cp) {
    if (!old[cp] || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
    std::string c = utf8(std::u32string(1, cp));
    failures += !agree(c);
    failures += !agree("a" + c + "b");
    if (auto ace = PunycodeEncode(std::u32string{U'a', cp})) failures += !agree("xn--" + *ace);
  }
  EXPECT_EQ(failures, 0);
}

// Random names from many scripts, with the characters that matter to the
// rules (joiners, viramas, marks, digits, dots, hyphens) mixed in.
TEST(IdnaDiff, RandomNames) {
  auto old = oldEnough();
  const std::pair<char32_t, char32_t> blocks[] = {
      {0x0061, 0x007A}, {0x0030, 0x0039}, {0x0041, 0x005A}, {0x00C0, 0x024F}, {0x0300, 0x036F},
      {0x0370, 0x03FF}, {0x0400, 0x04FF}, {0x0530, 0x058F}, {0x0590, 0x05FF}, {0x0600, 0x06FF},
      {0x0700, 0x074F}, {0x0780, 0x07BF}, {0x07C0, 0x07FF}, {0x0900, 0x097F}, {0x0980, 0x09FF},
      {0x0B80, 0x0BFF}, {0x0D00, 0x0D7F}, {0x0E00, 0x0E7F}, {0x0F00, 0x0FFF}, {0x1000, 0x109F},
      {0x10A0, 0x10FF}, {0x1100, 0x11FF}, {0x1780, 0x17FF}, {0x1800, 0x18AF}, {0x1E00, 0x1FFF},
      {0x2000, 0x206F}, {0x2100, 0x24FF}, {0x3000, 0x30FF}, {0x3130, 0x318F}, {0x4E00, 0x9FFF},
      {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFB00, 0xFDFF}, {0xFE00, 0xFEFF}, {0xFF00, 0xFFEF},
      {0x10800, 0x10FFF}, {0x1D400, 0x1D7FF}, {0x1E800, 0x1E95F}, {0x1F100, 0x1F2FF},
      {0x2F800, 0x2FA1F}, {0xE0000, 0xE01EF},
  };
  const char32_t special[] = {0x200C, 0x200D, 0x094D, '.', 0x3002, 0xFF0E, '-', 0x00DF,
                              0x03C2, 0x0301, 0x0308, 0x0661, 0x06F1, '1', 0x05D0, 0x0627,
                              0x0628, 0x064B, 0x00AD, 0x200B, 0x1161, 0x11A8};
  std::mt19937 rng(46);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  int failures = 0;
  for (int i = 0; i < 200000 && failures < 20; ++i) {
    auto first = blocks[pick(std::size(blocks))];
    auto second = blocks[pick(std::size(blocks))];
    std::u32string name;
    for (std::size_t n = 1 + pick(12); n > 0; --n) {
      std::size_t r = pick(10);
      char32_t c;
      do {
        auto b = r < 7 ? first : second;
        c = r < 2 ? special[pick(std::size(special))] : b.first + pick(b.second - b.first + 1);
      } while (!old[c]);
      name += c;
    }
    failures += !agree(utf8(name));
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace orvex::idna
