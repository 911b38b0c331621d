/*
 * Checks that a document's prolog and first element are well formed and stops there, giving the
 * first fault and its line. CheckFirstElement builds a checker, whose run finds the encoding in
 * detect, walks the prolog token by token and passes over to content at the first element. The
 * scanner cuts bytes into tokens; role drives the prolog's grammar, and content keeps stacks of
 * open tags and of entities being expanded. A fault leaves by the exception that fail throws, so
 * event_ has to hold the position to report before the call.
 */
#include "lib/xml/check.h"

#include <array>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/xml/names.h"

// The document is read as UTF-8 ("the buffer"). Other encodings are first
// converted, one character for one, so that lines and token bounds stay
// where they were; what differs between encodings is kept in a few marks
// (see transcodeRest). Every fault is reported at the position the former parser
// reported it, as a line of the document: inside an entity's replacement
// text, that is the position in the document the expansion started from.

namespace orvex::xml {

namespace {

// Character classes of a byte.
enum bt : std::uint8_t {
  // The three lead classes stand together and in this order because leadLen computes a sequence's
  // length from them: btLead3 minus btLead2 plus 2 gives 3.
  btNonXml, btMalform, btLt, btAmp, btRsqb, btLead2, btLead3, btLead4, btTrail, btCr, btLf,
  btGt, btQuot, btApos, btEquals, btQuest, btExcl, btSol, btSemi, btNum, btLsqb, btS,
  btNmstrt, btHex, btDigit, btName, btMinus, btOther, btPercnt, btLpar, btRpar, btAst,
  btPlus, btComma, btVerbar,
};

constexpr std::array<std::uint8_t, 256> makeTypes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = btNonXml;
  for (int c = 0x20; c < 0x80; ++c) t[c] = btOther;
  t['\t'] = btS, t['\n'] = btLf, t['\r'] = btCr, t[' '] = btS;
  t['!'] = btExcl, t['"'] = btQuot, t['#'] = btNum, t['%'] = btPercnt, t['&'] = btAmp;
  t['\''] = btApos, t['('] = btLpar, t[')'] = btRpar, t['*'] = btAst, t['+'] = btPlus;
  t[','] = btComma, t['-'] = btMinus, t['.'] = btName, t['/'] = btSol, t[':'] = btNmstrt;
  t[';'] = btSemi, t['<'] = btLt, t['='] = btEquals, t['>'] = btGt, t['?'] = btQuest;
  t['['] = btLsqb, t[']'] = btRsqb, t['_'] = btNmstrt, t['|'] = btVerbar;
  for (int c = '0'; c <= '9'; ++c) t[c] = btDigit;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = btNmstrt, t[c - 'a' + 'A'] = btNmstrt;
  // Comes after the loop over the letters and takes a to f out of btNmstrt, so code that accepts a
  // name's first character has to test for btHex as well.
  for (int c = 'a'; c <= 'f'; ++c) t[c] = btHex, t[c - 'a' + 'A'] = btHex;
  for (int c = 0x80; c < 0xC0; ++c) t[c] = btTrail;
  for (int c = 0xC0; c < 0xE0; ++c) t[c] = btLead2;
  for (int c = 0xE0; c < 0xF0; ++c) t[c] = btLead3;
  for (int c = 0xF0; c < 0xF5; ++c) t[c] = btLead4;
  for (int c = 0xF5; c < 0x100; ++c) t[c] = btNonXml;
  return t;
}
constexpr std::array<std::uint8_t, 256> kTypes = makeTypes();

// Where char is signed, a byte such as 0xE9 would be negative and index in front of the table; it
// goes through here before it is used as a number.
std::uint8_t u8(char c) { return static_cast<std::uint8_t>(c); }

// Tokens.
enum tk : std::uint8_t {
  // tNone means the input ended between tokens, tPartial that it ended inside one, tPartialChar
  // that it ended inside a multi-byte character. On the two partial results next is left as the
  // caller set it; on tInvalid it points at the byte to report.
  tNone, tInvalid, tPartial, tPartialChar,
  // prolog
  tBom, tPrologS, tPi, tXmlDecl, tComment, tDeclOpen, tDeclClose, tName, tNmtoken, tPoundName,
  tOr, tPercent, tOpenParen, tCloseParen, tOpenBracket, tCloseBracket, tLiteral, tParamEntityRef,
  tInstanceStart, tNameQuestion, tNameAsterisk, tNamePlus, tCondSectOpen, tCondSectClose,
  tCloseParenQuestion, tCloseParenAsterisk, tCloseParenPlus, tComma,
  // content, literals
  tDataChars, tDataNewline, tStartTag, tEmptyElement, tEndTag, tEntityRef, tCharRef,
  tCdataSectOpen, tCdataSectClose, tTrailingCr, tTrailingRsqb, tAttributeValueS,
};

// Pointers into the buffer the tag was scanned from; they are usable for as long as that text
// stays in place. The value's bounds leave out the quotes.
struct attr {
  const char* name;
  const char* nameEnd;
  const char* value;
  const char* valueEnd;
};

// A tokenizer over one buffer (the document or a replacement text).
struct scanner {
  // The scanner holds this bound but no position: a caller passes p in and gets the token's end
  // back through next. A copy with a nearer end therefore scans just a slice, which entityValue
  // and attributeValue rely on.
  const char* end;
  // Characters U+0080..U+00FF came from ISO-8859-1 or UTF-16 input, whose
  // name characters among them differ from UTF-8's.
  bool latin1 = false;
  // The input had an odd byte after its last UTF-16 character.
  bool oddTail = false;
  // A token that may run to the end took that odd byte along.
  mutable bool tookTail = false;
  std::vector<attr>* atts = nullptr;

  int type(const char* p) const { return kTypes[u8(*p)]; }
  bool has(const char* p, std::ptrdiff_t n = 1) const { return end - p >= n; }
  static bool is(const char* p, char c) { return *p == c; }

  // Expects a sequence of two or three bytes; nmstrt and namech answer for four-byte ones before
  // they get here. C3 A9 gives 3 shifted left by 6, plus 0x29, which is U+00E9.
  static char32_t decode(const char* p, int n) {
    if (n == 2) return (u8(p[0]) & 0x1F) << 6 | (u8(p[1]) & 0x3F);
    return (u8(p[0]) & 0x0F) << 12 | (u8(p[1]) & 0x3F) << 6 | (u8(p[2]) & 0x3F);
  }
  static bool trail(char c) { return (u8(c) & 0xC0) == 0x80; }
  // Expects n bytes to be present. Beyond the form of the trailing bytes it refuses what UTF-8
  // forbids: overlong forms (C0, C1, E0 below A0, F0 below 90), surrogates (ED above 9F) and
  // values past U+10FFFF (F4 above 8F). U+FFFE and U+FFFF are refused as well, since XML allows
  // neither.
  static bool invalidChar(const char* p, int n) {
    auto b0 = u8(p[0]), b1 = u8(p[1]);
    if (n == 2) return b0 < 0xC2 || !trail(p[1]);
    if (n == 3) {
      if (!trail(p[1]) || !trail(p[2])) return true;
      if (b0 == 0xE0 && b1 < 0xA0) return true;
      if (b0 == 0xED && b1 > 0x9F) return true;
      return b0 == 0xEF && b1 == 0xBF && u8(p[2]) >= 0xBE;
    }
    if (!trail(p[1]) || !trail(p[2]) || !trail(p[3])) return true;
    if (b0 == 0xF0 && b1 < 0x90) return true;
    return b0 == 0xF4 && b1 > 0x8F;
  }
  bool latin1Start(char32_t c) const {
    return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
  }
  bool nmstrt(const char* p, int n) const {
    if (n == 4) return false;
    char32_t c = decode(p, n);
    if (latin1 && c < 0x100) return latin1Start(c);
    return IsNameStartAbove7F(c);
  }
  bool namech(const char* p, int n) const {
    if (n == 4) return false;
    char32_t c = decode(p, n);
    if (latin1 && c < 0x100) return latin1Start(c) || c == 0xB7;
    return IsNameCharAbove7F(c);
  }
  static int leadLen(int t) { return t - btLead2 + 2; }

  // Shared cases. Each returns -1 when the byte at p is not its concern, a
  // token to stop with, or -2 after advancing p.
  static constexpr int kNotMine = -1, kAdvanced = -2;

  // A character that is invalid wherever it stands.
  int invalidCases(const char*& p, const char** next) const {
    // p moves past a valid multi-byte character and stays put in the other cases. On kNotMine the
    // byte is plain ASCII that the caller judges itself, and next has not been touched.
    int t = type(p);
    switch (t) {
      case btLead2: case btLead3: case btLead4: {
        int n = leadLen(t);
        if (!has(p, n)) return tPartialChar;
        if (invalidChar(p, n)) { *next = p; return tInvalid; }
        p += n;
        return kAdvanced;
      }
      case btNonXml: case btMalform: case btTrail:
        *next = p;
        return tInvalid;
    }
    return kNotMine;
  }
  int nmstrtCases(const char*& p, const char** next) const {
    int t = type(p);
    switch (t) {
      case btNmstrt: case btHex: ++p; return kAdvanced;
      case btLead2: case btLead3: case btLead4: {
        int n = leadLen(t);
        if (!has(p, n)) return tPartialChar;
        if (invalidChar(p, n) || !nmstrt(p, n)) { *next = p; return tInvalid; }
        p += n;
        return kAdvanced;
      }
    }
    return kNotMine;
  }
  // As nmstrtCases, with digits, dots and hyphens let through too. kNotMine marks the end of the
  // name, and the caller then decides whether the byte standing there may follow one.
  int nameCases(const char*& p, const char** next) const {
    int t = type(p);
    switch (t) {
      case btNmstrt: case btHex: case btDigit: case btName: case btMinus: ++p; return kAdvanced;
      case btLead2: case btLead3: case btLead4: {
        int n = leadLen(t);
        if (!has(p, n)) return tPartialChar;
        if (invalidChar(p, n) || !namech(p, n)) { *next = p; return tInvalid; }
        p += n;
        return kAdvanced;
      }
    }
    return kNotMine;
  }

