/*
 * Expands a printf-style format over a list of typed arguments and returns the text. The format is
 * scanned once: literal text is copied, each directive is parsed into flags, width and precision,
 * and the next argument goes by its kind to a formatter that applies them. The formatters append
 * to one output string and read one shared directive, so code that alters the directive for a
 * single call has to put it back. Mistakes in the format become markers in the output, not
 * failures.
 */
#include "lib/fmt/fmt.h"

#include <cmath>
#include <cstdio>

#include "lib/fmt/float.h"
#include "lib/text/utf8.h"

namespace orvex::fmt::detail {
namespace {

// Widths and precisions above this end the format as Go does ("%!(NOVERB)"):
// such a number is a typo, not a request for megabytes of padding.
constexpr int kMaxNumber = 1000000;

using text::kRuneError;

// Index 16 holds the letter of the hex prefix, so the table passed to a formatter settles the case
// of the digits and of 0x or 0X together.
constexpr const char* kLowerHex = "0123456789abcdefx";
constexpr const char* kUpperHex = "0123456789ABCDEFX";

// Parsed afresh for each directive. width and prec count only when hasWidth and hasPrec are set,
// since parseNumber can leave a partial number behind with its flag off.
struct Directive {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool hasWidth = false;
  bool hasPrec = false;
  int width = 0;
  int prec = 0;
};

// Ends only because DecodeRune reports a size above zero for non-empty input; the other decoding
// loops here lean on the same rule.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    i += text::DecodeRune(s.substr(i)).size;
    ++n;
  }
  return n;
}

// Printable in the sense of %q: ASCII graphics and space, and every valid
// rune beyond ASCII except the controls, invisible spaces and format
// characters, private use and non-characters listed here (a small table, not
// all of Unicode: unassigned runes pass as printable).
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  static constexpr struct {
    char32_t lo, hi;
  } kNotPrint[] = {
      {0x80, 0xA0},     {0xAD, 0xAD},     {0x61C, 0x61C},     {0x1680, 0x1680},
      {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x3000, 0x3000}, {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Catches the last two code points of every plane with one mask: 0x1FFFF & 0xFFFE is 0xFFFE,
  // just as for 0xFFFF itself.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const auto& span : kNotPrint) {
    if (r >= span.lo && r <= span.hi) return false;
  }
  return true;
}

void appendHexDigits(std::string& out, std::uint32_t v, int digits) {
  // Goes from the highest nibble down, so leading zeros are kept: v = 0x1F with 4 digits shifts by
  // 12, 8, 4 and 0 and gives 001f. Bits above the requested digits are dropped.
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kLowerHex[(v >> s) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // Must come before the printable test, which would let the quote and the backslash through
  // unescaped and make the quoted text ambiguous.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly ? (r < 0x80 && isPrint(r)) : isPrint(r)) {
    text::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHexDigits(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHexDigits(out, r, 4);
  } else {
    out += "\\U";
    appendHexDigits(out, r, 8);
  }
}

std::string quote(std::string_view s, bool asciiOnly) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len, valid] = text::DecodeRune(s.substr(i));
    // An undecodable byte is shown by its own value, not by the rune the decoder returns in its
    // place, so the reader can see what the input held.
    if (!valid) {
      out += "\\x";
      appendHexDigits(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      appendEscapedRune(out, r, '"', asciiOnly);
    }
    i += len;
  }
  out += '"';
  return out;
}

// Text between backquotes has no escapes, so whatever would need one rules the form out: a
// backquote, a byte order mark, invalid bytes, and controls other than tab. A newline counts as a
// control here, and fmtString then falls back to the escaped form.
bool canBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len, valid] = text::DecodeRune(s.substr(i));
    if (!valid) return false;
    if (r == '`' || r == 0xFEFF || (r < ' ' && r != '\t') || r == 0x7F) return false;
    i += len;
  }
  return true;
}

class Printer {
 public:
  std::string out;

  void Run(std::string_view format, const Arg* args, std::size_t count);

 private:
  // The directive being carried out. Run fills it in, and badVerb and the list of extra arguments
  // reset it so that values there print without flags or width.
  Directive directive_;

  void writePadding(std::size_t n, bool zero) { out.append(n, zero ? '0' : ' '); }

