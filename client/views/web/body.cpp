#include "client/views/web/body.h"

#include "lib/fmt/fmt.h"
#include "lib/text/base64.h"
#include "lib/text/percent.h"
#include "lib/xml/check.h"

namespace orvex::client::views::web {

namespace {

// A query component: "+" is a space, "%XY" the byte 0xXY.
err::Result<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      int hi = i + 1 < s.size() ? text::HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? text::HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return fmt::Errorf("invalid URL escape %q", s.substr(i, 3));
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    }
  }
  return out;
}

}  // namespace

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery out;
  while (!query.empty()) {
    std::string_view pair = query;
    if (std::size_t sep = query.find_first_of("&;"); sep != std::string_view::npos) {
      pair = query.substr(0, sep);
      query.remove_prefix(sep + 1);
    } else {
      query = {};
    }
    if (pair.empty()) continue;
    std::string_view name = pair, value;
    if (std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      name = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    err::Result<std::string> n = queryUnescape(name);
    // The value is decoded once the name has succeeded, so a pair with two bad escapes reports the
    // name's.
    err::Result<std::string> v = n ? queryUnescape(value) : err::Result<std::string>();
    err::Error e = n.err ? n.err : v.err;
    if (e) {
      // A later error is dropped, but the pairs after it are still read.
      if (!out.err) out.err = e;
      continue;
    }
    out.values[std::move(n.value)].push_back(std::move(v.value));
  }
  return out;
}

std::optional<XmlError> CheckXml(std::string_view body) {
  std::optional<xml::Failure> f = xml::CheckFirstElement(body);
  if (!f) return std::nullopt;
  if (f->fault == xml::Fault::NoMemory) return XmlError{"XML parser: out of memory", 0};
  if (f->fault == xml::Fault::NoElements && !f->inElement) return XmlError{"no XML element found", 0};
  std::string_view what = f->fault == xml::Fault::NoElements ? "unexpected end of input" : xml::FaultText(f->fault);
  return XmlError{fmt::Sprintf("XML syntax error on line %d: %s", f->line, what), f->line};
}

std::int64_t LineOffset(std::string_view text, std::int64_t line) {
  std::size_t start = 0;
  for (std::int64_t l = 1; l < line; ++l) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos || nl + 1 == text.size()) break;
    start = nl + 1;
  }
  return static_cast<std::int64_t>(start);
}

}  // namespace orvex::client::views::web