  // A stray last byte of UTF-16 input is an unfinished token, unless trailing has already given it
  // to the token before.
  int atEnd() const { return oddTail && !tookTail ? tPartial : tNone; }
  // A prolog token cut by the end: it runs to the very end of the input.
  int trailing(int tok, const char** next) const {
    *next = end;
    tookTail = true;
    return tok;
  }

  int scanComment(const char* p, const char** next) const {  // after "<!-"
    if (!has(p)) return tPartial;
    if (!is(p, '-')) { *next = p; return tInvalid; }
    ++p;
    while (has(p)) {
      int r = invalidCases(p, next);
      if (r == kAdvanced) continue;
      if (r != kNotMine) return r;
      if (type(p) == btMinus) {
        ++p;
        if (!has(p)) return tPartial;
        // Two hyphens in a row may only be the comment's end. In a comment holding a -- b the
        // blank after the hyphens is reported.
        if (is(p, '-')) {
          ++p;
          if (!has(p)) return tPartial;
          if (!is(p, '>')) { *next = p; return tInvalid; }
          *next = p + 1;
          return tComment;
        }
        continue;
      }
      ++p;
    }
    return tPartial;
  }

  // "xml" exactly is the declaration; other cases of it are reserved.
  static bool piTarget(const char* b, const char* e, int* tok) {
    *tok = tPi;
    // A name of another length is an ordinary target. Of three-letter ones, xml gives tXmlDecl,
    // XmL sets upper and fails, and xsl turns out to be an ordinary target at its second letter.
    if (e - b != 3) return true;
    bool upper = false;
    const char lo[] = "xml";
    for (int i = 0; i < 3; ++i) {
      if (b[i] == lo[i]) continue;
      if (b[i] == lo[i] - 'a' + 'A') { upper = true; continue; }
      return true;
    }
    if (upper) return false;
    *tok = tXmlDecl;
    return true;
  }

  int scanPi(const char* p, const char** next) const {  // after "<?"
    const char* target = p;
    int tok;
    if (!has(p)) return tPartial;
    int r = nmstrtCases(p, next);
    if (r != kAdvanced) {
      if (r == kNotMine) { *next = p; return tInvalid; }
      return r;
    }
    while (has(p)) {
      r = nameCases(p, next);
      if (r == kAdvanced) continue;
      if (r != kNotMine) return r;
      switch (type(p)) {
        case btS: case btCr: case btLf:
          if (!piTarget(target, p, &tok)) { *next = p; return tInvalid; }
          ++p;
          while (has(p)) {
            r = invalidCases(p, next);
            if (r == kAdvanced) continue;
            if (r != kNotMine) return r;
            if (type(p) == btQuest) {
              ++p;
              if (!has(p)) return tPartial;
              if (is(p, '>')) { *next = p + 1; return tok; }
              continue;
            }
            ++p;
          }
          return tPartial;
        case btQuest:
          if (!piTarget(target, p, &tok)) { *next = p; return tInvalid; }
          ++p;
          if (!has(p)) return tPartial;
          if (is(p, '>')) { *next = p + 1; return tok; }
          [[fallthrough]];
        default:
          *next = p;
          return tInvalid;
      }
    }
    return tPartial;
  }

  int scanCdataSection(const char* p, const char** next) const {  // after "<!["
    if (!has(p, 6)) return tPartial;
    for (char c : std::string_view("CDATA[")) {
      if (*p != c) { *next = p; return tInvalid; }
      ++p;
    }
    *next = p;
    return tCdataSectOpen;
  }

  // Checks the form alone; content compares the name with the open tag. White space may follow the
  // name but not precede it, since the first byte must start a name.
  int scanEndTag(const char* p, const char** next) const {  // after "</"
    if (!has(p)) return tPartial;
    int r = nmstrtCases(p, next);
    if (r != kAdvanced) {
      if (r == kNotMine) { *next = p; return tInvalid; }
      return r;
    }
    while (has(p)) {
      r = nameCases(p, next);
      if (r == kAdvanced) continue;
      if (r != kNotMine) return r;
      switch (type(p)) {
        case btS: case btCr: case btLf:
          for (++p; has(p); ++p) {
            int t = type(p);
            if (t == btS || t == btCr || t == btLf) continue;
            if (t == btGt) { *next = p + 1; return tEndTag; }
            *next = p;
            return tInvalid;
          }
          return tPartial;
        case btGt:
          *next = p + 1;
          return tEndTag;
        default:
          *next = p;
          return tInvalid;
      }
    }
    return tPartial;
  }

  int scanHexCharRef(const char* p, const char** next) const {  // after "&#x"
    if (has(p)) {
      int t = type(p);
      if (t != btDigit && t != btHex) { *next = p; return tInvalid; }
      for (++p; has(p); ++p) {
        t = type(p);
        if (t == btDigit || t == btHex) continue;
        if (t == btSemi) { *next = p + 1; return tCharRef; }
        *next = p;
        return tInvalid;
      }
    }
    return tPartial;
  }

  int scanCharRef(const char* p, const char** next) const {  // after "&#"
    if (has(p)) {
      if (is(p, 'x')) return scanHexCharRef(p + 1, next);
      if (type(p) != btDigit) { *next = p; return tInvalid; }
      for (++p; has(p); ++p) {
        int t = type(p);
        if (t == btDigit) continue;
        if (t == btSemi) { *next = p + 1; return tCharRef; }
        *next = p;
        return tInvalid;
      }
    }
    return tPartial;
  }

  int scanRef(const char* p, const char** next) const {  // after "&"
    if (!has(p)) return tPartial;
    if (type(p) == btNum) return scanCharRef(p + 1, next);
    int r = nmstrtCases(p, next);
    if (r != kAdvanced) {
      if (r == kNotMine) { *next = p; return tInvalid; }
      return r;
    }
    while (has(p)) {
      r = nameCases(p, next);
      if (r == kAdvanced) continue;
      if (r != kNotMine) return r;
      if (type(p) == btSemi) { *next = p + 1; return tEntityRef; }
      *next = p;
      return tInvalid;
    }
    return tPartial;
  }

  static bool space(int t) { return t == btS || t == btCr || t == btLf; }

  // The rest of a start tag with attributes, from inside the first name.
  int scanAtts(const char* p, const char** next, const char* name) const {
    // The caller has already passed the name's first character. This loop takes the rest of the
    // name, and after each value it comes back with name at the next attribute's start and p just
    // behind its first character.
    for (;;) {
      if (!has(p)) return tPartial;
      int r = nameCases(p, next);
      if (r == kAdvanced) continue;
      if (r != kNotMine) return r;
      int t = type(p);
      if (space(t) || t == btEquals) {
        // Kept before white space is skipped, so that blanks between a name and its equals sign do
        // not become part of the name.
        const char* nameEnd = p;
        if (t != btEquals) {
          for (;;) {
            ++p;
            if (!has(p)) return tPartial;
            t = type(p);
            if (t == btEquals) break;
            if (!space(t)) { *next = p; return tInvalid; }
          }
        }
        int open;
        for (;;) {
          ++p;
          if (!has(p)) return tPartial;
          // open holds the quote's class, not the byte, and the value runs to the next byte of
          // that class; the other kind of quote is plain text inside it.
          open = type(p);
          if (open == btQuot || open == btApos) break;
          if (!space(open)) { *next = p; return tInvalid; }
        }
        ++p;
        const char* value = p;
        for (;;) {
          if (!has(p)) return tPartial;
          t = type(p);
          if (t == open) break;
          r = invalidCases(p, next);
          if (r == kAdvanced) continue;
          if (r != kNotMine) return r;
          if (t == btAmp) {
            const char* q;
            // Only the reference's form is checked here; whether the entity exists is left to
            // attributeValue. q is set for tInvalid and for a complete reference, the two cases in
            // which it is read.
            int tok = scanRef(p + 1, &q);
            if (tok == tInvalid) { *next = q; return tok; }
            if (tok == tPartial || tok == tPartialChar) return tok;
            p = q;
            continue;
          }
          if (t == btLt) { *next = p; return tInvalid; }
          ++p;
        }
        if (atts) atts->push_back({name, nameEnd, value, p});
        ++p;
        if (!has(p)) return tPartial;
        t = type(p);
        if (t == btSol) return closeEmpty(p, next);
        if (t == btGt) { *next = p + 1; return tStartTag; }
        if (!space(t)) { *next = p; return tInvalid; }
        for (;;) {
          ++p;
          if (!has(p)) return tPartial;
          t = type(p);
          if (space(t)) continue;
          if (t == btGt) { *next = p + 1; return tStartTag; }
          if (t == btSol) return closeEmpty(p, next);
          name = p;
          r = nmstrtCases(p, next);
          if (r == kAdvanced) break;
          if (r == kNotMine) { *next = p; return tInvalid; }
          return r;
        }
        continue;
      }
      *next = p;
      return tInvalid;
    }
  }

  int closeEmpty(const char* p, const char** next) const {  // at "/"
    ++p;
    if (!has(p)) return tPartial;
    if (!is(p, '>')) { *next = p; return tInvalid; }
    *next = p + 1;
    return tEmptyElement;
  }

  // Takes a whole tag, comment, CDATA opening or processing instruction. A start tag without
  // attributes ends here; at the first attribute's name the work passes to scanAtts, which has the
  // name's start handed to it.
  int scanLt(const char* p, const char** next) const {  // after "<" in content
    if (!has(p)) return tPartial;
    int r = nmstrtCases(p, next);
    if (r == kNotMine) {
      switch (type(p)) {
        case btExcl:
          ++p;
          if (!has(p)) return tPartial;
          if (type(p) == btMinus) return scanComment(p + 1, next);
          if (type(p) == btLsqb) return scanCdataSection(p + 1, next);
          *next = p;
          return tInvalid;
        case btQuest: return scanPi(p + 1, next);
        case btSol: return scanEndTag(p + 1, next);
      }
      *next = p;
      return tInvalid;
    }
    if (r != kAdvanced) return r;
    while (has(p)) {
      r = nameCases(p, next);
      if (r == kAdvanced) continue;
      if (r != kNotMine) return r;
      int t = type(p);
      if (space(t)) {
        for (++p; has(p); ++p) {
          t = type(p);
          if (space(t)) continue;
          if (t == btGt) { *next = p + 1; return tStartTag; }
          if (t == btSol) return closeEmpty(p, next);
          const char* name = p;
          r = nmstrtCases(p, next);
          if (r == kAdvanced) return scanAtts(p, next, name);
          if (r == kNotMine) { *next = p; return tInvalid; }
          return r;
        }
        return tPartial;
      }
      if (t == btGt) { *next = p + 1; return tStartTag; }
      if (t == btSol) return closeEmpty(p, next);
      *next = p;
      return tInvalid;
    }
    return tPartial;
  }