  // Pads to the width counted in runes; zeros only on the left.
  void pad(std::string_view s) {
    std::size_t n = directive_.hasWidth ? runeCount(s) : 0;
    // Text as wide as the field or wider is written whole. The test also keeps the subtraction
    // below from going under zero.
    if (!directive_.hasWidth || static_cast<std::size_t>(directive_.width) <= n) {
      out += s;
      return;
    }
    std::size_t fill = directive_.width - n;
    if (directive_.minus) {
      out += s;
      writePadding(fill, false);
    } else {
      writePadding(fill, directive_.zero);
      out += s;
    }
  }

  // Precision counts runes, so the cut falls between decoded runes and not inside a multi-byte
  // one. The result is a view into s.
  std::string_view truncate(std::string_view s) const {
    if (!directive_.hasPrec) return s;
    std::size_t i = 0;
    for (int n = 0; n < directive_.prec && i < s.size(); ++n) {
      i += text::DecodeRune(s.substr(i)).size;
    }
    return s.substr(0, i);
  }

  void fmtHex(std::string_view b, const char* digits) {
    std::size_t length = b.size();
    // Precision counts input bytes here, not hex digits: "%.2x" of "abc" gives 6162.
    if (directive_.hasPrec && static_cast<std::size_t>(directive_.prec) < length) length = directive_.prec;
    std::string s;
    if (directive_.sharp) s += {'0', digits[16]};
    for (std::size_t i = 0; i < length; ++i) {
      // With a space flag each byte stands apart and carries its own prefix: "hi" gives 0x68 0x69
      // for "% #x", but 0x6869 for "%#x".
      if (directive_.space && i > 0) {
        s += ' ';
        if (directive_.sharp) s += {'0', digits[16]};
      }
      auto c = static_cast<unsigned char>(b[i]);
      s += digits[c >> 4];
      s += digits[c & 0xF];
    }
    // Drops the prefix already written for '#', so empty input yields padding alone.
    if (length == 0) s.clear();
    pad(s);
  }

  void fmtString(std::string_view s, char32_t verb) {
    switch (verb) {
      case 'v':
      case 's':
        pad(truncate(s));
        return;
      case 'q': {
        // Cut before quoting, so that precision counts runes of the source and cannot split an
        // escape or lose the closing quote.
        s = truncate(s);
        if (directive_.sharp && canBackquote(s)) {
          std::string b = "`";
          b += s;
          b += '`';
          pad(b);
        } else {
          pad(quote(s, directive_.plus));
        }
        return;
      }
      case 'x':
        fmtHex(s, kLowerHex);
        return;
      case 'X':
        fmtHex(s, kUpperHex);
        return;
      default:
        break;
    }
  }

  void fmtInteger(std::uint64_t u, int base, bool isSigned, char32_t verb, const char* digits) {
    bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
    // Negating in unsigned arithmetic has no overflow: the smallest int64 becomes 2^63, its true
    // magnitude.
    if (negative) u = ~u + 1;
    int prec = 0;
    if (directive_.hasPrec) {
      prec = directive_.prec;
      // An explicit precision of zero prints the value zero as no digits at all, only the blanks
      // of the width.
      if (prec == 0 && u == 0) {
        writePadding(directive_.hasWidth ? directive_.width : 0, false);
        return;
      }
    } else if (directive_.zero && !directive_.minus && directive_.hasWidth) {
      prec = directive_.width;
      // Zero padding is done as a minimum digit count, with one column kept for the sign: "%05d"
      // of -42 asks for 4 digits and gives -0042. A '#' prefix is not counted and comes on top.
      if (negative || directive_.plus || directive_.space) --prec;
    }
    std::string rev;  // built backwards
    // Runs at least once, so zero still gets its digit.
    do {
      rev += digits[u % base];
      u /= base;
    } while (u != 0);
    while (static_cast<int>(rev.size()) < prec) rev += '0';
    if (directive_.sharp) {
      if (base == 2) rev += "b0";
      // Octal gets its leading zero only when the digits, perhaps padded, do not already start
      // with one: 8 gives 010, while 0 stays 0.
      if (base == 8 && rev.back() != '0') rev += '0';
      if (base == 16) rev += {digits[16], '0'};
    }
    if (verb == 'O') rev += "o0";
    if (negative) {
      rev += '-';
    } else if (directive_.plus) {
      rev += '+';
    } else if (directive_.space) {
      rev += ' ';
    }
    std::string s(rev.rbegin(), rev.rend());
    // Switching zeros off also lets an explicit precision win over the '0' flag: "%06.3d" of 7
    // gives three blanks and 007. The flag is restored because printArg calls this for one byte
    // after another under the same directive.
    bool zero = directive_.zero;
    directive_.zero = false;  // already done as precision
    pad(s);
    directive_.zero = zero;
  }

