#pragma once

#include <string>
#include <string_view>

namespace orvex::text {

// What a NUL byte becomes in HTML text.
enum class HtmlNul {
  kKeep,         // itself
  kReplacement,  // U+FFFD, as a browser would read it anyway
};

// Appends text for an HTML text or attribute slot: & < > " ' as entities.
void AppendHtmlEscaped(std::string& out, std::string_view text, HtmlNul nul = HtmlNul::kKeep);

inline std::string HtmlEscape(std::string_view text, HtmlNul nul = HtmlNul::kKeep) {
  std::string out;
  out.reserve(text.size());
  AppendHtmlEscaped(out, text, nul);
  return out;
}

}  // namespace orvex::text
