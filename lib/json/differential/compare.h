#pragma once

// Runs lib/json and Boost.JSON on the same text, in the two ways the program
// used Boost.JSON (a whole text at once, and a stream parser fed the text and
// then finished), and describes each outcome in one line so that a test can
// compare them as strings. The reference is given our depth limit (its own
// is 32); where the two part on purpose, DepartsOnSurrogates says so.

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "lib/json/json.h"

namespace orvex::json::differential {

// Whether text holds a \u escape of a surrogate code unit (D800 to DFFF).
// Boost.JSON refuses one that is not part of a pair; we read it as U+FFFD,
// as JSON allows, so on such texts the two are not compared.
inline bool DepartsOnSurrogates(std::string_view text) {
  for (std::size_t i = 0; i + 3 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const char h = text[i + 2], l = text[i + 3];
    if (text[i + 1] == 'u' && (h == 'd' || h == 'D') &&
        ((l >= '8' && l <= '9') || (l >= 'a' && l <= 'f') || (l >= 'A' && l <= 'F')))
      return true;
    ++i;  // the escaped character
  }
  return false;
}

// Hex keeps string content apart from the dump's own punctuation and leaves invalid UTF-8
// printable: the bytes C3 A9 become c3a9.
inline void appendHex(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Unsigned, because a negative char would give a negative table index.
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

// The raw bits tell apart values that compare equal or print alike: 0.0 gives d0 and -0.0 gives
// d9223372036854775808.
inline void describeBits(std::string& out, double d) {
  out += "d" + std::to_string(std::bit_cast<std::uint64_t>(d));
}

// {"a":[1,true]} becomes {61:[i1,T,],}. The kind is part of the text, so an integer 1 and a double
// 1.0 count as different.
inline void describe(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "n"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "T" : "F"; break;
    case boost::json::kind::int64: out += "i" + std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += "u" + std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: describeBits(out, v.get_double()); break;
    case boost::json::kind::string:
      out += "s";
      appendHex(out, v.get_string());
      break;
    case boost::json::kind::array:
      out += "[";
      for (const auto& e : v.get_array()) {
        describe(out, e);
        out += ",";
      }
      out += "]";
      break;
    case boost::json::kind::object:
      out += "{";
      for (const auto& kv : v.get_object()) {
        appendHex(out, kv.key());
        out += ":";
        describe(out, kv.value());
        out += ",";
      }
      out += "}";
      break;
  }
}

// Has to match the overload above tag for tag; a change to one alone makes equal values look
// different.
inline void describe(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: out += "n"; break;
    case Kind::kBool: out += v.GetBool() ? "T" : "F"; break;
    case Kind::kInt64: out += "i" + std::to_string(v.GetInt64()); break;
    case Kind::kUint64: out += "u" + std::to_string(v.GetUint64()); break;
    case Kind::kDouble: describeBits(out, v.GetDouble()); break;
    case Kind::kString:
      out += "s";
      appendHex(out, v.GetString());
      break;
    case Kind::kArray:
      out += "[";
      for (const auto& e : v.GetArray()) {
        describe(out, e);
        out += ",";
      }
      out += "]";
      break;
    case Kind::kObject:
      out += "{";
      for (const auto& m : v.GetObject()) {
        appendHex(out, m.key);
        out += ":";
        describe(out, m.value);
        out += ",";
      }
      out += "}";
      break;
  }
}

// The whole text at once: verdict, message, offset and value.
inline std::string ReferenceWhole(std::string_view text, bool allowInvalidUtf8) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = allowInvalidUtf8;
  options.max_depth = kMaxDepth;
  boost::json::parser parser(boost::json::storage_ptr(), options);
  boost::system::error_code ec;
  std::size_t used = parser.write_some(text.data(), text.size(), ec);
  if (!ec && used < text.size()) return "error extra data at " + std::to_string(used);
  if (ec) return "error " + ec.message() + " at " + std::to_string(used);
  std::string out = "ok ";
  describe(out, parser.release());
  return out;
}

inline std::string OursWhole(std::string_view text, bool allowInvalidUtf8) {
  Value v;
  ParseResult r = Parse(text, v, Options{allowInvalidUtf8});
  // The wording must equal ReferenceWhole's, so Message has to return Boost's own error texts.
  if (r) return "error " + std::string(Message(r.error)) + " at " + std::to_string(r.offset);
  std::string out = "ok ";
  describe(out, v);
  return out;
}

// Fed as a stream and then finished: where the text ran out, only that.
inline std::string ReferenceStream(std::string_view text, bool allowInvalidUtf8) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = allowInvalidUtf8;
  options.max_depth = kMaxDepth;
  boost::json::stream_parser parser(boost::json::storage_ptr(), options);
  boost::system::error_code ec;
  std::size_t used = parser.write_some(text.data(), text.size(), ec);
  if (!ec && used < text.size()) return "trailing data at " + std::to_string(used);
  if (!ec) parser.finish(ec);
  if (ec) {
    if (ec == boost::json::error::incomplete || (used == text.size() && !parser.done()))
      return "ended early";
    return "error " + ec.message() + " at " + std::to_string(used);
  }
  std::string out = "ok ";
  describe(out, parser.release());
  return out;
}

inline std::string OursStream(std::string_view text, bool allowInvalidUtf8) {
  Value v;
  ParseResult r = Parse(text, v, Options{allowInvalidUtf8});
  if (r.error == Errc::kExtraData) return "trailing data at " + std::to_string(r.offset);
  // Tested before the general error branch, since a result with atEnd set can carry another code:
  // "1." is a syntax error at offset 2, the end of the text, and has to read as ended early here.
  if (r.atEnd) return "ended early";
  if (r) return "error " + std::string(Message(r.error)) + " at " + std::to_string(r.offset);
  std::string out = "ok ";
  describe(out, v);
  return out;
}

}  // namespace orvex::json::differential
