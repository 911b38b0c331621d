#pragma once

// The Unicode tables of the IDNA lookup. gen_tables.py writes their contents
// into the build tree from the installed Unicode Character Database; the
// layouts below are the contract between the two.

#include <cstddef>
#include <cstdint>

namespace orvex::idna::tables {

// What UTS #46 processing does with a code point.
enum class Status : uint8_t {
  kValid,       // kept; also valid under IDNA2008
  kDisallowed,  // fails the name
  kIgnored,     // dropped
  kStd3,        // fails the name under the STD3 ASCII rules
  kMapped,      // replaced by its mapping
  kDeferred,    // kept, but not valid in a label: only NFC may make it part
                // of one that is (conjoining jamo composing into a syllable)
};

// Segments of code points, sorted: kSegStart[i] is start << 4 | kind, and a
// segment runs up to the next one's start. kSegData[i] depends on the kind.
enum SegKind : uint32_t {
  kSegValid,
  kSegDisallowed,
  kSegIgnored,
  kSegStd3,
  kSegDelta,   // each maps to cp + data
  kSegAlt,     // start, start + 2, ... map to cp + data; the others are valid
  kSegPool,    // cp maps to kPool[kPoolIndex[data + cp - start] ..
               // kPoolIndex[data + cp - start + 1]), in UTF-16
  kSegDecomp,  // each maps to its canonical decomposition
  kSegDeferred,
};
extern const uint32_t kSegStart[];
extern const int32_t kSegData[];
extern const std::size_t kSegStartSize;
extern const uint16_t kPool[];
extern const std::size_t kPoolSize;
extern const uint16_t kPoolIndex[];
extern const std::size_t kPoolIndexSize;

// Runs, sorted: start << 8 | value, a run lasting up to the next start.
// kProps' value: bidi class (Bidi) | joining type << 4 (Joining) | 0x80 for
// a combining mark (general category M). Only exact for valid code points.
extern const uint32_t kProps[];
extern const std::size_t kPropsSize;
// The canonical combining class.
extern const uint32_t kCcc[];
extern const std::size_t kCccSize;

enum Bidi : uint8_t { kL, kR, kAL, kAN, kEN, kES, kCS, kET, kON, kBN, kNSM, kOtherBidi };
enum Joining : uint8_t { kJoinNone, kJoinL, kJoinD, kJoinR, kJoinT };

// Canonical decompositions, sorted: cp << 42 | first << 21 | second (0 for
// a singleton). kCompose indexes the two-part ones that compose (not
// excluded), sorted by (first, second).
extern const uint64_t kDecomp[];
extern const std::size_t kDecompSize;
extern const uint16_t kCompose[];
extern const std::size_t kComposeSize;

}  // namespace orvex::idna::tables
