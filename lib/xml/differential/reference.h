#pragma once

// The verdict of expat on a document, read the way the inspector used to read
// it, and the same verdict from the checker, as one comparable text.

#include <expat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "lib/xml/check.h"

namespace orvex::xml::differential {

struct scan {
  XML_Parser parser = nullptr;
  int depth = 0;
  bool started = false;
  bool closed = false;
};

inline void XMLCALL onStart(void* data, const XML_Char*, const XML_Char**) {
  auto* s = static_cast<scan*>(data);
  ++s->depth;
  s->started = true;
}

inline void XMLCALL onEnd(void* data, const XML_Char*) {
  auto* s = static_cast<scan*>(data);
  // Depth is back at zero only when the root element ends.
  if (--s->depth == 0) {
    s->closed = true;
    XML_StopParser(s->parser, XML_FALSE);
  }
}

struct parserFree {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// "ok", "no XML element found" or "<line>: <text>".
inline std::string Expat(std::string_view body) {
  std::unique_ptr<XML_ParserStruct, parserFree> p(XML_ParserCreate(nullptr));
  scan s;
  s.parser = p.get();
  XML_SetUserData(p.get(), &s);
  XML_SetElementHandler(p.get(), onStart, onEnd);
  constexpr std::size_t kPiece = 1 << 20;
  XML_Status status = XML_STATUS_OK;
  // The body is tested after the call, so an empty one still gets its single, final XML_Parse.
  do {
    std::size_t n = std::min(body.size(), kPiece);
    status = XML_Parse(p.get(), body.data(), static_cast<int>(n), n == body.size());
    body.remove_prefix(n);
  } while (status == XML_STATUS_OK && !body.empty());
  // Must come before the error code is read: stopping the parser from a handler makes XML_Parse
  // report an error too.
  if (s.closed) return "ok";
  XML_Error code = XML_GetErrorCode(p.get());
  if (code == XML_ERROR_NONE) return "ok";
  if (code == XML_ERROR_NO_ELEMENTS && !s.started) return "no XML element found";
  std::string what = code == XML_ERROR_NO_ELEMENTS ? "unexpected end of input" : XML_ErrorString(code);
  return std::to_string(XML_GetCurrentLineNumber(p.get())) + ": " + what;
}

inline std::string Ours(std::string_view body) {
  std::optional<Failure> f = CheckFirstElement(body);
  if (!f) return "ok";
  // Mirrors the test of started in Expat(): running out of input inside an element is worded
  // differently from finding none.
  if (f->fault == Fault::NoElements && !f->inElement) return "no XML element found";
  std::string what = f->fault == Fault::NoElements ? "unexpected end of input" : std::string(FaultText(f->fault));
  return std::to_string(f->line) + ": " + what;
}

// ---- where the check departs from expat on purpose ----
//
// Text before the first element is skipped (expat: a syntax error), and
// lines are counted by "\n" alone (expat also ends one at a lone "\r"). The
// two are compared only where these rules cannot tell them apart.

// The document's bytes as ASCII where they are: UTF-16 narrowed (a BOM, or
// "<" with a zero byte beside it; a unit beyond ASCII as "x"), a UTF-8 BOM
// dropped.
inline std::string narrowed(std::string_view b) {
  bool be = false, le = false;
  if (b.size() >= 2 && (b.substr(0, 2) == "\xFE\xFF" || b.substr(0, 2) == "\xFF\xFE")) {
    be = b[0] == '\xFE';
    le = !be;
    b.remove_prefix(2);
  } else if (b.size() >= 2 && b[0] == '\0' && b[1] == '<') {
    be = true;
  } else if (b.size() >= 2 && b[0] == '<' && b[1] == '\0') {
    le = true;
  }
  if (!be && !le) {
    if (b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
    return std::string(b);
  }
  std::string out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    const char lo = be ? b[i + 1] : b[i], hi = be ? b[i] : b[i + 1];
    out += hi == 0 ? lo : 'x';  // a unit beyond ASCII is text, whatever its low byte
  }
  return out;
}

// Whether something other than markup and white space stands before the
// first element.
inline bool TextBeforeTheRoot(std::string_view body) {
  const std::string d = narrowed(body);
  std::size_t i = 0;
  for (;;) {
    while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n')) ++i;
    if (i >= d.size()) return false;
    if (d[i] != '<') return true;
    std::size_t end = std::string::npos;
    if (d.compare(i, 2, "<?") == 0) {
      end = d.find("?>", i + 2);
      if (end != std::string::npos) end += 2;
    } else if (d.compare(i, 4, "<!--") == 0) {
      end = d.find("-->", i + 4);
      if (end != std::string::npos) end += 3;
    } else if (d.compare(i, 2, "<!") == 0) {
      int depth = 0;
      char quote = 0;
      for (std::size_t j = i + 2; j < d.size(); ++j) {
        const char c = d[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (d.compare(j, 4, "<!--") == 0 || d.compare(j, 2, "<?") == 0) {
          const bool comment = d[j + 1] == '!';
          const std::size_t close = d.find(comment ? "-->" : "?>", j + 2);
          if (close == std::string::npos) break;
          j = close + (comment ? 2 : 1);
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          ++depth;
        } else if (c == ']') {
          --depth;
        } else if (c == '>' && depth <= 0) {
          end = j + 1;
          break;
        }
      }
    } else {
      return false;  // the first element, or a fault at its "<"
    }
    if (end == std::string::npos) return false;
    i = end;
  }
}

// A verdict in the form both can be compared in: without its line where
// the document holds a "\r", and as a departure where text precedes the
// root.
inline std::string comparable(std::string_view body, std::string verdict) {
  if (TextBeforeTheRoot(body)) return "departs: text before the root";
  if (body.find('\r') != std::string_view::npos) {
    if (std::size_t colon = verdict.find(": "); colon != std::string::npos &&
        verdict.find_first_not_of("0123456789") == colon)
      verdict.erase(0, colon + 2);
  }
  return verdict;
}

inline std::string ExpatComparable(std::string_view body) { return comparable(body, Expat(body)); }
inline std::string OursComparable(std::string_view body) { return comparable(body, Ours(body)); }

}  // namespace orvex::xml::differential