  int contentTok(const char* p, const char** next) const {
    if (p >= end) return atEnd();
    switch (type(p)) {
      case btLt: return scanLt(p + 1, next);
      case btAmp: return scanRef(p + 1, next);
      case btCr:
        ++p;
        if (!has(p)) return tTrailingCr;
        if (type(p) == btLf) ++p;
        *next = p;
        return tDataNewline;
      case btLf:
        *next = p + 1;
        return tDataNewline;
      case btRsqb:
        ++p;
        if (!has(p)) return tTrailingRsqb;
        if (!is(p, ']')) break;
        ++p;
        if (!has(p)) return tTrailingRsqb;
        // Steps back to the second bracket so the loop below looks at it again. In ]]]> the pair
        // that counts is the second and third bracket, which would be missed otherwise.
        if (!is(p, '>')) { --p; break; }
        *next = p;
        return tInvalid;
      default: {
        int r = invalidCases(p, next);
        if (r == kNotMine) ++p;
        else if (r != kAdvanced) return r;
      }
    }
    while (has(p)) {
      int t = type(p);
      switch (t) {
        case btLead2: case btLead3: case btLead4: {
          int n = leadLen(t);
          // A cut or invalid character ends the run in front of it; the next call then starts on
          // it and reports it at its own place.
          if (!has(p, n) || invalidChar(p, n)) { *next = p; return tDataChars; }
          p += n;
          continue;
        }
        case btRsqb:
          // Brackets that reach the end of the input cannot be told from the start of ]]> yet. The
          // run stops before them, and the next call returns tTrailingRsqb.
          if (has(p, 2)) {
            if (!is(p + 1, ']')) { ++p; continue; }
            if (has(p, 3)) {
              if (!is(p + 2, '>')) { ++p; continue; }
              *next = p + 2;
              return tInvalid;
            }
          }
          [[fallthrough]];
        case btAmp: case btLt: case btNonXml: case btMalform: case btTrail: case btCr: case btLf:
          *next = p;
          return tDataChars;
        default:
          ++p;
      }
    }
    *next = p;
    return tDataChars;
  }

  int cdataSectionTok(const char* p, const char** next) const {
    if (p >= end) return atEnd();
    switch (type(p)) {
      case btRsqb:
        ++p;
        if (!has(p)) return tPartial;
        if (!is(p, ']')) break;
        ++p;
        if (!has(p)) return tPartial;
        // One step back lets the second bracket begin the next token. ]]]> comes out as a data
        // token of one bracket followed by the section's end.
        if (!is(p, '>')) { --p; break; }
        *next = p + 1;
        return tCdataSectClose;
      case btCr:
        ++p;
        if (!has(p)) return tPartial;
        if (type(p) == btLf) ++p;
        *next = p;
        return tDataNewline;
      case btLf:
        *next = p + 1;
        return tDataNewline;
      default: {
        int r = invalidCases(p, next);
        if (r == kNotMine) ++p;
        else if (r != kAdvanced) return r;
      }
    }
    while (has(p)) {
      int t = type(p);
      switch (t) {
        case btLead2: case btLead3: case btLead4: {
          int n = leadLen(t);
          if (!has(p, n) || invalidChar(p, n)) { *next = p; return tDataChars; }
          p += n;
          continue;
        }
        case btNonXml: case btMalform: case btTrail: case btCr: case btLf: case btRsqb:
          *next = p;
          return tDataChars;
        default:
          ++p;
      }
    }
    *next = p;
    return tDataChars;
  }

  // Inside a literal already checked by the prolog's tokenizer, or a
  // replacement text; entityValue: an entity's literal, else an attribute value.
  int literalTok(const char* p, const char** next, bool entityValue) const {
    if (p >= end) return tNone;
    // References, line ends and an attribute's blanks are tokens only when they stand at start.
    // Further on they end the run of plain text, and the next call takes them up; a&b; thus yields
    // the data a, then the reference.
    const char* start = p;
    while (has(p)) {
      int t = type(p);
      switch (t) {
        // Jumps over the character without looking at its bytes or at end: the text was checked
        // when the prolog or scanAtts read it, or was put together by entityValue.
        case btLead2: case btLead3: case btLead4: p += leadLen(t); continue;
        case btAmp:
          if (p == start) return scanRef(p + 1, next);
          *next = p;
          return tDataChars;
        case btPercnt:
          if (!entityValue) break;
          if (p == start) {
            int tok = scanPercent(p + 1, next);
            // A percent sign followed by a blank or another percent sign is a token in a
            // declaration, but inside an entity's value it is not allowed.
            return tok == tPercent ? tInvalid : tok;
          }
          *next = p;
          return tDataChars;
        case btLt:
          if (entityValue) break;
          *next = p;
          return tInvalid;
        case btLf:
          if (p == start) { *next = p + 1; return tDataNewline; }
          *next = p;
          return tDataChars;
        case btCr:
          if (p == start) {
            ++p;
            if (!has(p)) return tTrailingCr;
            if (type(p) == btLf) ++p;
            *next = p;
            return tDataNewline;
          }
          *next = p;
          return tDataChars;
        case btS:
          if (entityValue) break;
          if (p == start) { *next = p + 1; return tAttributeValueS; }
          *next = p;
          return tDataChars;
      }
      ++p;
    }
    *next = p;
    return tDataChars;
  }

  int scanPercent(const char* p, const char** next) const {  // after "%"
    if (!has(p)) return tPartial;
    int r = nmstrtCases(p, next);
    if (r == kNotMine) {
      int t = type(p);
      *next = p;
      // A percent sign standing alone announces a parameter entity's declaration; directly
      // followed by a name and a semicolon it is a reference to one.
      return space(t) || t == btPercnt ? tPercent : tInvalid;
    }
    if (r != kAdvanced) return r;
    while (has(p)) {
      r = nameCases(p, next);
      if (r == kAdvanced) continue;
      if (r != kNotMine) return r;
      if (type(p) == btSemi) { *next = p + 1; return tParamEntityRef; }
      *next = p;
      return tInvalid;
    }
    return tPartial;
  }

  int scanPoundName(const char* p, const char** next) const {  // after "#"
    if (!has(p)) return tPartial;
    int r = nmstrtCases(p, next);
    if (r != kAdvanced) {
      if (r == kNotMine) { *next = p; return tInvalid; }
      return r;
    }
    while (has(p)) {
      r = nameCases(p, next);
      if (r == kAdvanced) continue;
      if (r != kNotMine) return r;
      switch (type(p)) {
        case btCr: case btLf: case btS: case btRpar: case btGt: case btPercnt: case btVerbar:
          *next = p;
          return tPoundName;
      }
      *next = p;
      return tInvalid;
    }
    return trailing(tPoundName, next);
  }

  int scanLit(int open, const char* p, const char** next) const {
    while (has(p)) {
      int r = invalidCases(p, next);
      if (r == kAdvanced) continue;
      if (r != kNotMine) return r;
      int t = type(p);
      ++p;
      // The other kind of quote belongs to the literal. After the closing one the next byte must
      // be a delimiter, so two literals with nothing between them are refused at the second one's
      // quote.
      if ((t == btQuot || t == btApos) && t == open) {
        *next = p;
        if (!has(p)) return trailing(tLiteral, next);
        switch (type(p)) {
          case btS: case btCr: case btLf: case btGt: case btPercnt: case btLsqb: return tLiteral;
        }
        return tInvalid;
      }
    }
    return tPartial;
  }

  // Stops before the white space that follows the keyword: the token is the two opening characters
  // and the keyword, which role reads from s + 2. Which keyword it is does not matter here.
  int scanDecl(const char* p, const char** next) const {  // after "<!"
    if (!has(p)) return tPartial;
    switch (type(p)) {
      case btMinus: return scanComment(p + 1, next);
      case btLsqb: *next = p + 1; return tCondSectOpen;
      case btNmstrt: case btHex: ++p; break;
      case btLead2:
        if (latin1 && has(p, 2) && decode(p, 2) < 0x100 && latin1Start(decode(p, 2))) {
          p += 2;
          break;
        }
        [[fallthrough]];
      default: *next = p; return tInvalid;
    }
    while (has(p)) {
      switch (type(p)) {
        case btPercnt:
          if (!has(p, 2)) return tPartial;
          // "<!ENTITY%" followed by a space is not a parameter entity declaration.
          if (space(type(p + 1)) || type(p + 1) == btPercnt) { *next = p; return tInvalid; }
          [[fallthrough]];
        case btS: case btCr: case btLf:
          *next = p;
          return tDeclOpen;
        case btNmstrt: case btHex: ++p; break;
        case btLead2:
          // A Latin-1 letter was a single character of its own class.
          if (latin1 && has(p, 2) && decode(p, 2) < 0x100 && latin1Start(decode(p, 2))) {
            p += 2;
            break;
          }
          [[fallthrough]];
        default: *next = p; return tInvalid;
      }
    }
    return tPartial;
  }

