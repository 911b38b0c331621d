#include "lib/json/json.h"

#include <array>
#include <climits>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "lib/fmt/float.h"
#include "lib/text/utf8.h"

namespace orvex::json {

void Value::clear() {
  string_.clear();
  array_.clear();
  object_.clear();
  scalar_.u = 0;
}

void Value::SetNull() {
  clear();
  kind_ = Kind::kNull;
}
void Value::SetBool(bool v) {
  clear();
  kind_ = Kind::kBool;
  scalar_.b = v;
}
void Value::SetInt64(std::int64_t v) {
  clear();
  kind_ = Kind::kInt64;
  scalar_.i = v;
}
void Value::SetUint64(std::uint64_t v) {
  clear();
  kind_ = Kind::kUint64;
  scalar_.u = v;
}
void Value::SetDouble(double v) {
  clear();
  kind_ = Kind::kDouble;
  scalar_.d = v;
}
void Value::SetString(std::string v) {
  clear();
  kind_ = Kind::kString;
  string_ = std::move(v);
}
std::vector<Value>& Value::SetArray() {
  clear();
  kind_ = Kind::kArray;
  return array_;
}
std::vector<Member>& Value::SetObject() {
  clear();
  kind_ = Kind::kObject;
  return object_;
}

std::string_view Message(Errc e) {
  switch (e) {
    case Errc::kNone: return "no error";
    case Errc::kSyntax: return "syntax error";
    case Errc::kExtraData: return "extra data";
    case Errc::kIncomplete: return "incomplete JSON";
    case Errc::kExponentOverflow: return "exponent overflow";
    case Errc::kTooDeep: return "too deep";
    case Errc::kIllegalLeadingSurrogate: return "illegal leading surrogate";
    case Errc::kIllegalTrailingSurrogate: return "illegal trailing surrogate";
    case Errc::kExpectedHexDigit: return "expected hex digit";
  }
  return "unknown error";
}

namespace {

// The previous reader decoded escaped strings through a scratch buffer of
// this size and looked no further ahead than its end; where that decides a
// verdict's offset (a \u escape or a UTF-8 sequence across the edge) we
// follow it. It was smaller on routers than on PCs.
#if defined(__i386__) || defined(__x86_64__)
constexpr std::size_t kEscapeChunk = 4096;
#else
constexpr std::size_t kEscapeChunk = 256;
#endif

// The previous reader took this shorter route through a number when at least
// this many bytes followed the sign; the route changes which fraction digits
// count, so the value read can depend on it.
constexpr std::size_t kNumberLookahead = 33;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c &= ~0x20;
  if (c >= 'A' && c <= 'F') return 10 + c - 'A';
  return -1;
}

// The length of the UTF-8 sequence a lead byte starts (0 for a byte that
// cannot start one) and whether the n bytes at p form a well-formed one:
// no overlong forms, no surrogates, nothing above U+10FFFF.
int utf8Length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  if (c < 0xF5) return 4;
  return 0;
}

bool utf8Valid(const unsigned char* p, int n) {
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  switch (n) {
    case 2: return cont(p[1]);
    case 3: {
      unsigned char lo = 0x80, hi = 0xBF;
      if (p[0] == 0xE0) lo = 0xA0;
      if (p[0] == 0xED) hi = 0x9F;
      return p[1] >= lo && p[1] <= hi && cont(p[2]);
    }
    case 4: {
      unsigned char lo = 0x80, hi = 0xBF;
      if (p[0] == 0xF0) lo = 0x90;
      if (p[0] == 0xF4) hi = 0x8F;
      return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]);
    }
    default: return false;
  }
}

// 10^e for e in [-308, 308] as the nearest double, inf above, 0 below.
double pow10(int e) {
  static const std::array<double, 617> table = [] {
    std::array<double, 617> t{};
    char buf[8];
    for (int i = -308; i <= 308; ++i) {
      std::snprintf(buf, sizeof buf, "1e%d", i);
      t[static_cast<std::size_t>(i + 308)] = std::strtod(buf, nullptr);
    }
    return t;
  }();
  if (e > 308) return std::numeric_limits<double>::infinity();
  if (e < -308) return 0.0;
  return table[static_cast<std::size_t>(e + 308)];
}