  void fmtQuotedRune(std::uint64_t v) {
    char32_t r = v > 0x10FFFF ? kRuneError : static_cast<char32_t>(v);
    std::string s = "'";
    appendEscapedRune(s, r, '\'', directive_.plus);
    s += '\'';
    pad(s);
  }

  void fmtUnicode(std::uint64_t v) {
    std::string s = "U+";
    // Room for the 16 hex digits of a 64-bit value and the terminating null.
    char hex[17];
    int n = std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(v));
    // At least four digits, more if the precision asks for them: 0x41 prints as U+0041, and with
    // '#' as U+0041 'A'.
    int prec = directive_.hasPrec && directive_.prec > 4 ? directive_.prec : 4;
    for (int i = n; i < prec; ++i) s += '0';
    s.append(hex, n);
    if (directive_.sharp && v <= 0x10FFFF && isPrint(static_cast<char32_t>(v))) {
      s += " '";
      text::AppendRune(s, static_cast<char32_t>(v));
      s += '\'';
    }
    bool zero = directive_.zero;
    directive_.zero = false;
    pad(s);
    directive_.zero = zero;
  }

  // Integers (and the code of a char): false when the verb does not apply.
  bool fmtIntVerb(std::uint64_t u, bool isSigned, char32_t verb) {
    switch (verb) {
      case 'v':
      case 'd': fmtInteger(u, 10, isSigned, verb, kLowerHex); return true;
      case 'b': fmtInteger(u, 2, isSigned, verb, kLowerHex); return true;
      case 'o':
      case 'O': fmtInteger(u, 8, isSigned, verb, kLowerHex); return true;
      case 'x': fmtInteger(u, 16, isSigned, verb, kLowerHex); return true;
      case 'X': fmtInteger(u, 16, isSigned, verb, kUpperHex); return true;
      case 'c': {
        std::string s;
        bool bad = isSigned && static_cast<std::int64_t>(u) < 0;
        text::AppendRune(s, bad || u > 0x10FFFF ? kRuneError : static_cast<char32_t>(u));
        pad(s);
        return true;
      }
      case 'q':
        fmtQuotedRune(isSigned && static_cast<std::int64_t>(u) < 0 ? kRuneError : u);
        return true;
      case 'U': fmtUnicode(u); return true;
      default: return false;
    }
  }

  // The sign and padding rules shared by every float form; num starts with
  // '+' or '-'.
  void padNumber(std::string num) {
    if (directive_.space && num[0] == '+' && !directive_.plus) num[0] = ' ';
    // Looks at the character after the sign, so num needs at least two. Infinities and NaN are
    // padded with blanks even under '0', and NaN shows a sign only when a flag asked for one,
    // while +Inf keeps its plus.
    if (num[1] == 'I' || num[1] == 'N') {
      bool zero = directive_.zero;
      directive_.zero = false;
      if (num[1] == 'N' && !directive_.space && !directive_.plus) num.erase(0, 1);
      pad(num);
      directive_.zero = zero;
      return;
    }
    if (directive_.plus || num[0] != '+') {
      // Zeros have to go between the sign and the digits, which pad cannot do: "%+08.2f" of
      // 3.14159 turns +3.14 into +0003.14.
      if (directive_.zero && !directive_.minus && directive_.hasWidth && static_cast<std::size_t>(directive_.width) > num.size()) {
        out += num[0];
        writePadding(directive_.width - num.size(), true);
        out.append(num, 1);
        return;
      }
      pad(num);
      return;
    }
    pad(std::string_view(num).substr(1));
  }

  // The shortest text that reads back as the same value, in the form of
  // Go's %v: exponent form when the exponent is below -4 or at least 6.
  static std::string shortest(double v, bool isFloat32, char e) {
    // A float is narrowed back first; searching for the shortest digits as a double would print
    // 0.1f with the long tail of its double value.
    Decimal d = isFloat32 ? ShortestDecimal(static_cast<float>(v)) : ShortestDecimal(v);
    std::string num = d.negative ? "-" : "+";
    const std::string& digits = d.digits;
    const int exp = d.exp;
    int nd = static_cast<int>(digits.size());
    if (exp < -4 || exp >= 6) {
      num += digits[0];
      if (nd > 1) {
        num += '.';
        num.append(digits, 1);
      }
      num += e;
      num += exp < 0 ? '-' : '+';
      int a = exp < 0 ? -exp : exp;
      if (a < 10) num += '0';
      num += std::to_string(a);
      return num;
    }
    // dp is how many digits stand before the decimal point. For 0.00012 the digits are 12 and dp
    // is -3, giving 0. then 000 then 12; for 1500 they are 15 and dp is 4, so two zeros follow;
    // for 1.5 dp is 1 and the point falls inside.
    int dp = exp + 1;
    if (dp <= 0) {
      num += "0.";
      num.append(-dp, '0');
      num += digits;
    } else if (dp >= nd) {
      num += digits;
      num.append(dp - nd, '0');
    } else {
      num.append(digits, 0, dp);
      num += '.';
      num.append(digits, dp);
    }
    return num;
  }

  bool fmtFloat(double v, bool isFloat32, char32_t verb) {
    char conv;
    switch (verb) {
      case 'v': conv = 'g'; break;
      case 'e': case 'E': case 'f': case 'g': case 'G': conv = static_cast<char>(verb); break;
      case 'F': conv = 'f'; break;
      default: return false;
    }
    if (std::isnan(v)) {
      padNumber("+NaN");
      return true;
    }
    if (std::isinf(v)) {
      padNumber(v > 0 ? "+Inf" : "-Inf");
      return true;
    }
    // '#' with g or G goes through printf instead, which then keeps trailing zeros; a given
    // precision does so too.
    bool shortestForm = (conv == 'g' || conv == 'G') && !directive_.hasPrec && !(directive_.sharp && verb != 'v');
    if (shortestForm) {
      padNumber(shortest(v, isFloat32, conv == 'G' ? 'E' : 'e'));
      return true;
    }
    int prec = directive_.hasPrec ? directive_.prec : 6;
    // The plus is always requested because padNumber expects a sign in front and removes it when
    // unwanted. The longest result, %+#.*e, takes 7 of the 8 bytes with its null.
    char cfmt[8] = "%+";
    std::size_t k = 2;
    if (directive_.sharp) cfmt[k++] = '#';
    cfmt[k++] = '.';
    cfmt[k++] = '*';
    cfmt[k++] = conv;
    cfmt[k] = '\0';
    // The first call only measures, since f with a large value or precision has no small bound.
    // The second writes its null over the string's own terminator.
    int n = std::snprintf(nullptr, 0, cfmt, prec, v);
    std::string num(n, '\0');
    std::snprintf(num.data(), n + 1, cfmt, prec, v);
    padNumber(std::move(num));
    return true;
  }

  void printArg(const Arg& a, char32_t verb);
  void badVerb(const Arg& a, char32_t verb);
};

