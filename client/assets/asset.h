#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/err/error.h"

namespace orvex::client::assets {

// One embedded file: its asset path ("assets/client/page.html") and its
// gzip-compressed bytes.
struct Entry {
  std::string_view path;
  std::span<const unsigned char> gz;
};

// The embedded files, generated at build time from manifest.txt.
std::span<const Entry> Table();

// The decompressed content of the embedded file at path, freshly inflated
// for every call. Backslashes count as slashes; nothing else is normalised.
// Fails with "Asset <path> not found" for a path not in the table.
err::Result<std::string> Asset(std::string_view path);

// Asset over another table; lets tests feed damaged entries.
err::Result<std::string> AssetFrom(std::span<const Entry> table, std::string_view path);

}  // namespace orvex::client::assets
