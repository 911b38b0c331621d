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
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/fmt/float.h"
#include "lib/text/utf8.h"

namespace orvex::json {

// Children that have children of their own are moved to a list of ours
// and taken apart from there; the rest go with their vector, one level deep.
void Value::destroyTree() {
  std::vector<Value> pending;
  auto take = [&pending](Value& v) {
    for (auto& e : v.array_) {
      if (!e.array_.empty() || !e.object_.empty()) pending.push_back(std::move(e));
    }
    for (auto& m : v.object_) {
      if (!m.value.array_.empty() || !m.value.object_.empty()) pending.push_back(std::move(m.value));
    }
  };
  take(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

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

std::string Explain(Errc e) {
  std::string text(Message(e));
  if (e == Errc::kTooDeep) text += " (more than " + std::to_string(kMaxDepth) + " levels of nesting)";
  return text;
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

// Where decoded string bytes go; nowhere when the reader only checks syntax.
class Sink {
 public:
  explicit Sink(std::string* s) : s_(s) {}
  void Put(char c) {
    if (s_) *s_ += c;
  }
  void Put(const char* p, std::size_t n) {
    if (s_) s_->append(p, n);
  }
  void Rune(unsigned u) {
    if (s_) text::AppendRune(*s_, u);
  }
  void Assign(const char* p, std::size_t n) {
    if (s_) s_->assign(p, n);
  }

 private:
  std::string* s_;
};

// U+FFFD, for a \u escape of a surrogate that has no partner.
constexpr unsigned kReplacement = 0xFFFD;

// Below this many members an object finds a repeated key by looking at each
// earlier one; from it on, through an index, so that reading an object stays
// linear in its size.
constexpr std::size_t kIndexFrom = 16;

// One array or object being read. A reader that builds values fills it in
// place: value is its slot in the parent (or the root), which stays where
// it is while the container is open, as the parent takes nothing else then.
struct Frame {
  bool object = false;
  Value* value = nullptr;
  std::string key;
  std::unordered_map<std::string, std::size_t> index;
};

class Reader {
 public:
  // Without build the reader only checks the syntax: nothing is converted
  // or stored, and a number's size is no fault.
  Reader(std::string_view text, const Options& options, bool build)
      : p_(text.data()), n_(text.size()), options_(options), build_(build) {}

  ParseResult Run(Value& out) {
    std::size_t i = skipSpace(0);
    if (i == n_) {
      fail(Errc::kIncomplete, i);
      return result_;
    }
    if (!document(i, out)) return result_;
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

  // The value at i, nesting kept on a stack of our own rather than the
  // call stack, so depth costs heap and is bounded by kMaxDepth alone.
  bool document(std::size_t& i, Value& out) {
    std::vector<Frame> stack;
    Value scratch;  // where a checking reader's scalars go
    for (;;) {
      // ---- a value starts at i (white space allowed) ----
      i = skipSpace(i);
      if (i == n_) return fail(Errc::kIncomplete, i);
      const char c = p_[i];
      Value* target = !build_ ? &scratch : stack.empty() ? &out : slot(stack.back());
      bool closed = false;  // a container ended at once ("[]", "{}")
      if (c == '[' || c == '{') {
        if (stack.size() == static_cast<std::size_t>(kMaxDepth)) return fail(Errc::kTooDeep, i);
        stack.emplace_back();
        Frame& f = stack.back();
        f.object = c == '{';
        if (build_) {
          f.value = target;
          if (f.object) {
            target->SetObject();
          } else {
            target->SetArray();
          }
        }
        i = skipSpace(i + 1);
        if (i == n_) return fail(Errc::kIncomplete, i);
        if (p_[i] == (f.object ? '}' : ']')) {
          ++i;
          closed = true;
        } else if (f.object) {
          if (p_[i] != '"') return fail(Errc::kSyntax, i);
          if (!memberKey(i, f)) return false;
          continue;
        } else {
          continue;
        }
      } else if (!scalarValue(i, *target)) {
        return false;
      }
      // ---- a value ended just before i: what follows it ----
      for (;;) {
        if (closed) {
          stack.pop_back();
          closed = false;
        }
        if (stack.empty()) return true;
        Frame& f = stack.back();
        i = skipSpace(i);
        if (i == n_) return fail(Errc::kIncomplete, i);
        if (p_[i] == ',') {
          i = skipSpace(i + 1);
          if (i == n_) return fail(Errc::kIncomplete, i);
          if (f.object) {
            if (p_[i] != '"') return fail(Errc::kSyntax, i);
            if (!memberKey(i, f)) return false;
          }
          break;
        }
        if (p_[i] != (f.object ? '}' : ']')) return fail(Errc::kSyntax, i);
        ++i;
        closed = true;
      }
    }
  }

  // A member's key and its colon; i at the key's quote, left at the value.
  bool memberKey(std::size_t& i, Frame& f) {
    f.key.clear();
    if (!string(i, Sink(build_ ? &f.key : nullptr))) return false;
    i = skipSpace(i);
    if (i == n_) return fail(Errc::kIncomplete, i);
    if (p_[i] != ':') return fail(Errc::kSyntax, i);
    i = skipSpace(i + 1);
    if (i == n_) return fail(Errc::kIncomplete, i);
    return true;
  }

  // Where the next value of an open container goes. A repeated key keeps
  // its first place and takes the last value.
  static Value* slot(Frame& f) {
    if (!f.object) return &f.value->GetArray().emplace_back();
    auto& members = f.value->GetObject();
    if (members.size() < kIndexFrom) {
      for (auto& m : members) {
        if (m.key == f.key) return &m.value;
      }
      members.push_back(Member{f.key, Value()});
      if (members.size() == kIndexFrom) {
        for (std::size_t k = 0; k < members.size(); ++k) f.index.emplace(members[k].key, k);
      }
      return &members.back().value;
    }
    auto [it, fresh] = f.index.emplace(f.key, members.size());
    if (!fresh) return &members[it->second].value;
    members.push_back(Member{f.key, Value()});
    return &members.back().value;
  }

  bool scalarValue(std::size_t& i, Value& out) {
    char c = p_[i];
    if (c == '-' || isDigit(c)) return number(i, out);
    switch (c) {
      case 't': return literal(i, "true", out);
      case 'f': return literal(i, "false", out);
      case 'n': return literal(i, "null", out);
      case '"': {
        std::string s;
        if (!string(i, Sink(build_ ? &s : nullptr))) return false;
        if (build_) out.SetString(std::move(s));
        return true;
      }
      default: return fail(Errc::kSyntax, i);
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
    if (!build_) return true;
    if (word[0] == 'n') {
      out.SetNull();
    } else {
      out.SetBool(word[0] == 't');
    }
    return true;
  }

  // ---- strings ----

  // i is at the opening quote; on success, just past the closing one.
  bool string(std::size_t& i, Sink out) {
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
    out.Assign(p_ + start, j - start);
    if (p_[j] == '"') {
      i = j + 1;
      return true;
    }
    if (p_[j] != '\\') return fail(Errc::kSyntax, j);
    return escaped(j, out, i);
  }

  // The rest of a string from its first backslash at j, read in chunks of
  // kEscapeChunk bytes at most (see there).
  bool escaped(std::size_t j, Sink& out, std::size_t& end) {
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
        case '"': out.Put('"'); ++j; break;
        case '\\': out.Put('\\'); ++j; break;
        case '/': out.Put('/'); ++j; break;
        case 'b': out.Put('\b'); ++j; break;
        case 'f': out.Put('\f'); ++j; break;
        case 'n': out.Put('\n'); ++j; break;
        case 'r': out.Put('\r'); ++j; break;
        case 't': out.Put('\t'); ++j; break;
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
            out.Put(p_ + seqStart, static_cast<std::size_t>(len));
            j = edge + need;
            pending = true;
            continue;
          }
          if (!utf8Valid(reinterpret_cast<const unsigned char*>(p_ + j), len))
            return fail(Errc::kSyntax, j);
          out.Put(p_ + j, static_cast<std::size_t>(len));
          j += static_cast<std::size_t>(len);
          pending = true;
          continue;
        }
        if (c == '\\') break;
        if (c < 0x20) return fail(Errc::kSyntax, j);
        out.Put(static_cast<char>(c));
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

  // Four hex digits at q, without judging them: whether they are, and their
  // value.
  bool peekQuad(std::size_t q, unsigned& u) const {
    if (n_ - q < 4) return false;
    u = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int d = hexDigit(byte(q + k));
      if (d < 0) return false;
      u = (u << 4) + static_cast<unsigned>(d);
    }
    return true;
  }

  // After a leading surrogate's escape, with j just past it: a trailing one
  // makes the pair; anything else leaves the first alone, which reads as
  // U+FFFD (valid JSON, as in an unpaired surrogate in UTF-16 text), and what
  // follows is read on its own.
  void surrogate(std::size_t& j, unsigned u1, Sink& out) {
    unsigned u2 = 0;
    if (u1 <= 0xDBFF && n_ - j >= 6 && p_[j] == '\\' && p_[j + 1] == 'u' && peekQuad(j + 2, u2) &&
        u2 >= 0xDC00 && u2 <= 0xDFFF) {
      j += 6;
      out.Rune(((u1 - 0xD800) << 10) + (u2 - 0xDC00) + 0x10000);
      return;
    }
    out.Rune(kReplacement);
  }

  // j at the 'u' with at least 11 bytes in view: room for a surrogate pair.
  bool unicodeAhead(std::size_t& j, Sink& out) {
    unsigned u1 = 0;
    if (!quadAhead(j + 1, j, u1)) return false;
    j += 5;
    if (u1 < 0xD800 || u1 > 0xDFFF) {
      out.Rune(u1);
      return true;
    }
    surrogate(j, u1, out);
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

  // j at the 'u', near the end of the text: one byte at a time.
  bool unicodeStepwise(std::size_t& j, std::size_t clip, Sink& out) {
    ++j;
    unsigned u1 = 0;
    for (int k = 0; k < 4; ++k)
      if (!hexStep(j, clip, u1)) return false;
    if (u1 < 0xD800 || u1 > 0xDFFF) {
      out.Rune(u1);
      return true;
    }
    surrogate(j, u1, out);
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
    if (!build_) return true;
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
      if (num.exp > 214748364 || (num.exp == 214748364 && c > '7')) {
        // Too large to convert; as mere syntax, any number of digits is fine.
        if (build_) return fail(Errc::kExponentOverflow, q);
        while (q < n_ && isDigit(p_[q])) ++q;
        return true;
      }
      ++q;
      num.exp = 10 * num.exp + (c - '0');
    }
    if (!build_) return true;
    if (num.expNegative ? num.bias < INT_MIN + num.exp : num.bias > INT_MAX - num.exp)
      return fail(Errc::kExponentOverflow, q);
    return true;
  }

  const char* p_;
  std::size_t n_;
  Options options_;
  bool build_;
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
  Reader reader(text, options, true);
  out.SetNull();
  return reader.Run(out);
}

ParseResult Check(std::string_view text, Node& root, const Options& options) {
  Reader reader(text, options, false);
  Value unused;
  ParseResult r = reader.Run(unused);
  if (r) return r;
  std::size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  root = Node(text.substr(b, e - b));
  return r;
}

namespace {

// The end of the string whose opening quote is at i, in checked text.
std::size_t skipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// The end of the value at i, in checked text.
std::size_t skipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  const char c = t[i];
  if (c == '"') return skipString(t, i);
  if (c == '[' || c == '{') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char d = t[i];
      if (d == '"') {
        i = skipString(t, i);
        continue;
      }
      if (d == '[' || d == '{') {
        ++depth;
      } else if (d == ']' || d == '}') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
  return i;
}

std::size_t skipSpaceIn(std::string_view t, std::size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

}  // namespace

Members::Members(Node object) : text_(object.IsObject() ? object.Text() : std::string_view()), i_(1) {}

bool Members::Next(NodeMember& out) {
  std::size_t i = skipSpaceIn(text_, i_);
  if (i >= text_.size() || text_[i] == '}') return false;
  if (text_[i] == ',') i = skipSpaceIn(text_, i + 1);
  const std::size_t keyEnd = skipString(text_, i);
  out.rawKey = text_.substr(i, keyEnd - i);
  i = skipSpaceIn(text_, keyEnd);
  i = skipSpaceIn(text_, i + 1);  // the colon
  const std::size_t valueEnd = skipValue(text_, i);
  out.value = Node(text_.substr(i, valueEnd - i));
  i_ = valueEnd;
  return true;
}

Elements::Elements(Node array) : text_(array.IsArray() ? array.Text() : std::string_view()), i_(1) {}

bool Elements::Next(Node& out) {
  std::size_t i = skipSpaceIn(text_, i_);
  if (i >= text_.size() || text_[i] == ']') return false;
  if (text_[i] == ',') i = skipSpaceIn(text_, i + 1);
  const std::size_t end = skipValue(text_, i);
  out = Node(text_.substr(i, end - i));
  i_ = end;
  return true;
}

std::string KeyText(std::string_view rawKey, const Options& options) {
  if (rawKey.size() >= 2 && rawKey.find('\\') == std::string_view::npos)
    return std::string(rawKey.substr(1, rawKey.size() - 2));
  Value v;
  Parse(rawKey, v, options);
  return v.IsString() ? v.GetString() : std::string();
}

std::string_view KeyView(std::string_view rawKey, std::string& scratch, const Options& options) {
  if (rawKey.size() >= 2 && rawKey.find('\\') == std::string_view::npos)
    return rawKey.substr(1, rawKey.size() - 2);
  scratch = KeyText(rawKey, options);
  return scratch;
}

ParseResult Convert(Node node, Value& out, const Options& options) {
  return Parse(node.Text(), out, options);
}

}  // namespace orvex::json
