/*
 * Turns message records into JSON envelopes and back, driven by the fields each record describes
 * to Boost.Describe. Writing goes through appendEnvelope and appendRecord straight into the output
 * string; PackFrame also puts the frame length in front. Reading parses the whole body into a
 * Parsed, finds Type and Payload in it, then decodes the payload into a record picked by the
 * caller or, in Unpack, by the type name. LogText uses the same parse to mask credentials before a
 * body is logged.
 */
#include "msg/pack.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "lib/fmt/float.h"
#include "lib/json/json.h"
#include "lib/text/ascii.h"
#include "lib/text/json.h"
#include "lib/text/utf8.h"
#include "msg/frame.h"

namespace orvex::msg {

namespace {

// ---- writing ----

template <std::unsigned_integral U>
void appendNumber(std::string& out, U v) {
  // The longest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// One overload for each field type the records use. A field of a new type needs one here and a
// matching decodeValue below.
void appendValue(std::string& out, const std::string& v) { text::AppendJsonString(out, v); }
void appendValue(std::string& out, bool v) { out += v ? "true" : "false"; }
void appendValue(std::string& out, std::uint16_t v) { appendNumber(out, v); }
void appendValue(std::string& out, std::uint32_t v) { appendNumber(out, v); }

// The JSON key of a field: its name, except where a record says otherwise.
template <typename T>
std::string_view jsonKey(std::string_view field) {
  // Writing and reading both take their keys from here, so a renamed field stays the same in both
  // directions.
  if constexpr (std::is_same_v<T, UdpPacket>) {
    if (field == "EncodeContent") return "content";
    if (field == "SrcStr") return "src";
    if (field == "DstStr") return "dst";
  }
  return field;
}

// Only the members named in BOOST_DESCRIBE_STRUCT are listed, which is how UdpPacket's Content,
// Src and Dst stay out of the JSON.
template <typename T>
using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;

// Writes every described field in its described order, empty and zero ones too. A record without
// fields becomes {}.
template <typename T>
void appendRecord(std::string& out, const T& m) {
  out += '{';
  bool first = true;
  boost::mp11::mp_for_each<Fields<T>>([&](auto d) {
    if (!first) out += ',';
    first = false;
    text::AppendJsonString(out, jsonKey<T>(d.name));
    out += ':';
    appendValue(out, m.*d.pointer);
  });
  out += '}';
}

// Room for a record's text when nothing needs escaping, so that a large
// UdpPacket is written without the buffer growing on the way.
template <typename T>
std::size_t sizeHint(const T& m) {
  // The fixed envelope text takes 24 of the 32 bytes. The 24 for each field cover quotes, colon,
  // comma and a number of up to 10 digits; string contents are added below.
  std::size_t n = 32 + kTypeName<T>.size();
  boost::mp11::mp_for_each<Fields<T>>([&](auto d) {
    n += std::string_view(d.name).size() + 24;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m.*d.pointer)>, std::string>)
      n += (m.*d.pointer).size();
  });
  return n;
}

// Appends after whatever out already holds, which PackFrame relies on for its length prefix. A
// Ping gives {"Type":"Ping","Payload":{}}, 28 bytes.
template <typename T>
void appendEnvelope(std::string& out, const T& m) {
  out.reserve(out.size() + sizeHint(m));
  out += "{\"Type\":";
  text::AppendJsonString(out, kTypeName<T>);
  out += ",\"Payload\":";
  appendRecord(out, m);
  out += '}';
}

// Generic values, for the masked log text only.
void appendJson(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull: out += "null"; break;
    case json::Kind::kBool: out += v.GetBool() ? "true" : "false"; break;
    case json::Kind::kString: text::AppendJsonString(out, v.GetString()); break;
    case json::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.GetObject()) {
        if (!first) out += ',';
        first = false;
        text::AppendJsonString(out, kv.key);
        out += ':';
        appendJson(out, kv.value);
      }
      out += '}';
      break;
    }
    case json::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& e : v.GetArray()) {
        if (!first) out += ',';
        first = false;
        appendJson(out, e);
      }
      out += ']';
      break;
    }
    case json::Kind::kInt64: out += std::to_string(v.GetInt64()); break;
    case json::Kind::kUint64: out += std::to_string(v.GetUint64()); break;
    case json::Kind::kDouble: out += fmt::FormatShortest(v.GetDouble()); break;
  }
}