void Printer::printArg(const Arg& a, char32_t verb) {
  bool ok = true;
  switch (a.kind) {
    case Kind::kString:
      ok = verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X';
      if (ok) fmtString(a.Text(), verb);
      break;
    case Kind::kError:
      if (verb == 'w') verb = 'v';
      ok = verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X';
      if (ok) fmtString(a.Text(), verb);
      break;
    case Kind::kBytes:
      if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        fmtString(a.Text(), verb);
      } else if (verb == 'v' || verb == 'd') {
        out += '[';
        // The directive applies to each element, not to the bracketed list, so a width pads every
        // number.
        for (std::size_t i = 0; i < a.text.size(); ++i) {
          if (i > 0) out += ' ';
          fmtInteger(static_cast<unsigned char>(a.text[i]), 10, false, verb, kLowerHex);
        }
        out += ']';
      } else {
        ok = false;
      }
      break;
    case Kind::kInt:
      ok = fmtIntVerb(a.bits, a.isSigned, verb);
      break;
    case Kind::kChar:
      if (verb == 'v' || verb == 's') {
        pad(std::string(1, static_cast<char>(a.bits)));
      } else {
        ok = fmtIntVerb(a.bits, false, verb);
      }
      break;
    case Kind::kBool:
      ok = verb == 'v' || verb == 't';
      if (ok) pad(a.bits ? "true" : "false");
      break;
    case Kind::kFloat:
      ok = fmtFloat(a.real, a.isFloat32, verb);
      break;
    case Kind::kPointer:
      if (verb == 'v' && a.bits == 0) {
        pad("<nil>");
      } else if (verb == 'v' || verb == 'p') {
        // Flipping '#' makes the 0x prefix the default for pointers and lets "%#p" leave it out.
        directive_.sharp = !directive_.sharp;
        fmtInteger(a.bits, 16, false, verb, kLowerHex);
        directive_.sharp = !directive_.sharp;
      } else {
        ok = false;
      }
      break;
    case Kind::kNil:
      ok = verb == 'v';
      if (ok) pad("<nil>");
      break;
  }
  if (!ok) badVerb(a, verb);
}

