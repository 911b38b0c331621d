#pragma once

// The process-wide pseudo-random generator and the identifiers drawn from
// it, and the secure seed it is started with.
//
// The generator is std::mt19937 (32-bit Mersenne Twister), seeded through
// std::seed_seq with the seed's low then high 32 bits. Both are fully
// defined by the C++ standard, so a seed gives the same draws on every
// platform. It is not a secure generator: identifiers only need to differ.
// Calls are serialised by a lock, so any thread may draw.

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/err/error.h"

namespace orvex::util {

// Seeds the process-wide generator (until then it has std::mt19937's
// default seed).
void Seed(std::int64_t seed);

// One 32-bit draw.
std::uint32_t RandUint32();
// A non-negative 31-bit number: the top 31 bits of one draw.
std::uint32_t RandInt31();

// n bytes from the generator (one 32-bit draw per 4 bytes, low byte first)
// as 2n lower-case hexadecimal digits.
std::string RandId(std::size_t n);

// 8 bytes from the system's secure random source, read as a little-endian
// signed 64-bit number.
err::Result<std::int64_t> RandomSeed();

}  // namespace orvex::util
