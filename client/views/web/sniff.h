#pragma once

#include <string_view>

namespace orvex::client::views::web {

// The sniffed bytes: only the start of a body is looked at.
inline constexpr std::size_t kSniffLen = 512;

// The content type of a body that its handler did not type, derived from
// its first bytes by the WHATWG MIME sniffing rules (HTML and XML
// signatures, byte-order marks, images, audio and video, fonts, archives);
// "text/plain; charset=utf-8" for text without binary bytes, else
// "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace orvex::client::views::web