// Not correctly rounded in every case: this is the old reader's arithmetic,
// kept so that the same text still gives the same double.
double decimalToDouble(std::uint64_t mant, int e, bool negative) {
  double x = static_cast<double>(mant);
  if (negative) x = -x;
  if (e < -305) {
    x *= 1e-305;
    e += 305;
  }
  if (e >= -22 && e < 0) return x / pow10(-e);
  return x * pow10(e);
}

class Reader {
 public:
  Reader(std::string_view text, const Options& options)
      : p_(text.data()), n_(text.size()), options_(options) {}

  ParseResult Run(Value& out) {
    std::size_t i = skipSpace(0);
    if (i == n_ || !value(i, out)) {
      if (i == n_) fail(Errc::kIncomplete, i);
      return result_;
    }
    i = skipSpace(i);
    if (i != n_) return ParseResult{Errc::kExtraData, i, false};
    return {};
  }

 private:
  bool fail(Errc e, std::size_t at) {
    result_ = ParseResult{e, at, at >= n_};
    return false;
  }

  std::size_t skipSpace(std::size_t i) const {
    while (i < n_ && isSpace(p_[i])) ++i;
    return i;
  }

  unsigned char byte(std::size_t i) const { return static_cast<unsigned char>(p_[i]); }

  bool value(std::size_t& i, Value& out) {
    for (;;) {
      if (i == n_) return fail(Errc::kIncomplete, i);
      char c = p_[i];
      if (c == '-' || isDigit(c)) return number(i, out);
      switch (c) {
        case 't': return literal(i, "true", out);
        case 'f': return literal(i, "false", out);
        case 'n': return literal(i, "null", out);
        case '"': {
          std::string s;
          if (!string(i, s)) return false;
          out.SetString(std::move(s));
          return true;
        }
        case '[': return array(i, out);
        case '{': return object(i, out);
        case ' ':
        case '\t':
        case '\n':
        case '\r': i = skipSpace(i); continue;
        default: return fail(Errc::kSyntax, i);
      }
    }
  }

  // With the whole word in view a mismatch is reported at its first letter;
  // near the end of the text, at the first letter that differs.
  bool literal(std::size_t& i, std::string_view word, Value& out) {
    if (n_ - i >= word.size()) {
      if (std::memcmp(p_ + i, word.data(), word.size()) != 0) return fail(Errc::kSyntax, i);
    } else {
      for (std::size_t k = 1; k < word.size(); ++k) {
        if (i + k == n_) return fail(Errc::kIncomplete, i + k);
        if (p_[i + k] != word[k]) return fail(Errc::kSyntax, i + k);
      }
    }
    i += word.size();
    if (word[0] == 'n') {
      out.SetNull();
    } else {
      out.SetBool(word[0] == 't');
    }
    return true;
  }

  bool array(std::size_t& i, Value& out) {
    if (depth_ == 0) return fail(Errc::kTooDeep, i);
    --depth_;
    auto& items = out.SetArray();
    i = skipSpace(i + 1);
    if (i == n_) return fail(Errc::kIncomplete, i);
    if (p_[i] != ']') {
      for (;;) {
        items.emplace_back();
        if (!value(i, items.back())) return false;
        i = skipSpace(i);
        if (i == n_) return fail(Errc::kIncomplete, i);
        if (p_[i] == ',') {
          i = skipSpace(i + 1);
          if (i == n_) return fail(Errc::kIncomplete, i);
          continue;
        }
        if (p_[i] != ']') return fail(Errc::kSyntax, i);
        break;
      }
    }
    ++depth_;
    ++i;
    return true;
  }

  bool object(std::size_t& i, Value& out) {
    if (depth_ == 0) return fail(Errc::kTooDeep, i);
    --depth_;
    auto& members = out.SetObject();
    i = skipSpace(i + 1);
    if (i == n_) return fail(Errc::kIncomplete, i);
    if (p_[i] != '}') {
      if (p_[i] != '"') return fail(Errc::kSyntax, i);
      for (;;) {
        std::string key;
        if (!string(i, key)) return false;
        i = skipSpace(i);
        if (i == n_) return fail(Errc::kIncomplete, i);
        if (p_[i] != ':') return fail(Errc::kSyntax, i);
        i = skipSpace(i + 1);
        if (i == n_) return fail(Errc::kIncomplete, i);
        Value v;
        if (!value(i, v)) return false;
        add(members, std::move(key), std::move(v));
        i = skipSpace(i);
        if (i == n_) return fail(Errc::kIncomplete, i);
        if (p_[i] == ',') {
          i = skipSpace(i + 1);
          if (i == n_) return fail(Errc::kIncomplete, i);
          if (p_[i] != '"') return fail(Errc::kSyntax, i);
          continue;
        }
        if (p_[i] != '}') return fail(Errc::kSyntax, i);
        break;
      }
    }
    ++depth_;
    ++i;
    return true;
  }

