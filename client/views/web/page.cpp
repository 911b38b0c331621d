/*
 * Fills a page template by replacing each {% . %} with the given data, as a JavaScript string
 * literal inside a script element and as escaped HTML elsewhere. The position of the action alone
 * decides between the two. An unclosed or different action gives an error with its line number and
 * no partial page.
 */
#include "client/views/web/page.h"

#include <algorithm>

#include "lib/fmt/fmt.h"
#include "lib/text/ascii.h"
#include "lib/text/html.h"

namespace orvex::client::views::web {

namespace {

constexpr std::string_view kOpen = "{%";
constexpr std::string_view kClose = "%}";

int lineAt(std::string_view text, std::size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

// Whether pos lies inside a script element: an opened "<script" with no
// "</script" after it.
bool inScript(const std::string& lowered, std::size_t pos) {
  // Finds the nearest opening tag at or before pos. A closing tag does not match, because of its
  // slash. The text must be in lower case already, with the same offsets as the template.
  std::size_t open = lowered.rfind("<script", pos);
  if (open == std::string::npos) return false;
  std::size_t close = lowered.find("</script", open);
  return close == std::string::npos || close > pos;
}

}  // namespace

std::string JsStringLiteral(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

err::Result<std::string> ExecuteTemplate(std::string_view name, std::string_view tmpl, std::string_view data) {
  const std::string lowered = text::Lower(tmpl);
  std::string out;
  out.reserve(tmpl.size() + data.size() + data.size() / 8);
  std::size_t at = 0;
  for (;;) {
    std::size_t open = tmpl.find(kOpen, at);
    if (open == std::string_view::npos) break;
    std::size_t close = tmpl.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) {
      return fmt::Errorf("template: %s:%d: unclosed action", name, lineAt(tmpl, open));
    }
    // For a{% . %}b, open is 1 and close is 6, so the three characters from 3 on are trimmed to a
    // dot, and copying resumes at 8. Inserted data is not searched for actions.
    std::string_view action = text::Trim(tmpl.substr(open + kOpen.size(), close - open - kOpen.size()));
    if (action != ".") {
      return fmt::Errorf("template: %s:%d: unsupported action %q", name, lineAt(tmpl, open), action);
    }
    out.append(tmpl.substr(at, open - at));
    out += inScript(lowered, open) ? JsStringLiteral(data) : text::HtmlEscape(data, text::HtmlNul::kReplacement);
    at = close + kClose.size();
  }
  out.append(tmpl.substr(at));
  return out;
}

}  // namespace orvex::client::views::web