  int prologTok(const char* p, const char** next) const {
    if (p >= end) return atEnd();
    int tok;
    int t = type(p);
    switch (t) {
      case btQuot: case btApos: return scanLit(t, p + 1, next);
      case btLt:
        ++p;
        if (!has(p)) return tPartial;
        switch (type(p)) {
          case btExcl: return scanDecl(p + 1, next);
          case btQuest: return scanPi(p + 1, next);
          case btLead2:
            if (latin1 && has(p, 2) && decode(p, 2) < 0x100 && !latin1Start(decode(p, 2))) break;
            [[fallthrough]];
          // next goes back to the opening bracket, so the token is empty: nothing is counted for
          // it, and content starts from the same place.
          case btNmstrt: case btHex: case btLead3: case btLead4:
            *next = p - 1;
            return tInstanceStart;
        }
        *next = p;
        return tInvalid;
      case btCr:
        if (p + 1 == end) { *next = end; return tPrologS; }
        [[fallthrough]];
      case btS: case btLf:
        for (;;) {
          ++p;
          if (!has(p)) break;
          int u = type(p);
          if (u == btS || u == btLf) continue;
          if (u == btCr && p + 1 != end) continue;
          *next = p;
          return tPrologS;
        }
        *next = p;
        return tPrologS;
      case btPercnt: return scanPercent(p + 1, next);
      case btComma: *next = p + 1; return tComma;
      case btLsqb: *next = p + 1; return tOpenBracket;
      case btRsqb:
        ++p;
        if (!has(p)) return trailing(tCloseBracket, next);
        if (is(p, ']')) {
          if (!has(p, 2)) return tPartial;
          if (is(p + 1, '>')) { *next = p + 2; return tCondSectClose; }
        }
        *next = p;
        return tCloseBracket;
      case btLpar: *next = p + 1; return tOpenParen;
      case btRpar:
        ++p;
        if (!has(p)) return trailing(tCloseParen, next);
        switch (type(p)) {
          case btAst: *next = p + 1; return tCloseParenAsterisk;
          case btQuest: *next = p + 1; return tCloseParenQuestion;
          case btPlus: *next = p + 1; return tCloseParenPlus;
          case btCr: case btLf: case btS: case btGt: case btComma: case btVerbar: case btRpar:
            *next = p;
            return tCloseParen;
        }
        *next = p;
        return tInvalid;
      case btVerbar: *next = p + 1; return tOr;
      case btGt: *next = p + 1; return tDeclClose;
      case btNum: return scanPoundName(p + 1, next);
      case btLead2: case btLead3: case btLead4: {
        int n = leadLen(t);
        if (!has(p, n)) return tPartialChar;
        if (invalidChar(p, n)) { *next = p; return tInvalid; }
        // Every name is also an Nmtoken, but not the other way round: the first character settles
        // which one is returned. 2nd gives tNmtoken, nd2 gives tName.
        if (nmstrt(p, n)) tok = tName;
        else if (namech(p, n)) tok = tNmtoken;
        else { *next = p; return tInvalid; }
        p += n;
        break;
      }
      case btNmstrt: case btHex: tok = tName; ++p; break;
      case btDigit: case btName: case btMinus: tok = tNmtoken; ++p; break;
      default: *next = p; return tInvalid;
    }
    while (has(p)) {
      int r = nameCases(p, next);
      if (r == kAdvanced) continue;
      if (r != kNotMine) return r;
      switch (type(p)) {
        case btGt: case btRpar: case btComma: case btVerbar: case btLsqb: case btPercnt:
        case btS: case btCr: case btLf:
          *next = p;
          return tok;
        case btPlus:
          if (tok == tNmtoken) { *next = p; return tInvalid; }
          *next = p + 1;
          return tNamePlus;
        case btAst:
          if (tok == tNmtoken) { *next = p; return tInvalid; }
          *next = p + 1;
          return tNameAsterisk;
        case btQuest:
          if (tok == tNmtoken) { *next = p; return tInvalid; }
          *next = p + 1;
          return tNameQuestion;
      }
      *next = p;
      return tInvalid;
    }
    return trailing(tok, next);
  }
};

bool matches(const char* b, const char* e, std::string_view word) {
  return static_cast<std::size_t>(e - b) == word.size() && std::memcmp(b, word.data(), word.size()) == 0;
}

// The value of a character reference, or -1 where it names no XML character.
long charRefNumber(const char* p) {  // at "&#"
  // Called on complete tCharRef tokens, so the digits have been checked and the loops can run to
  // the semicolon without a bound.
  p += 2;
  long v = 0;
  if (*p == 'x') {
    for (++p; *p != ';'; ++p) {
      int c = u8(*p);
      int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      v = v << 4 | d;
      // Tested after each digit, so that a long run of digits cannot overflow v.
      if (v >= 0x110000) return -1;
    }
  } else {
    for (; *p != ';'; ++p) {
      v = v * 10 + (*p - '0');
      if (v >= 0x110000) return -1;
    }
  }
  // Surrogates, control characters other than tab, LF and CR, and the last two code points below
  // U+10000 are no XML characters, however they are written.
  if (v >= 0xD800 && v <= 0xDFFF) return -1;
  if (v < 0x20 && v != '\t' && v != '\n' && v != '\r') return -1;
  if (v == 0xFFFE || v == 0xFFFF) return -1;
  return v;
}

// Expects a code point of at most 0x10FFFF and does no checking. U+20AC takes the three-byte
// branch: E0 with 2 gives E2, then 82 and AC.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// These five names need no declaration and are never expanded: prolog stores no declaration of
// them, and both places that meet a reference let it pass without a lookup.
bool predefined(const char* b, const char* e) {
  return matches(b, e, "lt") || matches(b, e, "gt") || matches(b, e, "amp") || matches(b, e, "quot") ||
         matches(b, e, "apos");
}

enum class source : std::uint8_t { utf8, latin1, ascii, utf16le, utf16be };

// Expansion past this many bytes in all is refused when it is also more than
// kMaxAmplification times the document's own bytes, so that a small body
// cannot make the check run long (the former parser's limits).
constexpr std::uint64_t kAmplificationThreshold = 8 << 20;
constexpr double kMaxAmplification = 100.0;

// Prolog grammar states.
enum ps : std::uint8_t {
  // The digits follow a declaration's parts in order. sProlog0 holds for the very first token,
  // sProlog1 up to the document type, sProlog2 after it. sEntity2 to sEntity5 read a general
  // entity and sEntity7 to sEntity10 a parameter entity in parallel steps, except that only
  // sEntity5 accepts NDATA.
  sProlog0, sProlog1, sProlog2, sDoctype0, sDoctype1, sDoctype2, sDoctype3, sDoctype4, sDoctype5,
  sSubset, sEntity0, sEntity1, sEntity2, sEntity3, sEntity4, sEntity5, sEntity6, sEntity7, sEntity8,
  sEntity9, sEntity10, sNotation0, sNotation1, sNotation2, sNotation3, sNotation4, sAttlist0,
  sAttlist1, sAttlist2, sAttlist3, sAttlist4, sAttlist5, sAttlist6, sAttlist7, sAttlist8, sAttlist9,
  sElement0, sElement1, sElement2, sElement3, sElement4, sElement5, sElement6, sElement7,
  sDeclClose, sError,
};

// What a prolog token means to the check.
enum role : std::uint8_t {
  rNone, rError, rXmlDecl, rInstanceStart, rDoctypePublicId, rDoctypeSystemId, rGeneralEntityName,
  rParamEntityName, rEntityValue, rEntityPublicId, rEntitySystemId, rEntityNotationName,
  rNotationPublicId, rAttributeValue, rParamEntityRef,
};

// A declared general entity. internal becomes true once entityValue has stored its text, unparsed
// once a notation follows its identifiers, and open stays true while the text is being expanded,
// which is how a reference back to itself is noticed.
struct entity {
  std::string text;
  bool internal = false;
  bool unparsed = false;
  bool open = false;
};

struct failed {
  Fault fault;
};

// Holds the state of one check. run does not reset all of it, so each document needs an object of
// its own, and doc_ refers to the caller's bytes, which have to outlive it.
class checker {
 public:
  explicit checker(std::string_view doc) : doc_(doc) {}

  std::optional<Failure> run();

 private:
  [[noreturn]] void fail(Fault f) { throw failed{f}; }
  // Tells the document from a replacement text by the end pointer. It must therefore be asked with
  // a scanner that has not been cut down to a slice.
  bool inMain(const scanner& sc) const { return sc.end == main_.end; }
  void event(const scanner& sc, const char* p) {
    if (inMain(sc)) event_ = p;
  }
  void count(std::ptrdiff_t n, bool direct);
  // The document's own bytes, as it came, that [b, e) of the buffer stands for.
  std::ptrdiff_t original(const char* b, const char* e) const;
  std::int64_t lineAt(const char* p) const;

  void detect();
  void transcodeRest(const char* from, source src);
  void xmlDecl(const char* s, const char* e);
  void prolog();
  int role(int tok, const char* s, const char* e);
  int groupOpen() {
    // Levels are counted from 1 and index the vector directly. The slot is cleared on each opening
    // because an earlier group at the same depth may have left its connector there.
    if (connectors_.size() <= static_cast<std::size_t>(level_)) connectors_.resize(static_cast<std::size_t>(level_) + 1);
    connectors_[static_cast<std::size_t>(level_)] = 0;
    return rNone;
  }
  void entityValue(const char* b, const char* e);
  // counted: its bytes count towards the expansion limit (not a default value)
  void attributeValue(const scanner& sc, const char* b, const char* e, bool counted);
  void content(const char* s);
  void startTag(const scanner& sc);

  std::string_view doc_;
  // The converted text, if there is any. begin_, event_ and main_.end then point into it, so
  // whoever changes it has to set them anew.
  std::string owned_;
  scanner main_{};
  const char* begin_ = nullptr;
  // The position a fault is reported at; lineAt counts from begin_ to here, so both must lie in
  // the same buffer.
  const char* event_ = nullptr;
  source src_ = source::utf8;

  int state_ = sProlog0;
  int level_ = 0;  // content model nesting
  std::vector<char> connectors_;  // per nesting level: ',' or '|' once one is seen
  bool standalone_ = false;
  bool hasParamEntityRefs_ = false;
  // Cleared by a parameter entity reference in a document that is not standalone. From then on
  // declarations are still parsed but no longer stored, nor are their values looked into.
  bool keepProcessing_ = true;
  // The entity whose declaration is being read, or null if that declaration is to have no effect.
  // It points into entities_, whose elements keep their address when the map grows.
  entity* declEntity_ = nullptr;
  std::unordered_map<std::string, entity> entities_;

  // True once the first start tag has passed its checks; it goes into the Failure and decides
  // whether NoElements gets a line.
  bool started_ = false;
  std::vector<attr> atts_;
  std::unordered_set<std::string_view> seen_;

