/*
 * Expat() feeds the body to a parser whose two handlers track the depth in a scan and stop it when
 * the first element closes. Ours() makes one call to CheckFirstElement and words its result in the
 * same way, so the strings can be compared directly.
 */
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

}  // namespace orvex::xml::differential
