#pragma once

// Lookups in the generated tables, and NFC.

#include <cstdint>
#include <string>

#include "lib/idna/tables.h"

namespace orvex::idna {

// The UTS #46 status of cp; for kMapped, its mapping is appended to *mapped.
tables::Status Map(char32_t cp, std::u32string* mapped);

tables::Bidi BidiClass(char32_t cp);
tables::Joining JoiningType(char32_t cp);
bool IsMark(char32_t cp);
uint8_t CombiningClass(char32_t cp);

// s in Normalization Form C.
std::u32string Nfc(const std::u32string& s);

}  // namespace orvex::idna