// ---- reading ----

std::string describeValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kBool: return "bool";
    case json::Kind::kString: return "string";
    case json::Kind::kObject: return "object";
    case json::Kind::kArray: return "array";
    case json::Kind::kNull: return "null";
    case json::Kind::kInt64: return "number " + std::to_string(v.GetInt64());
    case json::Kind::kUint64: return "number " + std::to_string(v.GetUint64());
    case json::Kind::kDouble: return "number " + fmt::FormatShortest(v.GetDouble());
  }
  return "value";
}

err::Error typeError(const json::Value& v, std::string_view where, std::string_view type) {
  std::string text = "json: cannot unmarshal " + describeValue(v) + " into ";
  text.append(where);
  text += " of type ";
  text.append(type);
  return err::New(err::Kind::kProtocol, std::move(text));
}

// Names a field for error texts by its C++ member name, not its JSON key: a bad "content" is
// reported as UdpPacket.EncodeContent. Where() builds the string only once a mismatch is found.
struct Target {
  std::string_view record;
  std::string_view field;
  std::string Where() const { return std::string(record) + "." + std::string(field); }
};

// The parser lets bytes that are not UTF-8 through; each one becomes U+FFFD
// here, as a lenient JSON reader decodes them, so a peer's stray byte in a
// name costs that character and not the whole message.
void assignLenient(std::string& out, std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    // Plain ASCII is copied a run at a time; only bytes from 0x80 up need the sequence check
    // below.
    std::size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    if (std::size_t n = text::Utf8SeqLen(s, i); n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Skips just the one bad byte, so decoding resumes at the next. "a", 0xFF, "b" becomes "a",
      // U+FFFD, "b", and two stray bytes give two replacements.
      out.append(kReplacement);
      ++i;
    }
  }
}

// null leaves a field as it is, like a missing key.
err::Error decodeValue(const json::Value& v, std::string& out, const Target& t) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return typeError(v, t.Where(), "string");
  assignLenient(out, v.GetString());
  return {};
}

err::Error decodeValue(const json::Value& v, bool& out, const Target& t) {
  if (v.IsNull()) return {};
  if (!v.IsBool()) return typeError(v, t.Where(), "bool");
  out = v.GetBool();
  return {};
}

// Only integer literals in range: -1, 1.5, 1e3 and 65536 (for 16 bits) fail.
template <std::unsigned_integral U>
err::Error decodeUnsigned(const json::Value& v, U& out, const Target& t,
                          std::string_view type) {
  if (v.IsNull()) return {};
  std::uint64_t n = 0;
  // An integer may be held as either kind, so both are accepted. The sign is checked before the
  // cast, which would turn -1 into a huge value.
  if (v.IsUint64()) {
    n = v.GetUint64();
  } else if (v.IsInt64() && v.GetInt64() >= 0) {
    n = static_cast<std::uint64_t>(v.GetInt64());
  } else {
    return typeError(v, t.Where(), type);
  }
  // Compared in 64 bits before narrowing: cast to 16 bits first, 65536 would pass as 0.
  if (n > std::numeric_limits<U>::max()) return typeError(v, t.Where(), type);
  out = static_cast<U>(n);
  return {};
}

err::Error decodeValue(const json::Value& v, std::uint16_t& out, const Target& t) {
  return decodeUnsigned(v, out, t, "uint16");
}
err::Error decodeValue(const json::Value& v, std::uint32_t& out, const Target& t) {
  return decodeUnsigned(v, out, t, "uint32");
}

// Fills what it can and reports the first mismatch, so a caller that looks
// at the record anyway sees every field that was well formed.
template <typename T>
err::Error decodeRecord(const json::Value& v, T& m) {
  // A null payload counts as an empty one: the record keeps the values it had.
  if (v.IsNull()) return {};
  if (!v.IsObject()) return typeError(v, kTypeName<T>, "object");
  err::Error first;
  for (const auto& kv : v.GetObject()) {
    boost::mp11::mp_for_each<Fields<T>>([&](auto d) {
      // Keys match without regard to case and unknown keys are ignored. If two keys match one
      // field, such as "Url" and "url", the later valid value stays.
      if (!text::EqualFold(kv.key, jsonKey<T>(d.name))) return;
      err::Error e = decodeValue(kv.value, m.*d.pointer, Target{kTypeName<T>, d.name});
      if (e && !first) first = std::move(e);
    });
  }
  return first;
}