void Printer::badVerb(const Arg& a, char32_t verb) {
  out += "%!";
  text::AppendRune(out, verb);
  out += '(';
  if (a.kind == Kind::kNil) {
    out += "<nil>";
  } else {
    out += a.type;
    out += '=';
    // Prints the value plainly, whatever flags came with the wrong verb. Every kind accepts 'v',
    // so the call back into printArg cannot return here.
    directive_ = Directive{};
    printArg(a, 'v');
  }
  out += ')';
}

// Reads a decimal number at format[i]; false and i at the end when it is
// absurdly large.
bool parseNumber(std::string_view format, std::size_t& i, int& num, bool& present) {
  num = 0;
  present = false;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Tested before another digit is added, so num stays at or below 10000009 and cannot overflow
    // an int. Moving i to the end makes Run finish with the NOVERB marker.
    if (num > kMaxNumber) {
      i = format.size();
      present = false;
      return false;
    }
    num = num * 10 + (format[i] - '0');
    present = true;
    ++i;
  }
  return true;
}

void Printer::Run(std::string_view format, const Arg* args, std::size_t count) {
  std::size_t argNum = 0;
  std::size_t i = 0;
  const std::size_t end = format.size();
  while (i < end) {
    std::size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // past '%'

    directive_ = Directive{};
    // Flags come in any order, and '-' beats '0' whichever is first. Zeros are taken here as
    // flags, so in "%08d" the width is 8.
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        directive_.sharp = true;
      } else if (c == '0') {
        directive_.zero = !directive_.minus;
      } else if (c == '+') {
        directive_.plus = true;
      } else if (c == '-') {
        directive_.minus = true;
        directive_.zero = false;
      } else if (c == ' ') {
        directive_.space = true;
      } else {
        break;
      }
    }
    parseNumber(format, i, directive_.width, directive_.hasWidth);
    if (i < end && format[i] == '.') {
      ++i;
      parseNumber(format, i, directive_.prec, directive_.hasPrec);
      // A point without a number means precision zero: "%.f" of 2.7 prints 3.
      if (!directive_.hasPrec) {
        directive_.prec = 0;
        directive_.hasPrec = true;
      }
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is decoded as a whole rune, so a non-ASCII one is shown intact in the error text
    // and scanning resumes after it.
    text::Rune rune = text::DecodeRune(format.substr(i));
    char32_t verb = rune.ch;
    i += rune.size;

    // Takes no argument and ignores any flags or width before it.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argNum >= count) {
      out += "%!";
      text::AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    if (verb == 'v') {
      // As in Go, '#' and '+' select other syntaxes for %v, not a sign.
      directive_.sharp = false;
      directive_.plus = false;
    }
    printArg(args[argNum++], verb);
  }

  // Also reached after a NOVERB ending, so arguments left over there are still listed: "50%" with
  // 1 gives 50%!(NOVERB)%!(EXTRA int=1).
  if (argNum < count) {
    out += "%!(EXTRA ";
    for (std::size_t k = argNum; k < count; ++k) {
      if (k > argNum) out += ", ";
      const Arg& a = args[k];
      if (a.kind == Kind::kNil) {
        out += "<nil>";
        continue;
      }
      out += a.type;
      out += '=';
      directive_ = Directive{};
      printArg(a, 'v');
    }
    out += ')';
  }
}

}  // namespace

std::string Format(std::string_view format, const Arg* args, std::size_t count) {
  Printer p;
  // A guess that saves reallocations; the text may outgrow it.
  p.out.reserve(format.size() + 16 * count);
  p.Run(format, args, count);
  // out is a member, not a local variable, so without the move it would be copied.
  return std::move(p.out);
}

}  // namespace orvex::fmt::detail
