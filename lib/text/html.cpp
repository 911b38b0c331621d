/*
 * Copies text to out byte by byte, replacing the five markup characters by entities and a NUL as
 * the caller chose; the bytes of multi-byte UTF-8 characters pass through unchanged.
 */
#include "lib/text/html.h"

namespace orvex::text {

void AppendHtmlEscaped(std::string& out, std::string_view text, HtmlNul nul) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0':
        if (nul == HtmlNul::kReplacement) {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
}

}  // namespace orvex::text
