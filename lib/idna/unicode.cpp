/*
 * Answers questions about a code point by binary search in sorted tables, and builds NFC on top of
 * those lookups. Map picks the segment that covers the code point and lets its kind decide the
 * status and how the mapping is made. Nfc decomposes fully, sorts the marks, then composes again,
 * with Hangul handled by arithmetic instead of tables. The functions keep no state, but they rely
 * on the tables being sorted and on the run tables starting at code point 0.
 */
#include "lib/idna/unicode.h"

#include <algorithm>

namespace orvex::idna {
namespace {

using namespace tables;

// The entry of a start-sorted table that covers cp: the last start <= cp.
// `shift` is the width of the value packed below the start.
template <typename T>
std::size_t covering(const T* table, std::size_t size, char32_t cp, unsigned shift) {
  // The low bits are all ones so that an entry starting exactly at cp counts as covering it,
  // whatever value it packs: cp 0x41 with shift 4 gives 0x41F, not below any entry 0x41x.
  T key = (static_cast<T>(cp) << shift) | ((T{1} << shift) - 1);
  return static_cast<std::size_t>(std::upper_bound(table, table + size, key) - table) - 1;
}

uint32_t runValue(const uint32_t* table, std::size_t size, char32_t cp) {
  return table[covering(table, size, cp, 8)] & 0xFF;
}

// Hangul syllables compose and decompose by arithmetic (Unicode section 3.12).
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28;
constexpr char32_t kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

char32_t decompFirst(uint64_t e) { return static_cast<char32_t>((e >> 21) & 0x1FFFFF); }
char32_t decompSecond(uint64_t e) { return static_cast<char32_t>(e & 0x1FFFFF); }

const uint64_t* findDecomp(char32_t cp) {
  uint64_t key = static_cast<uint64_t>(cp) << 42;
  const uint64_t* end = kDecomp + kDecompSize;
  const uint64_t* it = std::lower_bound(kDecomp, end, key);
  if (it == end || (*it >> 42) != cp) return nullptr;
  return it;
}

// Appends the full decomposition of cp. It recurses because a part can have a decomposition of its
// own.
void decompose(char32_t cp, std::u32string& out) {
  if (cp >= kSBase && cp < kSBase + kSCount) {
    char32_t s = cp - kSBase;
    // U+AC01 has s = 1, which gives U+1100, U+1161 and U+11A8.
    out += kLBase + s / kNCount;
    out += kVBase + (s % kNCount) / kTCount;
    if (s % kTCount != 0) out += kTBase + s % kTCount;
    return;
  }
  const uint64_t* e = findDecomp(cp);
  if (!e) {
    out += cp;
    return;
  }
  decompose(decompFirst(*e), out);
  if (char32_t second = decompSecond(*e)) decompose(second, out);
}

// The primary composite of a and b, or 0.
char32_t compose(char32_t a, char32_t b) {
  if (a >= kLBase && a < kLBase + kLCount && b >= kVBase && b < kVBase + kVCount) {
    return kSBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
  }
  // Only a syllable without a trailing consonant, a multiple of 28 from the base, can take one.
  // kTBase itself stands for "none", hence the strict comparison.
  if (a >= kSBase && a < kSBase + kSCount && (a - kSBase) % kTCount == 0 && b > kTBase &&
      b < kTBase + kTCount) {
    return a + (b - kTBase);
  }
  const uint16_t* end = kCompose + kComposeSize;
  // kCompose holds indexes into kDecomp, so the comparison goes through the entry to its pair.
  const uint16_t* it = std::lower_bound(kCompose, end, std::pair{a, b}, [](uint16_t i, auto key) {
    uint64_t e = kDecomp[i];
    return std::pair{decompFirst(e), decompSecond(e)} < key;
  });
  if (it == end || decompFirst(kDecomp[*it]) != a || decompSecond(kDecomp[*it]) != b) return 0;
  return static_cast<char32_t>(kDecomp[*it] >> 42);
}

void appendUtf16(const uint16_t* p, const uint16_t* end, std::u32string& out) {
  while (p < end) {
    char32_t u = *p++;
    if (u >= 0xD800 && u < 0xDC00 && p < end) {
      // Joins a surrogate pair: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = U+1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (*p++ - 0xDC00);
    }
    out += u;
  }
}

}  // namespace

Status Map(char32_t cp, std::u32string* mapped) {
  if (cp > 0x10FFFF) return Status::kDisallowed;
  std::size_t i = covering(kSegStart, kSegStartSize, cp, 4);
  char32_t start = kSegStart[i] >> 4;
  int32_t data = kSegData[i];
  switch (kSegStart[i] & 0xF) {
    case kSegValid:
      return Status::kValid;
    case kSegIgnored:
      return Status::kIgnored;
    case kSegStd3:
      return Status::kStd3;
    case kSegDelta:
      if (mapped) *mapped += static_cast<char32_t>(static_cast<int32_t>(cp) + data);
      return Status::kMapped;
    case kSegAlt:
      // In a segment from U+0100 with data 1, U+0100 maps to U+0101, while U+0101 is an odd offset
      // and stays valid.
      if ((cp - start) % 2 != 0) return Status::kValid;
      if (mapped) *mapped += static_cast<char32_t>(static_cast<int32_t>(cp) + data);
      return Status::kMapped;
    case kSegPool: {
      // The entry after k marks the end of the mapping, so the index needs one more entry than
      // there are mappings.
      std::size_t k = static_cast<std::size_t>(data) + (cp - start);
      if (mapped) appendUtf16(kPool + kPoolIndex[k], kPool + kPoolIndex[k + 1], *mapped);
      return Status::kMapped;
    }
    case kSegDeferred:
      return Status::kDeferred;
    case kSegDecomp:
      if (mapped) decompose(cp, *mapped);
      return Status::kMapped;
    default:
      return Status::kDisallowed;
  }
}

Bidi BidiClass(char32_t cp) {
  return static_cast<Bidi>(runValue(kProps, kPropsSize, cp) & 0x0F);
}

Joining JoiningType(char32_t cp) {
  return static_cast<Joining>((runValue(kProps, kPropsSize, cp) >> 4) & 0x07);
}

bool IsMark(char32_t cp) { return (runValue(kProps, kPropsSize, cp) & 0x80) != 0; }

uint8_t CombiningClass(char32_t cp) {
  return static_cast<uint8_t>(runValue(kCcc, kCccSize, cp));
}

std::u32string Nfc(const std::u32string& s) {
  std::u32string d;
  d.reserve(s.size());
  for (char32_t cp : s) decompose(cp, d);
  // Canonical order: marks between two starters sorted by class, stably.
  for (std::size_t i = 0; i < d.size();) {
    if (CombiningClass(d[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < d.size() && CombiningClass(d[j]) != 0) ++j;
    // Stability matters: marks of equal class must keep their order, which is significant in the
    // text.
    std::stable_sort(d.begin() + i, d.begin() + j,
                     [](char32_t a, char32_t b) { return CombiningClass(a) < CombiningClass(b); });
    i = j;
  }
  if (d.empty()) return d;
  std::u32string out;
  out.reserve(d.size());
  out += d[0];
  std::size_t starter = 0;
  // Leading marks have no starter to compose with.
  bool haveStarter = CombiningClass(d[0]) == 0;
  int lastClass = haveStarter ? 0 : 256;
  for (std::size_t i = 1; i < d.size(); ++i) {
    char32_t c = d[i];
    int cc = CombiningClass(c);
    // c may join the starter if it directly follows it or if the last mark kept has a lower class;
    // an equal or higher class blocks it. lastClass stays as it was after a composition, since the
    // absorbed mark no longer stands in between.
    if (haveStarter && (lastClass < cc || lastClass == 0)) {
      if (char32_t composite = compose(out[starter], c)) {
        out[starter] = composite;
        continue;
      }
    }
    if (cc == 0) {
      starter = out.size();
      haveStarter = true;
      lastClass = 0;
    } else {
      lastClass = cc;
    }
    out += c;
  }
  return out;
}

}  // namespace orvex::idna