// A parsed body and its envelope members; payload points into root.
struct Parsed {
  // Use a Parsed where it was filled: the payload pointer of a copy would still refer to the
  // source's root.
  json::Value root;
  std::string type;
  json::Value* payload = nullptr;
};

err::Error parseJson(std::string_view text, Parsed& p) {
  json::Options options;
  options.allowInvalidUtf8 = true;  // decoded as U+FFFD where the strings are read
  json::ParseResult r = json::Parse(text, p.root, options);
  // Tested first, so that trailing data gets its own wording; input that ended too early comes
  // next, then every other parse error with its offset.
  if (r.error == json::Errc::kExtraData)
    return err::New(err::Kind::kProtocol, "invalid JSON at offset " + std::to_string(r.offset) +
                    ": unexpected data after the top-level value");
  if (r.atEnd) return err::New(err::Kind::kProtocol, "unexpected end of JSON input");
  // A ParseResult is true when it holds an error.
  if (r) {
    return err::New(err::Kind::kProtocol, "invalid JSON at offset " + std::to_string(r.offset) + ": " +
                    std::string(json::Message(r.error)));
  }
  return {};
}

err::Error parseEnvelope(std::string_view body, Parsed& p) {
  if (err::Error e = parseJson(body, p)) return e;
  // Null is refused here too, although a null payload is accepted further down.
  if (!p.root.IsObject()) return typeError(p.root, "Envelope", "object");
  err::Error first;
  // Not const, because LogText later changes values through the payload pointer.
  for (auto& kv : p.root.GetObject()) {
    if (text::EqualFold(kv.key, "Type")) {
      // A Type of the wrong kind is remembered while the loop goes on. A null one leaves type
      // empty, which Unpack then rejects as unsupported.
      err::Error e = decodeValue(kv.value, p.type, Target{"Envelope", "Type"});
      if (e && !first) first = std::move(e);
    } else if (text::EqualFold(kv.key, "Payload")) {
      // Only the place is kept, since Type may come after Payload. If several keys match, the last
      // one counts.
      p.payload = &kv.value;
    }
  }
  return first;
}

template <typename T>
err::Error decodePayload(const Parsed& p, T& m) {
  // The payload is raw text until its type is known; absent, it is empty
  // text, and empty text is not JSON.
  if (p.payload == nullptr) return err::New(err::Kind::kProtocol, "unexpected end of JSON input");
  // An explicit null does get this far, and is accepted, where a missing payload has already
  // failed.
  return decodeRecord(*p.payload, m);
}

}  // namespace

template <Record T>
err::Result<std::string> Pack(const T& m) {
  std::string out;
  appendEnvelope(out, m);
  return out;
}

err::Result<std::string> Pack(const Message& m) {
  // Each alternative matches the Record template exactly, so the inner call picks that one and
  // does not convert back to Message and recurse.
  return std::visit([](const auto& r) { return Pack(r); }, m);
}

template <Record T>
err::Result<std::string> PackFrame(const T& m) {
  // Reserves the length bytes up front and fills them in once the body's size is known, so the
  // body is written once and never moved behind a prefix. For a Ping, out ends at 36 bytes and the
  // length is 28.
  std::string out(kLengthSize, '\0');
  appendEnvelope(out, m);
  auto length = EncodeLength(out.size() - kLengthSize);
  std::copy(length.begin(), length.end(), out.begin());
  return out;
}

err::Result<std::string> PackFrame(const Message& m) {
  return std::visit([](const auto& r) { return PackFrame(r); }, m);
}

// The caller's T decides how the payload is read. A bad envelope leaves m untouched, while a field
// mismatch leaves the well-formed fields filled in.
template <Record T>
err::Error UnpackInto(std::string_view body, T& m) {
  Parsed p;
  if (err::Error e = parseEnvelope(body, p)) return e;
  return decodePayload(p, m);
}

