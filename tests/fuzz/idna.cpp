// A host name through our IDNA lookup, against libidn2's with the flags the
// request dump once used. Both must give the same ASCII form or none, for
// names of code points that both know (Unicode 12.1 and older; see
// lib/idna/idna_diff_test.cpp); a name that the STD3 rules refuse is
// compared without those characters, which libidn2 drops. Any name: an
// ASCII form is ASCII, within the length limit, and its own ASCII form.

#include <idn2.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "lib/idna/idna.h"
#include "lib/idna/punycode.h"
#include "lib/idna/unicode.h"
#include "lib/text/utf8.h"
#include "tests/fuzz/fuzz.h"

using namespace orvex;

namespace {

std::vector<bool> old(0x110000);

std::optional<std::string> theirs(const std::string& name) {
  uint8_t* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()), &out,
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  std::optional<std::string> a;
  if (rc == IDN2_OK) a = reinterpret_cast<const char*>(out);
  idn2_free(out);
  return a;
}

// Whether the name, A-labels decoded, only holds code points both know.
bool knownToBoth(const std::u32string& cps) {
  std::u32string mapped;
  for (char32_t c : cps) {
    if (!old[c]) return false;
    auto st = idna::Map(c, &mapped);
    if (st == idna::tables::Status::kValid || st == idna::tables::Status::kDeferred) mapped += c;
  }
  for (std::size_t start = 0; start <= mapped.size();) {
    std::size_t dot = std::min(mapped.find(U'.', start), mapped.size());
    std::u32string label = mapped.substr(start, dot - start);
    if (label.size() > 4 && label.compare(0, 4, U"xn--") == 0) {
      std::string ace;
      for (char32_t c : label.substr(4)) ace += static_cast<char>(c < 0x80 ? c : '?');
      if (auto decoded = idna::PunycodeDecode(ace)) {
        for (char32_t c : *decoded) {
          if (!old[c]) return false;
        }
      }
    }
    start = dot + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::ifstream f(ORVEX_DERIVED_AGE);
  std::string line;
  while (std::getline(f, line)) {
    unsigned a = 0, b = 0;
    char age[16] = {};
    if (line.empty() || line[0] == '#') continue;
    if (std::sscanf(line.c_str(), "%x..%x ; %15s", &a, &b, age) != 3) {
      if (std::sscanf(line.c_str(), "%x ; %15s", &a, age) != 2) continue;
      b = a;
    }
    if (std::atof(age) <= 12.1) {
      for (unsigned c = a; c <= b && c < old.size(); ++c) old[c] = true;
    }
  }
  fuzz::Require(old['a'], "DerivedAge.txt read");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1024) return 0;
  std::string name(fuzz::Text(data, size));
  idna::Error error = idna::Error::kNone;
  auto ascii = idna::ToAscii(name, &error);
  fuzz::Require(ascii.has_value() == (error == idna::Error::kNone), "an answer or an error");
  if (ascii) {
    fuzz::Require(ascii->size() <= 254, "within the length limit");
    for (char c : *ascii) fuzz::Require(static_cast<unsigned char>(c) < 0x80, "ASCII");
    fuzz::Require(idna::ToAscii(*ascii) == ascii, "its own ASCII form");
  }

  if (!text::ValidUtf8(name) || name.find('\0') != std::string::npos) return 0;
  std::u32string cps;
  for (std::size_t i = 0; i < name.size();) {
    auto r = text::DecodeRune(std::string_view(name).substr(i));
    cps += r.ch;
    i += r.size;
  }
  if (!knownToBoth(cps)) return 0;
  if (error == idna::Error::kStd3) {
    std::string kept;
    for (char32_t c : cps) {
      if (idna::Map(c, nullptr) != idna::tables::Status::kStd3) text::AppendRune(kept, c);
    }
    fuzz::Require(theirs(name) == idna::ToAscii(kept), "as libidn2, the STD3 characters dropped");
  } else {
    fuzz::Require(theirs(name) == ascii, "as libidn2");
  }
  return 0;
}
