#include "lib/json/writer.h"

#include <array>
#include <charconv>

#include "lib/text/utf8.h"

namespace orvex::json {

namespace {

// Printable ASCII that a JSON string holds as it is.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

template <typename N>
void appendNumber(std::string& out, N v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendString(std::string& out, std::string_view s, LineSeparators seps) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Runs that need no escaping (all of a base64 text) go in at once.
    std::size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      text::Rune r = text::DecodeRune(s.substr(i));
      if (!r.valid) {
        out += "\\ufffd";
      } else if (seps == LineSeparators::kEscape && (r.ch == 0x2028 || r.ch == 0x2029)) {
        out += r.ch == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, r.size));
      }
      i += r.size;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The rest that is not plain: control bytes, DEL excepted, and < > &.
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void Writer::beforeValue() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  needComma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  needComma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  if (needComma_) out_ += ',';
  AppendString(out_, name, seps_);
  out_ += ':';
  needComma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s, seps_);
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  beforeValue();
  appendNumber(out_, v);
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  beforeValue();
  appendNumber(out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

}  // namespace orvex::json