err::Error UnpackInto(std::string_view body, Message& m) {
  return std::visit([&](auto& r) { return UnpackInto(body, r); }, m);
}

err::Result<Message> Unpack(std::string_view body) {
  Parsed p;
  if (err::Error e = parseEnvelope(body, p)) return e;
  // The new record starts with default values, which remain for keys the payload lacks.
  std::optional<Message> m = NewMessage(p.type);
  if (!m) return err::New(err::Kind::kProtocol, "Unsupported message type " + p.type);
  err::Result<Message> out(std::move(*m));
  // Decodes in place in the result, so a mismatch returns both the error and the partly filled
  // message.
  out.err = std::visit([&](auto& r) { return decodePayload(p, r); }, out.value);
  return out;
}

std::string LogText(std::string_view body) {
  static constexpr std::array<std::string_view, 4> kSecret = {"User", "Password", "AuthToken",
                                                              "ClientToken"};
  Parsed p;
  if (parseEnvelope(body, p) || p.payload == nullptr || !p.payload->IsObject())
    return std::string(body);
  bool masked = false;
  for (auto& kv : p.payload->GetObject()) {
    for (std::string_view s : kSecret) {
      // Ignores case as decodeRecord does, since "password" would be read as Password too. Empty
      // values stay as they are, so the log still shows that none was sent.
      if (text::EqualFold(kv.key, s) && kv.value.IsString() && !kv.value.GetString().empty()) {
        // The payload lies inside p.root, so the change shows when root is written out below; body
        // itself is not touched.
        kv.value.SetString(std::string(kMasked));
        masked = true;
      }
    }
  }
  // With nothing to hide, the text is logged exactly as it came, not rewritten from the parsed
  // values.
  if (!masked) return std::string(body);
  std::string out;
  appendJson(out, p.root);
  return out;
}

// The template bodies live in this file, so each record is instantiated here for callers elsewhere
// to link with. A new record needs a line in all three groups.
template err::Result<std::string> Pack(const Auth&);
template err::Result<std::string> Pack(const AuthResp&);
template err::Result<std::string> Pack(const ReqTunnel&);
template err::Result<std::string> Pack(const NewTunnel&);
template err::Result<std::string> Pack(const RegProxy&);
template err::Result<std::string> Pack(const ReqProxy&);
template err::Result<std::string> Pack(const StartProxy&);
template err::Result<std::string> Pack(const Ping&);
template err::Result<std::string> Pack(const Pong&);
template err::Result<std::string> Pack(const UdpPacket&);
template err::Result<std::string> Pack(const TunnelAlready&);

template err::Result<std::string> PackFrame(const Auth&);
template err::Result<std::string> PackFrame(const AuthResp&);
template err::Result<std::string> PackFrame(const ReqTunnel&);
template err::Result<std::string> PackFrame(const NewTunnel&);
template err::Result<std::string> PackFrame(const RegProxy&);
template err::Result<std::string> PackFrame(const ReqProxy&);
template err::Result<std::string> PackFrame(const StartProxy&);
template err::Result<std::string> PackFrame(const Ping&);
template err::Result<std::string> PackFrame(const Pong&);
template err::Result<std::string> PackFrame(const UdpPacket&);
template err::Result<std::string> PackFrame(const TunnelAlready&);

// These take the record by non-const reference, as decoding fills the caller's own object.
template err::Error UnpackInto(std::string_view, Auth&);
template err::Error UnpackInto(std::string_view, AuthResp&);
template err::Error UnpackInto(std::string_view, ReqTunnel&);
template err::Error UnpackInto(std::string_view, NewTunnel&);
template err::Error UnpackInto(std::string_view, RegProxy&);
template err::Error UnpackInto(std::string_view, ReqProxy&);
template err::Error UnpackInto(std::string_view, StartProxy&);
template err::Error UnpackInto(std::string_view, Ping&);
template err::Error UnpackInto(std::string_view, Pong&);
template err::Error UnpackInto(std::string_view, UdpPacket&);
template err::Error UnpackInto(std::string_view, TunnelAlready&);

}  // namespace orvex::msg