  static void add(std::vector<Member>& members, std::string key, Value v) {
    for (auto& m : members) {
      if (m.key == key) {
        m.value = std::move(v);
        return;
      }
    }
    members.push_back(Member{std::move(key), std::move(v)});
  }

  // ---- strings ----

  // i is at the opening quote; on success, just past the closing one.
  bool string(std::size_t& i, std::string& out) {
    std::size_t j = i + 1;
    std::size_t start = j;
    for (;;) {
      if (j == n_) return fail(Errc::kIncomplete, j);
      unsigned char c = byte(j);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80 || options_.allowInvalidUtf8) {
        ++j;
        continue;
      }
      int len = utf8Length(c);
      if (len != 0 && n_ - j < static_cast<std::size_t>(len)) return fail(Errc::kIncomplete, n_);
      if (len == 0 || !utf8Valid(reinterpret_cast<const unsigned char*>(p_ + j), len))
        return fail(Errc::kSyntax, j);
      j += static_cast<std::size_t>(len);
    }
    out.assign(p_ + start, j - start);
    if (p_[j] == '"') {
      i = j + 1;
      return true;
    }
    if (p_[j] != '\\') return fail(Errc::kSyntax, j);
    return escaped(j, out, i);
  }

  // The rest of a string from its first backslash at j, read in chunks of
  // kEscapeChunk bytes at most (see there).
  bool escaped(std::size_t j, std::string& out, std::size_t& end) {
    std::size_t clip = std::min(n_, j + kEscapeChunk);
    auto reclip = [&](std::size_t room) { clip = std::min(n_, j + room); };
    bool pending = false;  // bytes decoded since the chunk began
    // j is at a backslash.
    for (;;) {
      // ---- one escape; j at the backslash ----
      ++j;
      if (j >= clip) {
        if (pending) pending = false;
        reclip(kEscapeChunk);
        if (j >= clip) return fail(Errc::kIncomplete, j);
      }
      switch (p_[j]) {
        case '"': out += '"'; ++j; break;
        case '\\': out += '\\'; ++j; break;
        case '/': out += '/'; ++j; break;
        case 'b': out += '\b'; ++j; break;
        case 'f': out += '\f'; ++j; break;
        case 'n': out += '\n'; ++j; break;
        case 'r': out += '\r'; ++j; break;
        case 't': out += '\t'; ++j; break;
        case 'u':
          if (clip - j > 10) {
            if (!unicodeAhead(j, out)) return false;
          } else {
            if (pending) {
              pending = false;
              reclip(kEscapeChunk);
            }
            if (!unicodeStepwise(j, clip, out)) return false;
          }
          break;
        default: return fail(Errc::kSyntax, j);
      }
      pending = true;
      // ---- plain bytes up to the next backslash or the closing quote ----
      for (;;) {
        if (j >= clip) {
          pending = false;
          reclip(kEscapeChunk);
          if (j >= clip) return fail(Errc::kIncomplete, j);
        }
        unsigned char c = byte(j);
        if (c == '"') {
          end = j + 1;
          return true;
        }
        if ((c & 0x80) && !options_.allowInvalidUtf8) {
          int len = utf8Length(c);
          if (len == 0) return fail(Errc::kSyntax, j);
          std::size_t seqStart = j;
          if (clip - j < static_cast<std::size_t>(len)) {
            // The sequence runs past the chunk: its bytes beyond are read
            // from the next chunk, and a fault is placed where that begins.
            std::size_t edge = clip;
            j = edge;
            reclip(kEscapeChunk - static_cast<std::size_t>(len));
            std::size_t need = static_cast<std::size_t>(len) - (edge - seqStart);
            if (clip - j < need) return fail(Errc::kIncomplete, clip);
            if (!utf8Valid(reinterpret_cast<const unsigned char*>(p_ + seqStart), len))
              return fail(Errc::kSyntax, edge);
            out.append(p_ + seqStart, static_cast<std::size_t>(len));
            j = edge + need;
            pending = true;
            continue;
          }
          if (!utf8Valid(reinterpret_cast<const unsigned char*>(p_ + j), len))
            return fail(Errc::kSyntax, j);
          out.append(p_ + j, static_cast<std::size_t>(len));
          j += static_cast<std::size_t>(len);
          pending = true;
          continue;
        }
        if (c == '\\') break;
        if (c < 0x20) return fail(Errc::kSyntax, j);
        out += static_cast<char>(c);
        ++j;
        pending = true;
      }
    }
  }

  // Four hex digits at q, all in view. On a bad one the fault's offset is
  // base plus the number of good digits among the first three, wherever the
  // bad one is: the old reader's arithmetic, kept for its offsets.
  bool quadAhead(std::size_t q, std::size_t base, unsigned& u) {
    int d[4];
    for (int k = 0; k < 4; ++k) d[k] = hexDigit(byte(q + static_cast<std::size_t>(k)));
    if (d[0] < 0 || d[1] < 0 || d[2] < 0 || d[3] < 0) {
      std::size_t at = base;
      for (int k = 0; k < 3; ++k)
        if (d[k] != -1) ++at;
      return fail(Errc::kExpectedHexDigit, at);
    }
    u = static_cast<unsigned>((d[0] << 12) + (d[1] << 8) + (d[2] << 4) + d[3]);
    return true;
  }

  // j at the 'u' with at least 11 bytes in view: room for a surrogate pair.
  bool unicodeAhead(std::size_t& j, std::string& out) {
    unsigned u1 = 0;
    if (!quadAhead(j + 1, j, u1)) return false;
    if (u1 < 0xD800 || u1 > 0xDFFF) {
      j += 5;
      text::AppendRune(out, u1);
      return true;
    }
    if (u1 > 0xDBFF) return fail(Errc::kIllegalLeadingSurrogate, j);
    j += 5;
    if (p_[j] != '\\') return fail(Errc::kSyntax, j);
    ++j;
    if (p_[j] != 'u') return fail(Errc::kSyntax, j);
    ++j;
    unsigned u2 = 0;
    if (!quadAhead(j, j, u2)) return false;
    if (u2 < 0xDC00 || u2 > 0xDFFF) return fail(Errc::kIllegalTrailingSurrogate, j);
    j += 4;
    text::AppendRune(out, ((u1 - 0xD800) << 10) + (u2 - 0xDC00) + 0x10000);
    return true;
  }

  bool hexStep(std::size_t& j, std::size_t clip, unsigned& u) {
    if (j >= clip) return fail(Errc::kIncomplete, j);
    int d = hexDigit(byte(j));
    if (d < 0) return fail(Errc::kExpectedHexDigit, j);
    u = (u << 4) + static_cast<unsigned>(d);
    ++j;
    return true;
  }

  // j at the 'u', near the end of the text or of a chunk: one byte at a time.
  bool unicodeStepwise(std::size_t& j, std::size_t clip, std::string& out) {
    ++j;
    unsigned u1 = 0;
    for (int k = 0; k < 4; ++k)
      if (!hexStep(j, clip, u1)) return false;
    if (u1 < 0xD800 || u1 > 0xDFFF) {
      text::AppendRune(out, u1);
      return true;
    }
    if (u1 > 0xDBFF) return fail(Errc::kIllegalTrailingSurrogate, j);
    if (j >= clip) return fail(Errc::kIncomplete, j);
    if (p_[j] != '\\') return fail(Errc::kSyntax, j);
    ++j;
    if (j >= clip) return fail(Errc::kIncomplete, j);
    if (p_[j] != 'u') return fail(Errc::kSyntax, j);
    ++j;
    unsigned u2 = 0;
    for (int k = 0; k < 4; ++k)
      if (!hexStep(j, clip, u2)) return false;
    if (u2 < 0xDC00 || u2 > 0xDFFF) return fail(Errc::kExpectedHexDigit, j);
    text::AppendRune(out, ((u1 - 0xD800) << 10) + (u2 - 0xDC00) + 0x10000);
    return true;
  }

  // ---- numbers ----

  struct Number {
    std::uint64_t mant = 0;
    int bias = 0;  // digits dropped (+) or taken after the point (-)
    int exp = 0;
    bool expNegative = false;
    bool negative = false;
  };

  enum class Step { kIntDigits, kPoint, kFracFirst, kFracDigits, kExponent, kInt, kDouble };

  bool number(std::size_t& i, Value& out) {
    Number num;
    std::size_t q = i;
    num.negative = p_[q] == '-';
    if (num.negative) ++q;
    Step step = Step::kIntDigits;
    if (n_ - q >= kNumberLookahead) {
      if (!shortRoute(q, num, step)) return false;
    } else {
      // The first digit.
      if (q == n_) return fail(Errc::kIncomplete, q);
      char c = p_[q];
      if (c == '0') {
        ++q;
        step = Step::kPoint;
      } else if (c >= '1' && c <= '9') {
        num.mant = static_cast<std::uint64_t>(c - '0');
        ++q;
      } else {
        return fail(Errc::kSyntax, q);
      }
    }
    if (!longRoute(q, num, step)) return false;
    i = q;
    if (step == Step::kInt) {
      if (num.negative) {
        out.SetInt64(static_cast<std::int64_t>(~num.mant + 1));
      } else if (num.mant <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.SetInt64(static_cast<std::int64_t>(num.mant));
      } else {
        out.SetUint64(num.mant);
      }
    } else {
      out.SetDouble(decimalToDouble(num.mant, num.bias + (num.expNegative ? -num.exp : num.exp),
                                    num.negative));
    }
    return true;
  }

  static int countDigits(const char* p) {
    int k = 0;
    while (k < 16 && isDigit(p[k])) ++k;
    return k;
  }

  static std::uint64_t digitsValue(std::uint64_t r, const char* p, int k) {
    for (int x = 0; x < k; ++x) r = 10 * r + static_cast<std::uint64_t>(p[x] - '0');
    return r;
  }

  // With plenty of text in view: up to 16 digits at a time. Sets where the
  // long route takes over (kInt or kDouble when the number is complete).
  bool shortRoute(std::size_t& q, Number& num, Step& step) {
    int n1 = 0;
    if (p_[q] != '0') {
      n1 = countDigits(p_ + q);
      if (n1 == 0) return fail(Errc::kSyntax, q);  // "-" and no digit
      num.mant = digitsValue(0, p_ + q, n1);
      q += static_cast<std::size_t>(n1);
      if (n1 == 16) {
        step = Step::kIntDigits;
        return true;
      }
    } else {
      num.mant = 0;
      ++q;
    }
    char c = p_[q];
    if (c != '.') {
      step = (c | 32) == 'e' ? Step::kExponent : Step::kInt;
      if (step == Step::kExponent) ++q;
      return true;
    }
    ++q;
    int n2 = countDigits(p_ + q);
    if (n2 == 0) return fail(Errc::kSyntax, q);
    if (n1 + n2 >= 19) {
      step = Step::kFracFirst;
      return true;
    }
    num.mant = digitsValue(num.mant, p_ + q, n2);
    num.bias -= n2;
    q += static_cast<std::size_t>(n2);
    c = p_[q];
    if ((c | 32) == 'e') {
      ++q;
      step = Step::kExponent;
    } else {
      step = isDigit(c) ? Step::kFracDigits : Step::kDouble;
    }
    return true;
  }

  // One digit at a time from `step` on; leaves step at kInt or kDouble.
  bool longRoute(std::size_t& q, Number& num, Step& step) {
    const std::uint64_t cap = num.negative ? 922337203685477580u : 1844674407370955161u;
    const char capLast = num.negative ? '8' : '5';
    for (;;) {
      switch (step) {
        case Step::kInt:
        case Step::kDouble: return true;
        case Step::kIntDigits:
          for (;;) {
            if (q == n_) {
              step = Step::kInt;
              break;
            }
            char c = p_[q];
            if (!isDigit(c)) {
              step = Step::kPoint;
              break;
            }
            ++q;
            if (num.mant > cap || (num.mant == cap && c > capLast)) {
              // Too many digits for an integer: the rest only scale it.
              ++num.bias;
              if (!droppedIntDigits(q, num, step)) return false;
              break;
            }
            num.mant = 10 * num.mant + static_cast<std::uint64_t>(c - '0');
          }
          break;
        case Step::kPoint: {
          if (q == n_) {
            step = Step::kInt;
            break;
          }
          char c = p_[q];
          if (c == '.') {
            ++q;
            step = Step::kFracFirst;
          } else if ((c | 32) == 'e') {
            ++q;
            step = Step::kExponent;
          } else {
            step = Step::kInt;
          }
          break;
        }
        case Step::kFracFirst:
          if (q == n_) return fail(Errc::kSyntax, q);
          if (!isDigit(p_[q])) return fail(Errc::kSyntax, q);
          step = Step::kFracDigits;
          break;
        case Step::kFracDigits:
          for (;;) {
            if (q == n_) {
              step = Step::kDouble;
              break;
            }
            char c = p_[q];
            if (isDigit(c)) {
              ++q;
              if (num.mant <= 9007199254740991u) {  // 2^53 - 1
                --num.bias;
                num.mant = 10 * num.mant + static_cast<std::uint64_t>(c - '0');
                continue;
              }
              if (!droppedFracDigits(q, step)) return false;
              break;
            }
            if ((c | 32) == 'e') {
              ++q;
              step = Step::kExponent;
            } else {
              step = Step::kDouble;
            }
            break;
          }
          break;
        case Step::kExponent:
          if (!exponent(q, num)) return false;
          step = Step::kDouble;
          break;
      }
    }
  }

  // Integer digits beyond 64 bits, then maybe a fraction whose digits no
  // longer count.
  bool droppedIntDigits(std::size_t& q, Number& num, Step& step) {
    for (;;) {
      if (q == n_) {
        step = Step::kDouble;
        return true;
      }
      char c = p_[q];
      if (isDigit(c)) {
        ++q;
        ++num.bias;
      } else if (c == '.') {
        ++q;
        if (q == n_) return fail(Errc::kIncomplete, q);
        if (!isDigit(p_[q])) return fail(Errc::kSyntax, q);
        ++q;
        return droppedFracDigits(q, step);
      } else if ((c | 32) == 'e') {
        ++q;
        step = Step::kExponent;
        return true;
      } else {
        step = Step::kDouble;
        return true;
      }
    }
  }

  bool droppedFracDigits(std::size_t& q, Step& step) {
    for (;;) {
      if (q == n_) {
        step = Step::kDouble;
        return true;
      }
      char c = p_[q];
      if (isDigit(c)) {
        ++q;
      } else if ((c | 32) == 'e') {
        ++q;
        step = Step::kExponent;
        return true;
      } else {
        step = Step::kDouble;
        return true;
      }
    }
  }

  // q just past the 'e'.
  bool exponent(std::size_t& q, Number& num) {
    if (q == n_) return fail(Errc::kIncomplete, q);
    if (p_[q] == '+') {
      ++q;
    } else if (p_[q] == '-') {
      ++q;
      num.expNegative = true;
    }
    if (q == n_) return fail(Errc::kSyntax, q);
    if (!isDigit(p_[q])) return fail(Errc::kSyntax, q);
    num.exp = p_[q] - '0';
    ++q;
    while (q < n_ && isDigit(p_[q])) {
      char c = p_[q];
      if (num.exp > 214748364 || (num.exp == 214748364 && c > '7'))
        return fail(Errc::kExponentOverflow, q);
      ++q;
      num.exp = 10 * num.exp + (c - '0');
    }
    if (num.expNegative ? num.bias < INT_MIN + num.exp : num.bias > INT_MAX - num.exp)
      return fail(Errc::kExponentOverflow, q);
    return true;
  }

  const char* p_;
  std::size_t n_;
  Options options_;
  int depth_ = kMaxDepth;
  ParseResult result_;
};

}  // namespace

std::string NumberText(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt64: return std::to_string(v.GetInt64());
    case Kind::kUint64: return std::to_string(v.GetUint64());
    case Kind::kDouble: break;
    default: return {};
  }
  double d = v.GetDouble();
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  fmt::Decimal dec = fmt::ShortestDecimal(d);
  std::string out = dec.negative ? "-" : "";
  out += dec.digits[0];
  if (dec.digits.size() > 1) {
    out += '.';
    out.append(dec.digits, 1);
  }
  out += 'E';
  out += std::to_string(dec.exp);
  return out;
}

ParseResult Parse(std::string_view text, Value& out, const Options& options) {
  Reader reader(text, options);
  out.SetNull();
  return reader.Run(out);
}

}  // namespace orvex::json