  std::uint64_t direct_ = 0, indirect_ = 0;
  // Input bytes per character of a converted buffer (0: not converted).
  int unitBytes_ = 0;
};

// Lines end after each "\n" alone (a lone "\r" ends none), as the body's
// error offset counts them.
std::int64_t checker::lineAt(const char* p) const {
  // Counts from 1, going through the whole text before p, which happens once per check since run
  // calls it only for a fault. A line feed at p itself is not yet counted, so it belongs to the
  // line it ends.
  std::int64_t line = 1;
  for (const char* q = begin_; q < p; ++q) {
    if (*q == '\n') ++line;
  }
  return line;
}

std::ptrdiff_t checker::original(const char* b, const char* e) const {
  // Each byte that is not a trailing one stands for a character, hence for one unit of input. In
  // UTF-16 input C3 A9 is one unit and 2 bytes; F0 90 80 80 is two units and 4 bytes.
  if (unitBytes_ == 0) return e - b;
  std::ptrdiff_t units = 0;
  for (const char* p = b; p < e; ++p) {
    if (!scanner::trail(*p)) ++units;
    // Written for a surrogate and the unit after it.
    if (u8(*p) == 0xF0 && p + 1 < e && scanner::trail(p[1])) ++units;
  }
  return units * unitBytes_;
}

void checker::count(std::ptrdiff_t n, bool direct) {
  (direct ? direct_ : indirect_) += static_cast<std::uint64_t>(n);
  // Nothing is refused below 8388608 bytes in all. Past that, 50000 direct and 9000000 expanded
  // bytes give a factor of 181 and fail, while 100000 direct bytes with the same expansion give 91
  // and pass.
  std::uint64_t total = direct_ + indirect_;
  if (total < kAmplificationThreshold) return;
  double factor = direct_ ? static_cast<double>(total) / static_cast<double>(direct_) : 1.0;
  if (factor > kMaxAmplification) fail(Fault::AmplificationLimit);
}

// Which encoding the first bytes show, as the former parser guessed it with
// no encoding given from outside.
void checker::detect() {
  // An empty document goes through neither length branch below and ends in prolog as NoElements.
  const auto* b = reinterpret_cast<const unsigned char*>(doc_.data());
  std::size_t n = doc_.size();
  std::size_t skip = 0;
  src_ = source::utf8;
  if (n == 1) {
    // A single byte that may begin a longer signature.
    if (b[0] == 0xFE || b[0] == 0xFF || b[0] == 0xEF || b[0] == 0x00 || b[0] == '<') {
      begin_ = doc_.data();
      event_ = begin_;
      fail(Fault::UnclosedToken);
    }
  } else if (n >= 2) {
    // The first two bytes as one big-endian number: FE FF is the mark of big-endian UTF-16 and FF
    // FE that of little-endian. Without a mark a zero byte tells the order, as markup begins with
    // an ASCII character: 3C 00 is little-endian, 00 3C big-endian.
    unsigned pair = b[0] << 8 | b[1];
    if (pair == 0xFEFF) {
      src_ = source::utf16be, skip = 2;
    } else if (pair == 0xFFFE) {
      src_ = source::utf16le, skip = 2;
    } else if (pair == 0x3C00) {
      src_ = source::utf16le;
    } else if (pair == 0xEFBB) {
      if (n == 2) {
        begin_ = doc_.data();
        event_ = begin_;
        fail(Fault::UnclosedToken);
      }
      if (b[2] == 0xBF) skip = 3;
    } else if (b[0] == 0) {
      src_ = source::utf16be;
    } else if (b[1] == 0) {
      src_ = source::utf16le;
    }
  }
  // The byte-order mark is the document's first token.
  direct_ += skip;
  if (src_ == source::utf16le || src_ == source::utf16be) {
    owned_.clear();
    transcodeRest(doc_.data() + skip, src_);
    begin_ = owned_.data();
    main_.end = begin_ + owned_.size();
    main_.latin1 = true;
    unitBytes_ = 2;
  } else {
    begin_ = doc_.data() + skip;
    main_.end = doc_.data() + doc_.size();
  }
  event_ = begin_;
}

// Appends doc_ from `from` to owned_ as UTF-8, keeping one character for one.
// What UTF-8 cannot carry is written as a byte that behaves the same: 0xFF
// (never valid) for a character that is invalid wherever it stands, a lone
// 0xF0 (an unfinished four-byte character) for a surrogate the input ends
// in. A leading surrogate takes the unit after it, whatever it is, as the
// former parser did.
void checker::transcodeRest(const char* from, source src) {
  const char* end = doc_.data() + doc_.size();
  // A two-byte unit needs at most three bytes in UTF-8, hence the factor. Latin-1 text can need
  // twice its size, in which case the string grows; pointers into it are taken only after the
  // conversion.
  owned_.reserve(owned_.size() + static_cast<std::size_t>(end - from) * 3 / 2 + 4);
  if (src == source::latin1 || src == source::ascii) {
    for (const char* p = from; p < end; ++p) {
      auto c = u8(*p);
      if (c < 0x80) owned_ += static_cast<char>(c);
      else if (src == source::ascii) owned_ += '\xFF';
      else appendUtf8(owned_, c);
    }
    return;
  }
  bool le = src == source::utf16le;
  auto unit = [le](const char* p) -> char32_t {
    return le ? u8(p[0]) | u8(p[1]) << 8 : u8(p[0]) << 8 | u8(p[1]);
  };
  const char* p = from;
  for (; end - p >= 2; p += 2) {
    char32_t c = unit(p);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (end - p < 4) {
        // Half a pair at the end: the sequence this byte opens is never completed, so invalidCases
        // answers tPartialChar for it.
        owned_ += '\xF0';
        p += 2;
        break;
      }
      // Only the length and kind matter, not the code point: four-byte characters are valid data
      // and never part of a name, and original counts this one as two units.
      owned_ += "\xF0\x90\x80\x80";
      p += 2;
    } else if ((c >= 0xDC00 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) {
      owned_ += '\xFF';
    } else {
      appendUtf8(owned_, c);
    }
  }
  main_.oddTail = p < end;
}

// Returns no Failure when the first element has closed. Otherwise the exception ends the check at
// the first fault, and event_ is turned into a line here.
std::optional<Failure> checker::run() {
  try {
    detect();
    prolog();
    return std::nullopt;
  } catch (const failed& f) {
    // Without any element there is no place to name, so the line is 0; if the element began but
    // did not end, the line is where the text ran out.
    std::int64_t line = f.fault == Fault::NoElements && !started_ ? 0 : lineAt(event_);
    return Failure{f.fault, line, started_};
  } catch (const std::bad_alloc&) {
    return Failure{Fault::NoMemory, 0, started_};
  }
}

bool isSpaceChar(int c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// The XML declaration, "<?xml" to "?>": version, then encoding and standalone.
void checker::xmlDecl(const char* s, const char* e) {
  // Both ends of the markup are cut off: five bytes in front and the two of ?> behind. The scanner
  // has already found the closing pair, so e is at least that far away.
  const char* p = s + 5;
  const char* end = e - 2;
  // Gives -1 at the end and for bytes from 0x80 up, which matches none of the characters looked
  // for, so the loops below stop without a bound of their own.
  auto ascii = [&](const char* q) -> int { return q < end && u8(*q) < 0x80 ? *q : -1; };
  struct pseudo {
    const char* name = nullptr;
    const char* nameEnd = nullptr;
    const char* value = nullptr;
    const char* valueEnd = nullptr;
  };
  // One name="value"; false with p at the fault. An absent one leaves name null.
  auto next = [&](pseudo& a) -> bool {
    a = {};
    if (p == end) return true;
    if (!isSpaceChar(ascii(p))) return false;
    const char* at = p;
    do ++p;
    while (isSpaceChar(ascii(p)));
    if (p == end) {
      // Nothing more: a missing version is reported where the spaces began.
      p = at;
      return true;
    }
    a.name = p;
    for (;;) {
      int c = ascii(p);
      if (c == -1) return false;
      if (c == '=') {
        a.nameEnd = p;
        break;
      }
      if (isSpaceChar(c)) {
        a.nameEnd = p;
        do ++p;
        while (isSpaceChar(c = ascii(p)));
        if (c != '=') return false;
        break;
      }
      ++p;
    }
    if (p == a.name) return false;
    ++p;
    int c = ascii(p);
    while (isSpaceChar(c)) c = ascii(++p);
    if (c != '"' && c != '\'') return false;
    int open = c;
    a.value = ++p;
    for (;; ++p) {
      c = ascii(p);
      if (c == open) break;
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    a.valueEnd = p;
    ++p;
    return true;
  };
  auto bad = [&](const char* at) {
    event_ = at;
    fail(Fault::XmlDecl);
  };
  pseudo a;
  // version must come first and may not be missing. Its value is held only to the characters that
  // next allows and is not compared with anything.
  if (!next(a) || !a.name) bad(p);
  if (!matches(a.name, a.nameEnd, "version")) bad(a.name);
  if (!next(a)) bad(p);
  const char* encName = nullptr;
  const char* encEnd = nullptr;
  if (a.name && matches(a.name, a.nameEnd, "encoding")) {
    int c = ascii(a.value);
    // The name has to begin with a letter. An empty value fails as well, because a.value then
    // points at the closing quote.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) bad(a.value);
    encName = a.value, encEnd = a.valueEnd;
    if (!next(a)) bad(p);
  }
  if (a.name) {
    if (!matches(a.name, a.nameEnd, "standalone")) bad(a.name);
    if (matches(a.value, a.valueEnd, "yes")) standalone_ = true;
    else if (!matches(a.value, a.valueEnd, "no")) bad(a.value);
    while (isSpaceChar(ascii(p))) ++p;
    if (p != end) bad(p);
  }
  if (!encName) return;

  std::string name(encName, encEnd);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  bool wide = src_ == source::utf16le || src_ == source::utf16be;
  std::optional<source> want;
  // UTF-16 alone names no byte order: it takes the one detect found. In a document read byte by
  // byte it becomes utf16be, which then fails the width test below.
  if (name == "ISO-8859-1") want = source::latin1;
  else if (name == "US-ASCII") want = source::ascii;
  else if (name == "UTF-8") want = source::utf8;
  else if (name == "UTF-16") want = wide ? src_ : source::utf16be;
  else if (name == "UTF-16BE") want = source::utf16be;
  else if (name == "UTF-16LE") want = source::utf16le;
  event_ = encName;
  if (!want) fail(Fault::UnknownEncoding);
  bool wantWide = *want == source::utf16le || *want == source::utf16be;
  // The bytes have already shown how wide a unit is and in which order it comes; the declaration
  // may only choose among the one-byte encodings. A UTF-16 document declared as ISO-8859-1 fails
  // here, as does the reverse.
  if (wantWide != wide || (wide && *want != src_)) fail(Fault::IncorrectEncoding);
  event_ = s;
  if (*want == source::latin1 || *want == source::ascii) {
    // The declaration is ASCII; what follows it is read in the declared encoding.
    std::size_t at = static_cast<std::size_t>(e - doc_.data());
    // at counts from the document's start and head from begin_, which differ by the length of a
    // byte-order mark. e still points into doc_, as wide input cannot get here.
    std::size_t head = static_cast<std::size_t>(e - begin_);
    owned_.assign(begin_, head);
    transcodeRest(doc_.data() + at, *want);
    // From here on pointers into the old buffer must not be mixed with the new ones; prolog
    // carries its position over as an offset.
    begin_ = owned_.data();
    main_.end = begin_ + owned_.size();
    main_.latin1 = *want == source::latin1;
    unitBytes_ = 1;
    event_ = begin_ + head;
  }
}

void checker::prolog() {
  const char* s = begin_;
  for (;;) {
    const char* next = s;
    int tok = main_.prologTok(s, &next);
    // A fault is reported at the token's start unless a case below moves event_ on.
    event_ = s;
    // Text outside markup before the first element is skipped, not judged:
    // the check decodes the first element, and "hello <a/>" has one.
    const bool topLevel = state_ == sProlog0 || state_ == sProlog1 || state_ == sProlog2;
    if (topLevel && s < main_.end && *s != '<' && !isSpaceChar(u8(*s)) && tok != tBom) {
      // Skips to the next opening bracket before the token is judged, so whatever the scanner made
      // of the text does not matter. For hello <a/> six bytes are counted and the loop goes on at
      // the bracket.
      const void* lt = std::memchr(s, '<', static_cast<std::size_t>(main_.end - s));
      const char* stop = lt ? static_cast<const char*>(lt) : main_.end;
      count(original(s, stop), true);
      if (!lt) fail(Fault::NoElements);
      // Skipped text ends the very first state, so an XML declaration after it is misplaced.
      if (state_ == sProlog0) state_ = sProlog1;
      s = stop;
      continue;
    }
    switch (tok) {
      case tInvalid: event_ = next; fail(Fault::InvalidToken);
      case tPartial: fail(Fault::UnclosedToken);
      case tPartialChar: fail(Fault::PartialChar);
      case tNone: fail(Fault::NoElements);
    }
    count(original(s, next), true);
    int r = role(tok, s, next);
    switch (r) {
      case rError:
        if (tok == tParamEntityRef) fail(Fault::ParamEntityRef);
        if (tok == tXmlDecl) fail(Fault::MisplacedXmlPi);
        fail(Fault::Syntax);
      case rXmlDecl: {
        // xmlDecl may move the text into owned_, leaving next pointing into the old buffer. The
        // offset stays right because the declaration is copied byte for byte.
        std::size_t off = static_cast<std::size_t>(next - begin_);
        xmlDecl(s, next);
        next = begin_ + off;
        break;
      }
      case rInstanceStart:
        // The element is scanned from its opening bracket again, and once content returns the
        // check is over: what follows the element is not read.
        content(s);
        return;
      case rDoctypePublicId:
      case rEntityPublicId:
      case rNotationPublicId: {
        if (r == rDoctypePublicId) hasParamEntityRefs_ = true;
        // Public identifiers take letters, digits, space, CR, LF and -'()+,./:=?;!*#@$_%.
        for (const char* p = s + 1; p < next - 1; ++p) {
          int t = kTypes[u8(*p)];
          bool ok = false;
          switch (t) {
            case btDigit: case btHex: case btMinus: case btApos: case btLpar: case btRpar: case btPlus:
            case btComma: case btSol: case btEquals: case btQuest: case btCr: case btLf: case btSemi:
            case btExcl: case btAst: case btPercnt: case btNum:
              ok = true;
              break;
            case btS: ok = *p != '\t'; break;
            case btNmstrt: case btName: ok = u8(*p) < 0x80; break;
          }
          if (!ok) ok = *p == '$' || *p == '@';
          if (!ok) {
            event_ = p;
            fail(Fault::PublicId);
          }
        }
        break;
      }
      case rDoctypeSystemId:
        // The external part of the document type is named but not read, so a reference to an
        // entity it might declare cannot be called undefined, unless the document is standalone.
        hasParamEntityRefs_ = true;
        break;
      case rGeneralEntityName:
        // Cleared first, so that if the declaration is ignored its value and notation cannot end
        // up in the entity declared before.
        declEntity_ = nullptr;
        if (predefined(s, next) || !keepProcessing_) break;
        // The first declaration of a name holds. A repeated one leaves declEntity_ null: its value
        // is still checked, but not stored.
        if (auto [it, fresh] = entities_.try_emplace(std::string(s, next)); fresh) declEntity_ = &it->second;
        break;
      case rParamEntityName:
        // Parameter entities are never expanded: their values are only checked.
        declEntity_ = nullptr;
        break;
      case rEntityValue:
        if (keepProcessing_) entityValue(s + 1, next - 1);
        break;
      case rEntitySystemId:
        break;
      case rEntityNotationName:
        if (keepProcessing_ && declEntity_) declEntity_->unparsed = true;
        break;
      case rAttributeValue:
        // The default value's bytes were counted with its token above, so they are not counted
        // again; bytes of entities it uses are.
        if (keepProcessing_) attributeValue(main_, s + 1, next - 1, false);
        break;
      case rParamEntityRef:
        // Not read: what it would declare is unknown, so later declarations
        // are not used (unless standalone) and undeclared references pass.
        hasParamEntityRefs_ = true;
        keepProcessing_ = standalone_;
        break;
    }
    s = next;
  }
}

int checker::role(int tok, const char* s, const char* e) {
  // An unexpected token leads to sError, which no case handles, and prolog turns the answer into a
  // fault.
  auto common = [&]() {
    state_ = sError;
    return rError;
  };
  bool space = tok == tPrologS;
  auto word = [&](std::string_view w) { return tok == tName && matches(s, e, w); };
  auto decl = [&](std::string_view w) { return tok == tDeclOpen && matches(s + 2, e, w); };
  auto topLevel = [&]() { state_ = sSubset; };  // declarations only stand in the internal subset
  switch (state_) {
    case sProlog0:
    case sProlog1:
    case sProlog2:
      if (space) {
        if (state_ == sProlog0) state_ = sProlog1;
        return rNone;
      }
      // Allowed as the very first token alone: even a blank before it has moved the state on to
      // sProlog1.
      if (tok == tXmlDecl && state_ == sProlog0) {
        state_ = sProlog1;
        return rXmlDecl;
      }
      if (tok == tPi || tok == tComment) {
        if (state_ == sProlog0) state_ = sProlog1;
        return rNone;
      }
      if (tok == tBom && state_ != sProlog2) return rNone;
      if (decl("DOCTYPE") && state_ != sProlog2) {
        state_ = sDoctype0;
        return rNone;
      }
      if (tok == tInstanceStart) {
        state_ = sError;
        return rInstanceStart;
      }
      return common();
    case sDoctype0:
      if (space) return rNone;
      if (tok == tName) {
        state_ = sDoctype1;
        return rNone;
      }
      return common();
    case sDoctype1:
      if (space) return rNone;
      if (tok == tOpenBracket) { state_ = sSubset; return rNone; }
      if (tok == tDeclClose) { state_ = sProlog2; return rNone; }
      if (word("SYSTEM")) { state_ = sDoctype3; return rNone; }
      if (word("PUBLIC")) { state_ = sDoctype2; return rNone; }
      return common();
    case sDoctype2:
      if (space) return rNone;
      if (tok == tLiteral) { state_ = sDoctype3; return rDoctypePublicId; }
      return common();
    case sDoctype3:
      if (space) return rNone;
      if (tok == tLiteral) { state_ = sDoctype4; return rDoctypeSystemId; }
      return common();
    case sDoctype4:
      if (space) return rNone;
      if (tok == tOpenBracket) { state_ = sSubset; return rNone; }
      if (tok == tDeclClose) { state_ = sProlog2; return rNone; }
      return common();
    case sDoctype5:
      if (space) return rNone;
      if (tok == tDeclClose) { state_ = sProlog2; return rNone; }
      return common();
    case sSubset:
      if (space) return rNone;
      if (decl("ENTITY")) { state_ = sEntity0; return rNone; }
      if (decl("ATTLIST")) { state_ = sAttlist0; return rNone; }
      if (decl("ELEMENT")) { state_ = sElement0; return rNone; }
      if (decl("NOTATION")) { state_ = sNotation0; return rNone; }
      if (tok == tPi || tok == tComment) return rNone;
      if (tok == tParamEntityRef) return rParamEntityRef;
      if (tok == tCloseBracket) { state_ = sDoctype5; return rNone; }
      return common();
    case sEntity0:
      if (space) return rNone;
      if (tok == tPercent) { state_ = sEntity1; return rNone; }
      if (tok == tName) { state_ = sEntity2; return rGeneralEntityName; }
      return common();
    case sEntity1:
      if (space) return rNone;
      if (tok == tName) { state_ = sEntity7; return rParamEntityName; }
      return common();
    case sEntity2:
    case sEntity7:
      if (space) return rNone;
      // General and parameter entities share this step. The old state is read before the new one
      // is stored, which keeps the two on their own paths.
      if (word("SYSTEM")) { state_ = state_ == sEntity2 ? sEntity4 : sEntity9; return rNone; }
      if (word("PUBLIC")) { state_ = state_ == sEntity2 ? sEntity3 : sEntity8; return rNone; }
      if (tok == tLiteral) { state_ = sDeclClose; return rEntityValue; }
      return common();
    case sEntity3:
    case sEntity8:
      if (space) return rNone;
      if (tok == tLiteral) { state_ = state_ == sEntity3 ? sEntity4 : sEntity9; return rEntityPublicId; }
      return common();
    case sEntity4:
    case sEntity9:
      if (space) return rNone;
      if (tok == tLiteral) {
        state_ = state_ == sEntity4 ? sEntity5 : sEntity10;
        if (keepProcessing_ && declEntity_) declEntity_->internal = false;
        return rEntitySystemId;
      }
      return common();
    case sEntity5:
      if (space) return rNone;
      if (tok == tDeclClose) { topLevel(); return rNone; }
      // Only a general entity can name a notation; sEntity10, its counterpart for parameter
      // entities, has no such branch.
      if (word("NDATA")) { state_ = sEntity6; return rNone; }
      return common();
    case sEntity6:
      if (space) return rNone;
      if (tok == tName) { state_ = sDeclClose; return rEntityNotationName; }
      return common();
    case sEntity10:
      if (space) return rNone;
      if (tok == tDeclClose) { topLevel(); return rNone; }
      return common();
    case sNotation0:
      if (space) return rNone;
      if (tok == tName) { state_ = sNotation1; return rNone; }
      return common();
    case sNotation1:
      if (space) return rNone;
      if (word("SYSTEM")) { state_ = sNotation3; return rNone; }
      if (word("PUBLIC")) { state_ = sNotation2; return rNone; }
      return common();
    case sNotation2:
      if (space) return rNone;
      if (tok == tLiteral) { state_ = sNotation4; return rNotationPublicId; }
      return common();
    case sNotation3:
      if (space) return rNone;
      if (tok == tLiteral) { state_ = sDeclClose; return rNone; }
      return common();
    case sNotation4:
      if (space) return rNone;
      if (tok == tLiteral) { state_ = sDeclClose; return rNone; }
      if (tok == tDeclClose) { topLevel(); return rNone; }
      return common();
    case sAttlist0:
      if (space) return rNone;
      if (tok == tName) { state_ = sAttlist1; return rNone; }
      return common();
    case sAttlist1:
      if (space) return rNone;
      if (tok == tDeclClose) { topLevel(); return rNone; }
      if (tok == tName) { state_ = sAttlist2; return rNone; }
      return common();
    case sAttlist2:
      if (space) return rNone;
      if (tok == tName) {
        for (std::string_view w : {"CDATA", "ID", "IDREF", "IDREFS", "ENTITY", "ENTITIES", "NMTOKEN", "NMTOKENS"}) {
          if (matches(s, e, w)) { state_ = sAttlist8; return rNone; }
        }
        if (matches(s, e, "NOTATION")) { state_ = sAttlist5; return rNone; }
      }
      if (tok == tOpenParen) { state_ = sAttlist3; return rNone; }
      return common();
    case sAttlist3:
      if (space) return rNone;
      if (tok == tNmtoken || tok == tName) { state_ = sAttlist4; return rNone; }
      return common();
    case sAttlist4:
      if (space) return rNone;
      if (tok == tCloseParen) { state_ = sAttlist8; return rNone; }
      if (tok == tOr) { state_ = sAttlist3; return rNone; }
      return common();
    case sAttlist5:
      if (space) return rNone;
      if (tok == tOpenParen) { state_ = sAttlist6; return rNone; }
      return common();
    case sAttlist6:
      if (space) return rNone;
      if (tok == tName) { state_ = sAttlist7; return rNone; }
      return common();
    case sAttlist7:
      if (space) return rNone;
      if (tok == tCloseParen) { state_ = sAttlist8; return rNone; }
      if (tok == tOr) { state_ = sAttlist6; return rNone; }
      return common();
    case sAttlist8:
      if (space) return rNone;
      if (tok == tPoundName) {
        if (matches(s + 1, e, "IMPLIED") || matches(s + 1, e, "REQUIRED")) { state_ = sAttlist1; return rNone; }
        if (matches(s + 1, e, "FIXED")) { state_ = sAttlist9; return rNone; }
      }
      if (tok == tLiteral) { state_ = sAttlist1; return rAttributeValue; }
      return common();
    case sAttlist9:
      if (space) return rNone;
      if (tok == tLiteral) { state_ = sAttlist1; return rAttributeValue; }
      return common();
    case sElement0:
      if (space) return rNone;
      if (tok == tName) { state_ = sElement1; return rNone; }
      return common();
    case sElement1:
      if (space) return rNone;
      if (word("EMPTY") || word("ANY")) { state_ = sDeclClose; return rNone; }
      // Nesting starts at 1 for the outer parenthesis, and the declaration may close when
      // sElement7 brings it back to 0.
      if (tok == tOpenParen) { state_ = sElement2; level_ = 1; return groupOpen(); }
      return common();
    case sElement2:
      if (space) return rNone;
      // Character data can be named only as the first item of the outermost group; sElement6,
      // which inner groups use, does not know it.
      if (tok == tPoundName && matches(s + 1, e, "PCDATA")) { state_ = sElement3; return rNone; }
      if (tok == tOpenParen) { level_ = 2; state_ = sElement6; return groupOpen(); }
      if (tok == tName || tok == tNameQuestion || tok == tNameAsterisk || tok == tNamePlus) {
        state_ = sElement7;
        return rNone;
      }
      return common();
    case sElement3:
      if (space) return rNone;
      if (tok == tCloseParen || tok == tCloseParenAsterisk) { state_ = sDeclClose; return rNone; }
      if (tok == tOr) { state_ = sElement4; return rNone; }
      return common();
    case sElement4:
      if (space) return rNone;
      if (tok == tName) { state_ = sElement5; return rNone; }
      return common();
    case sElement5:
      if (space) return rNone;
      // Once names are mixed with character data, the group has to close with an asterisk; a group
      // of character data alone may do without.
      if (tok == tCloseParenAsterisk) { state_ = sDeclClose; return rNone; }
      if (tok == tOr) { state_ = sElement4; return rNone; }
      return common();
    case sElement6:
      if (space) return rNone;
      if (tok == tOpenParen) { ++level_; return groupOpen(); }
      if (tok == tName || tok == tNameQuestion || tok == tNameAsterisk || tok == tNamePlus) {
        state_ = sElement7;
        return rNone;
      }
      return common();
    case sElement7:
      if (space) return rNone;
      if (tok == tCloseParen || tok == tCloseParenAsterisk || tok == tCloseParenQuestion ||
          tok == tCloseParenPlus) {
        if (--level_ == 0) state_ = sDeclClose;
        return rNone;
      }
      if (tok == tComma || tok == tOr) {
        state_ = sElement6;
        // One group mixes no sequence with a choice.
        char c = tok == tComma ? ',' : '|';
        char& seen = connectors_[static_cast<std::size_t>(level_)];
        // With (a,b|c) the slot holds a comma when the bar comes, so the token is refused. In
        // ((a,b)|c) the comma sits at level 2 and the bar at level 1, and both pass.
        if (seen != 0 && seen != c) return rError;
        seen = c;
        return rNone;
      }
      return common();
    case sDeclClose:
      if (space) return rNone;
      if (tok == tDeclClose) { topLevel(); return rNone; }
      return common();
  }
  return common();
}

// An entity's literal: checked, its character references replaced, and kept
// as the replacement text of the entity being declared (if any).
void checker::entityValue(const char* b, const char* e) {
  scanner sc = main_;
  sc.end = e;
  std::string text;
  for (const char* p = b;;) {
    const char* next = p;
    int tok = sc.literalTok(p, &next, true);
    switch (tok) {
      case tNone:
        if (declEntity_) {
          declEntity_->text = std::move(text);
          declEntity_->internal = true;
        }
        return;
      case tParamEntityRef:
        // Not allowed inside a declaration of the internal subset.
        event_ = p;
        fail(Fault::ParamEntityRef);
      // References to general entities are stored as they are written, without a lookup, and are
      // resolved when the text is expanded. An entity may thus refer to one declared after it.
      case tEntityRef:
      case tDataChars:
        text.append(p, next);
        break;
      case tTrailingCr:
        // literalTok does not set next for this token, so the step is made here; otherwise the
        // loop would not move.
        next = p + 1;
        [[fallthrough]];
      case tDataNewline:
        text += '\n';
        break;
      case tCharRef: {
        long n = charRefNumber(p);
        if (n < 0) {
          event_ = p;
          fail(Fault::BadCharRef);
        }
        // The character itself goes into the text: &#60; becomes an opening bracket and is read as
        // markup when the entity is expanded in content.
        appendUtf8(text, static_cast<char32_t>(n));
        break;
      }
      case tPartial:
        // The closing quote cut a reference short. Since the literal itself is complete, this is
        // an invalid token and not an unclosed one.
        event_ = p;
        fail(Fault::InvalidToken);
      default:
        event_ = next;
        fail(Fault::InvalidToken);
    }
    p = next;
  }
}

// An attribute value (or a default one): references checked, entities
// expanded. Faults inside a replacement text keep the event where it is.
void checker::attributeValue(const scanner& outer, const char* b, const char* e, bool counted) {
  struct frame {
    scanner sc;
    const char* p;
    entity* ent;
  };
  // The bottom entry is the value itself, with ent null; above it lies one entry for each entity
  // being expanded.
  std::vector<frame> stack;
  scanner first = outer;
  first.end = e;
  first.atts = nullptr;
  bool firstMain = inMain(outer);
  stack.push_back({first, b, nullptr});
  while (!stack.empty()) {
    frame& f = stack.back();
    bool here = f.ent == nullptr && firstMain;
    const char* next = f.p;
    int tok = f.sc.literalTok(f.p, &next, false);
    if (tok == tNone) {
      if (f.ent) f.ent->open = false;
      stack.pop_back();
      continue;
    }
    // Only complete tokens are counted. Entity text is indirect throughout; the value itself,
    // where counted asks for it, is direct in the document and indirect inside a replacement text.
    if (tok != tInvalid && tok != tPartial && tok != tPartialChar) {
      const char* after = tok == tTrailingCr ? f.sc.end : next;
      if (f.ent) count(after - f.p, false);
      else if (counted) count(firstMain ? original(f.p, after) : after - f.p, firstMain);
    }
    switch (tok) {
      case tInvalid:
        if (here) event_ = next;
        fail(Fault::InvalidToken);
      case tPartial:
      case tPartialChar:
        if (here) event_ = f.p;
        fail(Fault::InvalidToken);
      case tCharRef:
        if (charRefNumber(f.p) < 0) {
          if (here) event_ = f.p;
          fail(Fault::BadCharRef);
        }
        break;
      case tTrailingCr:
        next = f.p + 1;
        break;
      case tEntityRef: {
        if (predefined(f.p + 1, next - 1)) break;
        auto it = entities_.find(std::string(f.p + 1, next - 1));
        entity* ent = it == entities_.end() ? nullptr : &it->second;
        // A name without a declaration is a fault only if all declarations were seen, or the
        // document says it stands alone. Otherwise the reference is passed over. event_ is not
        // moved, so the fault is reported at the caller's token.
        if (!hasParamEntityRefs_ || standalone_) {
          if (!ent) fail(Fault::UndefinedEntity);
        } else if (!ent) {
          break;
        }
        // An external entity is refused here, whereas content passes over it. If several
        // conditions hold, recursion is named first.
        if (ent->open || ent->unparsed || !ent->internal) {
          if (here) event_ = f.p;
          fail(ent->open ? Fault::RecursiveEntityRef
                         : ent->unparsed ? Fault::BinaryEntityRef : Fault::AttributeExternalEntityRef);
        }
        // With a holding &b; and b holding &a;, a is opened, then b, and the second &a; finds a
        // still open.
        ent->open = true;
        // Replacement text is scanned without the Latin-1 mark, so its names follow UTF-8's rule
        // whatever the document's encoding was.
        scanner sc{};
        sc.end = ent->text.data() + ent->text.size();
        // Stored before the push: push_back may move the entries, after which f must not be used.
        f.p = next;
        stack.push_back({sc, ent->text.data(), ent});
        continue;
      }
    }
    f.p = next;
  }
}

void checker::startTag(const scanner& sc) {
  // Duplicates first, then each value, in the order they stand.
  bool few = atts_.size() <= 8;
  seen_.clear();
  // Up to eight attributes are compared pair by pair, 28 comparisons at most; with more of them
  // the set finds a repeated name by lookup. Names are compared byte for byte, prefix included.
  for (std::size_t i = 0; i < atts_.size(); ++i) {
    const attr& a = atts_[i];
    std::string_view name(a.name, static_cast<std::size_t>(a.nameEnd - a.name));
    bool dup = false;
    if (few) {
      for (std::size_t j = 0; j < i && !dup; ++j) {
        dup = std::string_view(atts_[j].name, static_cast<std::size_t>(atts_[j].nameEnd - atts_[j].name)) == name;
      }
    } else {
      dup = !seen_.insert(name).second;
    }
    if (dup) {
      event(sc, a.name);
      fail(Fault::DuplicateAttribute);
    }
    // A value with no reference and no white space but single inner spaces
    // needs no normalizing, and is not read again.
    bool plain = true;
    for (const char* p = a.value; p < a.valueEnd && plain; ++p) {
      switch (*p) {
        case '&': case '\t': case '\n': case '\r': plain = false; break;
        case ' ': plain = p != a.value && p + 1 != a.valueEnd && p[1] != ' '; break;
      }
    }
    // Only values with something to expand or normalize go on. The others need no more checks, as
    // scanAtts has already refused bad characters.
    if (!plain) attributeValue(sc, a.value, a.valueEnd, true);
  }
}

void checker::content(const char* start) {
  struct frame {
    scanner sc;
    const char* p;
    entity* ent;
    // How many tags were open when the entity's text began; the text must bring the count back to
    // this and may not go below.
    std::size_t startLevel;
  };
  struct tag {
    const char* name;
    std::size_t len;
  };
  std::vector<tag> tags;
  std::vector<frame> stack;
  stack.push_back({main_, start, nullptr, 0});
  bool inCdata = false;
  auto nameLen = [](const char* p) {
    const char* q = p;
    while (true) {
      // Needs no bound: the name belongs to a complete tag, which has a closing bracket at the
      // latest.
      int t = kTypes[u8(*q)];
      if (t == btS || t == btCr || t == btLf || t == btGt || t == btSol) break;
      ++q;
    }
    return static_cast<std::size_t>(q - p);
  };
  for (;;) {
    frame& f = stack.back();
    bool main = f.ent == nullptr;
    const char* s = f.p;
    const char* next = s;
    if (main) event_ = s;
    // A section is read over several rounds of the loop. It has to close in the text it opened in,
    // since the end of an entity's text counts as an unclosed section too.
    if (inCdata) {
      int tok = f.sc.cdataSectionTok(s, &next);
      switch (tok) {
        case tInvalid: if (main) event_ = next; fail(Fault::InvalidToken);
        case tPartialChar: fail(Fault::PartialChar);
        case tPartial: case tNone: fail(Fault::UnclosedCdataSection);
      }
      count(main ? original(s, next) : next - s, main);
      if (tok == tCdataSectClose) inCdata = false;
      f.p = next;
      continue;
    }
    // scanAtts appends, so the list has to be empty before each token. The pointer is set for this
    // one call only.
    atts_.clear();
    f.sc.atts = &atts_;
    int tok = f.sc.contentTok(s, &next);
    f.sc.atts = nullptr;
    if (tok != tInvalid && tok != tPartial && tok != tPartialChar && tok != tNone) {
      // These two tokens leave next at s, so they are counted up to the end of the text.
      const char* after = tok == tTrailingCr || tok == tTrailingRsqb ? f.sc.end : next;
      count(main ? original(s, after) : after - s, main);
    }
    switch (tok) {
      case tInvalid:
        if (main) event_ = next;
        fail(Fault::InvalidToken);
      case tPartial:
        fail(Fault::UnclosedToken);
      case tPartialChar:
        fail(Fault::PartialChar);
      case tNone:
      case tTrailingCr:
      case tTrailingRsqb:
        // The document ended before the element did. For an entity the end is normal, provided the
        // tags it opened are closed again.
        if (main) fail(Fault::NoElements);
        if (tags.size() != f.startLevel) fail(Fault::AsyncEntity);
        f.ent->open = false;
        stack.pop_back();
        continue;
      case tEntityRef: {
        if (predefined(s + 1, next - 1)) break;
        auto it = entities_.find(std::string(s + 1, next - 1));
        entity* ent = it == entities_.end() ? nullptr : &it->second;
        if (!hasParamEntityRefs_ || standalone_) {
          if (!ent) fail(Fault::UndefinedEntity);
        } else if (!ent) {
          break;
        }
        if (ent->open) fail(Fault::RecursiveEntityRef);
        if (ent->unparsed) fail(Fault::BinaryEntityRef);
        // An external entity is not read: its reference is accepted and skipped.
        if (!ent->internal) break;
        ent->open = true;
        // As in attributeValue, the position is stored before push_back can move the frame f
        // refers to.
        f.p = next;
        scanner sc{};
        sc.end = ent->text.data() + ent->text.size();
        std::size_t level = tags.size();
        stack.push_back({sc, ent->text.data(), ent, level});
        continue;
      }
      case tCharRef:
        if (charRefNumber(s) < 0) fail(Fault::BadCharRef);
        break;
      case tXmlDecl:
        fail(Fault::MisplacedXmlPi);
      case tCdataSectOpen:
        inCdata = true;
        break;
      case tStartTag:
      case tEmptyElement: {
        startTag(f.sc);
        // Set after startTag, so a fault in the first tag's own attributes is still reported with
        // started_ false.
        if (main) started_ = true;
        if (tok == tEmptyElement) {
          if (tags.empty()) return;
          break;
        }
        tags.push_back({s + 1, nameLen(s + 1)});
        break;
      }
      case tEndTag: {
        // An end tag may not close an element opened outside the entity's text, even if the names
        // match.
        if (tags.size() == f.startLevel) fail(Fault::AsyncEntity);
        std::size_t len = nameLen(s + 2);
        const tag& open = tags.back();
        if (len != open.len || std::memcmp(open.name, s + 2, len) != 0) {
          if (main) event_ = s + 2;
          fail(Fault::TagMismatch);
        }
        tags.pop_back();
        // The first element has closed. This happens in the document only, because an entity is
        // entered with at least one tag open and cannot close it.
        if (tags.empty()) return;
        break;
      }
    }
    // The stack may have grown: re-find this frame.
    stack.back().p = next;
  }
}

}  // namespace

std::string_view FaultText(Fault f) {
  switch (f) {
    case Fault::NoMemory: return "out of memory";
    case Fault::Syntax: return "syntax error";
    case Fault::NoElements: return "no element found";
    case Fault::InvalidToken: return "not well-formed (invalid token)";
    case Fault::UnclosedToken: return "unclosed token";
    case Fault::PartialChar: return "partial character";
    case Fault::TagMismatch: return "mismatched tag";
    case Fault::DuplicateAttribute: return "duplicate attribute";
    case Fault::ParamEntityRef: return "illegal parameter entity reference";
    case Fault::UndefinedEntity: return "undefined entity";
    case Fault::RecursiveEntityRef: return "recursive entity reference";
    case Fault::AsyncEntity: return "asynchronous entity";
    case Fault::BadCharRef: return "reference to invalid character number";
    case Fault::BinaryEntityRef: return "reference to binary entity";
    case Fault::AttributeExternalEntityRef: return "reference to external entity in attribute";
    case Fault::MisplacedXmlPi: return "XML or text declaration not at start of entity";
    case Fault::UnknownEncoding: return "unknown encoding";
    case Fault::IncorrectEncoding: return "encoding specified in XML declaration is incorrect";
    case Fault::UnclosedCdataSection: return "unclosed CDATA section";
    case Fault::XmlDecl: return "XML declaration not well-formed";
    case Fault::PublicId: return "illegal character(s) in public id";
    case Fault::AmplificationLimit: return "limit on input amplification factor (from DTD and entities) breached";
  }
  return "unknown error";
}

// A new checker for each call, so no entity or count carries over from one document to the next.
std::optional<Failure> CheckFirstElement(std::string_view doc) { return checker(doc).run(); }

}  // namespace orvex::xml
