#include "msg/pack.h"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "lib/fmt/float.h"
#include "lib/json/json.h"
#include "lib/json/writer.h"
#include "lib/text/ascii.h"
#include "lib/text/utf8.h"
#include "msg/frame.h"

namespace orvex::msg {

namespace {

// ---- writing ----

void writeValue(json::Writer& w, const std::string& v) { w.String(v); }
void writeValue(json::Writer& w, bool v) { w.Bool(v); }
void writeValue(json::Writer& w, std::uint16_t v) { w.Uint(v); }
void writeValue(json::Writer& w, std::uint32_t v) { w.Uint(v); }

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

// Fields in declaration order.
template <typename T>
void writeRecord(json::Writer& w, const T& m) {
  w.BeginObject();
  boost::mp11::mp_for_each<Fields<T>>([&](auto d) {
    w.Key(jsonKey<T>(d.name));
    writeValue(w, m.*d.pointer);
  });
  w.EndObject();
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

// The envelope after what out holds already.
template <typename T>
std::string writeEnvelope(std::string out, const T& m) {
  json::Writer w(std::move(out), json::LineSeparators::kKeep);
  w.Reserve(sizeHint(m));
  w.BeginObject();
  w.Key("Type").String(kTypeName<T>);
  w.Key("Payload");
  writeRecord(w, m);
  w.EndObject();
  return w.Take();
}

// ---- reading ----

// Strings let bytes that are not UTF-8 through; each one becomes U+FFFD
// where a string is read (assignLenient), as a lenient JSON reader decodes
// them, so a peer's stray byte in a name costs that character and not the
// whole message.
const json::Options kReadOptions{.allowInvalidUtf8 = true};

// A value as the type errors name it; a number too large to convert by its
// text.
std::string describeValue(json::Node n) {
  if (n.IsBool()) return "bool";
  if (n.IsString()) return "string";
  if (n.IsObject()) return "object";
  if (n.IsArray()) return "array";
  if (n.IsNull()) return "null";
  json::Value v;
  if (json::Convert(n, v, kReadOptions)) return "number " + std::string(n.Text());
  switch (v.kind()) {
    case json::Kind::kInt64: return "number " + std::to_string(v.GetInt64());
    case json::Kind::kUint64: return "number " + std::to_string(v.GetUint64());
    default: return "number " + fmt::FormatShortest(v.GetDouble());
  }
}

err::Error typeError(json::Node v, std::string_view where, std::string_view type) {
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
err::Error decodeValue(json::Node n, std::string& out, const Target& t) {
  if (n.IsNull()) return {};
  if (!n.IsString()) return typeError(n, t.Where(), "string");
  json::Value v;
  json::Convert(n, v, kReadOptions);
  assignLenient(out, v.GetString());
  return {};
}

err::Error decodeValue(json::Node n, bool& out, const Target& t) {
  if (n.IsNull()) return {};
  if (!n.IsBool()) return typeError(n, t.Where(), "bool");
  out = n.Text().front() == 't';
  return {};
}

// Only integer literals in range: -1, 1.5, 1e3 and 65536 (for 16 bits) fail.
template <std::unsigned_integral U>
err::Error decodeUnsigned(json::Node n, U& out, const Target& t, std::string_view type) {
  if (n.IsNull()) return {};
  if (!n.IsNumber()) return typeError(n, t.Where(), type);
  json::Value v;
  if (json::Convert(n, v, kReadOptions)) return typeError(n, t.Where(), type);
  std::uint64_t x = 0;
  if (v.IsUint64()) {
    x = v.GetUint64();
  } else if (v.IsInt64() && v.GetInt64() >= 0) {
    x = static_cast<std::uint64_t>(v.GetInt64());
  } else {
    return typeError(n, t.Where(), type);
  }
  if (x > std::numeric_limits<U>::max()) return typeError(n, t.Where(), type);
  out = static_cast<U>(x);
  return {};
}

err::Error decodeValue(json::Node n, std::uint16_t& out, const Target& t) {
  return decodeUnsigned(n, out, t, "uint16");
}
err::Error decodeValue(json::Node n, std::uint32_t& out, const Target& t) {
  return decodeUnsigned(n, out, t, "uint32");
}

// For each of `count` keys matched without regard to case, the value of its
// last occurrence in the object (the last one wins), in document order.
// Members no key matches are passed over by their syntax alone.
struct Chosen {
  std::size_t key;
  json::Node value;
  std::string_view rawKey;
};

template <typename Match>
std::vector<Chosen> chooseMembers(json::Node object, std::size_t count, Match match) {
  std::vector<Chosen> found;
  std::vector<std::size_t> last(count, SIZE_MAX);
  json::Members members(object);
  json::NodeMember m;
  std::string scratch;
  while (members.Next(m)) {
    const std::string_view key = json::KeyView(m.rawKey, scratch, kReadOptions);
    for (std::size_t k = 0; k < count; ++k) {
      if (!match(key, k)) continue;
      last[k] = found.size();
      found.push_back(Chosen{k, m.value, m.rawKey});
      break;
    }
  }
  std::vector<Chosen> out;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (last[found[i].key] == i) out.push_back(found[i]);
  }
  return out;
}

template <typename T>
constexpr std::size_t kFieldCount = boost::mp11::mp_size<Fields<T>>::value;

// Fills what it can and reports the first mismatch, so a caller that looks
// at the record anyway sees every field that was well formed.
template <typename T>
err::Error decodeRecord(json::Node n, T& m) {
  if (n.IsNull()) return {};
  if (!n.IsObject()) return typeError(n, kTypeName<T>, "object");
  std::array<std::string_view, kFieldCount<T>> keys{};
  std::size_t k = 0;
  boost::mp11::mp_for_each<Fields<T>>([&](auto d) { keys[k++] = jsonKey<T>(d.name); });
  err::Error first;
  for (const Chosen& c : chooseMembers(n, keys.size(), [&](std::string_view key, std::size_t i) {
         return text::EqualFold(key, keys[i]);
       })) {
    std::size_t i = 0;
    boost::mp11::mp_for_each<Fields<T>>([&](auto d) {
      if (i++ != c.key) return;
      err::Error e = decodeValue(c.value, m.*d.pointer, Target{kTypeName<T>, d.name});
      if (e && !first) first = std::move(e);
    });
  }
  return first;
}

// A checked body and its envelope members; both point into the body.
struct Parsed {
  json::Node root;
  std::string type;
  json::Node payload;
};

err::Error checkJson(std::string_view text, json::Node& root) {
  json::ParseResult r = json::Check(text, root, kReadOptions);
  if (r.error == json::Errc::kExtraData)
    return err::New(err::Kind::kProtocol, "invalid JSON at offset " + std::to_string(r.offset) +
                    ": unexpected data after the top-level value");
  if (r.atEnd) return err::New(err::Kind::kProtocol, "unexpected end of JSON input");
  if (r) {
    return err::New(err::Kind::kProtocol, "invalid JSON at offset " + std::to_string(r.offset) + ": " +
                    json::Explain(r.error));
  }
  return {};
}

err::Error parseEnvelope(std::string_view body, Parsed& p) {
  if (err::Error e = checkJson(body, p.root)) return e;
  if (!p.root.IsObject()) return typeError(p.root, "Envelope", "object");
  static constexpr std::array<std::string_view, 2> kKeys = {"Type", "Payload"};
  err::Error first;
  for (const Chosen& c : chooseMembers(p.root, kKeys.size(), [](std::string_view key, std::size_t i) {
         return text::EqualFold(key, kKeys[i]);
       })) {
    if (c.key == 0) {
      err::Error e = decodeValue(c.value, p.type, Target{"Envelope", "Type"});
      if (e && !first) first = std::move(e);
    } else {
      p.payload = c.value;
    }
  }
  return first;
}

template <typename T>
err::Error decodePayload(const Parsed& p, T& m) {
  // The payload is raw text until its type is known; absent, it is empty
  // text, and empty text is not JSON.
  if (!p.payload.Present()) return err::New(err::Kind::kProtocol, "unexpected end of JSON input");
  return decodeRecord(p.payload, m);
}

}  // namespace

template <Record T>
err::Result<std::string> Pack(const T& m) {
  return writeEnvelope(std::string(), m);
}

err::Result<std::string> Pack(const Message& m) {
  // Each alternative matches the Record template exactly, so the inner call picks that one and
  // does not convert back to Message and recurse.
  return std::visit([](const auto& r) { return Pack(r); }, m);
}

template <Record T>
err::Result<std::string> PackFrame(const T& m) {
  std::string out = writeEnvelope(std::string(kLengthSize, '\0'), m);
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
  if (parseEnvelope(body, p) || !p.payload.IsObject()) return std::string(body);
  // Each secret's value is replaced where it stands, in every occurrence
  // of its key; every other byte stays.
  std::vector<std::string_view> secrets;
  json::Members members(p.payload);
  json::NodeMember m;
  std::string scratch;
  while (members.Next(m)) {
    if (!m.value.IsString() || m.value.Text() == "\"\"") continue;
    const std::string_view key = json::KeyView(m.rawKey, scratch, kReadOptions);
    for (std::string_view s : kSecret) {
      if (text::EqualFold(key, s)) {
        secrets.push_back(m.value.Text());
        break;
      }
    }
  }
  if (secrets.empty()) return std::string(body);
  std::string out;
  const char* at = body.data();
  for (std::string_view s : secrets) {
    out.append(at, s.data());
    json::AppendString(out, kMasked);
    at = s.data() + s.size();
  }
  out.append(at, body.data() + body.size());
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
