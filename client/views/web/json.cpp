#include "client/views/web/json.h"

#include <vector>


namespace orvex::client::views::web {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// A byte as the messages show it: 'x', '\'', '\n', '\x01'.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    default: break;
  }
  // Any byte outside printable ASCII is shown in hex, each byte of a multi-byte character by
  // itself: 0xC3 gives '\xc3'. The unsigned parameter keeps c >> 4 within 0 to 15.
  if (c >= 0x20 && c < 0x7f) return std::string{'\'', static_cast<char>(c), '\''};
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\''};
}

// JSON allows just these four. std::isspace would also take vertical tab and form feed, and
// depends on the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class checker {
 public:
  explicit checker(std::string_view t) : t_(t) {}

  std::optional<JsonSyntaxError> Run() {
    // The two states for a first item exist because a closing bracket may follow an opening one
    // but not a comma: [] passes, [1,] does not.
    enum { kValue, kFirstValueOrEnd, kFirstKeyOrEnd, kKey, kColon, kAfterValue } st = kValue;
    for (;;) {
      while (i_ < t_.size() && isSpace(t_[i_])) ++i_;
      switch (st) {
        case kFirstValueOrEnd:
          if (at(']')) {
            ++i_;
            stack_.pop_back();
            st = kAfterValue;
            continue;
          }
          [[fallthrough]];
        case kValue: {
          // The end has to be caught before t_[i_] is read on the next line.
          if (i_ >= t_.size()) return eof();
          const char c = t_[i_];
          if (c == '{' || c == '[') {
            stack_.push_back(c);
            ++i_;
            st = c == '{' ? kFirstKeyOrEnd : kFirstValueOrEnd;
            continue;
          }
          std::optional<JsonSyntaxError> e;
          if (c == '"') {
            e = str();
          } else if (c == '-' || isDigit(c)) {
            e = number();
          } else if (c == 't') {
            e = literal("true");
          } else if (c == 'f') {
            e = literal("false");
          } else if (c == 'n') {
            e = literal("null");
          } else {
            return fail("looking for beginning of value");
          }
          if (e) return e;
          st = kAfterValue;
          continue;
        }
        case kFirstKeyOrEnd:
          if (at('}')) {
            ++i_;
            stack_.pop_back();
            st = kAfterValue;
            continue;
          }
          [[fallthrough]];
        case kKey:
          if (!at('"')) return fail("looking for beginning of object key string");
          if (auto e = str()) return e;
          st = kColon;
          continue;
        case kColon:
          if (!at(':')) return fail("after object key");
          ++i_;
          st = kValue;
          continue;
        case kAfterValue:
          if (stack_.empty()) {
            if (i_ >= t_.size()) return std::nullopt;
            return fail("after top-level value");
          }
          // Read before the pop below. After a comma an object needs a key and an array a value,
          // and only the bracket that matches the innermost open one may close, so [1} fails.
          const bool object = stack_.back() == '{';
          if (at(',')) {
            ++i_;
            st = object ? kKey : kValue;
          } else if (at(object ? '}' : ']')) {
            ++i_;
            stack_.pop_back();
          } else {
            return fail(object ? "after object key:value pair" : "after array element");
          }
          continue;
      }
    }
  }

 private:
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }

  JsonSyntaxError eof() const {
    return {"unexpected end of JSON input", static_cast<std::int64_t>(t_.size())};
  }

  JsonSyntaxError fail(std::string_view where) const {
    // An early end gets the same message whatever was expected, so callers need not test for it
    // first.
    if (i_ >= t_.size()) return eof();
    return {"invalid character " + quoteChar(static_cast<unsigned char>(t_[i_])) + " " + std::string(where),
            static_cast<std::int64_t>(i_)};
  }

  // A string literal; i_ is on its opening quote.
  std::optional<JsonSyntaxError> str() {
    ++i_;
    for (;;) {
      if (i_ >= t_.size()) return eof();
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      // Raw control characters are not allowed in a JSON string. Bytes from 0x80 up are not
      // checked, so malformed UTF-8 passes.
      if (c < 0x20) return fail("in string literal");
      ++i_;
      if (c != '\\') continue;
      if (i_ >= t_.size()) return eof();
      const char e = t_[i_];
      if (e == 'u') {
        ++i_;
        // Four hex digits are required, but their value is not looked at, so half of a surrogate
        // pair passes.
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ >= t_.size()) return eof();
          if (!isHex(t_[i_])) return fail("in \\u hexadecimal character escape");
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        ++i_;
      } else {
        return fail("in string escape code");
      }
    }
  }

  std::optional<JsonSyntaxError> digits(std::string_view where) {
    if (i_ >= t_.size()) return eof();
    if (!isDigit(t_[i_])) return fail(where);
    while (i_ < t_.size() && isDigit(t_[i_])) ++i_;
    return std::nullopt;
  }

  std::optional<JsonSyntaxError> number() {
    if (at('-')) ++i_;
    // Nothing may follow a leading zero in the integer part. For 01 the number ends after the 0,
    // and Run then reports the 1 at offset 1 as coming after the top-level value.
    if (at('0')) {
      ++i_;
    } else if (auto e = digits("in numeric literal")) {
      return e;
    }
    if (at('.')) {
      ++i_;
      if (auto e = digits("after decimal point in numeric literal")) return e;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (auto e = digits("in exponent of numeric literal")) return e;
    }
    return std::nullopt;
  }

  std::optional<JsonSyntaxError> literal(std::string_view word) {
    // Both counters move together, so on a mismatch i_ is on the wrong byte: "nul x" fails at
    // offset 3, where an 'l' was expected.
    for (std::size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ >= t_.size()) return eof();
      if (t_[i_] != word[k]) {
        return fail("in literal " + std::string(word) + " (expecting " +
                    quoteChar(static_cast<unsigned char>(word[k])) + ")");
      }
    }
    return std::nullopt;
  }

  // Only a view, so the text must outlive the checker.
  std::string_view t_;
  std::size_t i_ = 0;
  // The open brackets, innermost last, one byte each. Empty means the top level.
  std::vector<char> stack_;
};

}  // namespace

std::optional<JsonSyntaxError> CheckJson(std::string_view text) { return checker(text).Run(); }

}  // namespace orvex::client::views::web
