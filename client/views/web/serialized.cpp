/*
 * Turns parsed requests and responses into flat records and writes those records as JSON.
 * SerializeRequest and SerializeResponse rebuild the wire form first, since the base64 copy and
 * the binary flag both derive from it, then fill in headers and body, and copy the cut marks last.
 * The writers append to one JsonWriter, nesting from PayloadJson through WriteTxn down to tunnels,
 * values and bodies, so the order of their calls is the order of members in the output.
 */
#include "client/views/web/serialized.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include "lib/fmt/fmt.h"
#include "lib/path/path.h"
#include "lib/text/ascii.h"
#include "lib/text/base64.h"
#include "lib/text/utf8.h"

namespace orvex::client::views::web {

namespace http = boost::beast::http;

namespace {

// Names are compared with skip without regard to case and stored under their canonical form, so
// x-a and X-A end up in one list, in field order.
Values headerValues(const http::fields& fields, std::initializer_list<std::string_view> skip) {
  Values out;
  for (const auto& f : fields) {
    std::string_view name = f.name_string();
    bool skipped = false;
    for (std::string_view s : skip) skipped = skipped || text::EqualFold(name, s);
    if (!skipped) out[text::CanonicalHeaderKey(name)].emplace_back(f.value());
  }
  return out;
}

// The decoded path and the raw query of a request target in origin or
// absolute form. A path with a malformed escape keeps its text up to "?".
std::pair<std::string, std::string> pathAndQuery(std::string_view target) {
  // A character such as ^ makes the strict parser fail, and the target is then split by hand:
  // /x%20y^z?q=1 has its ? at index 8, which leaves q=1 as the query.
  if (auto u = boost::urls::parse_uri_reference(target)) {
    return {u->path(), std::string(u->encoded_query())};
  }
  std::size_t q = target.find('?');
  std::string query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  if (std::optional<std::string> path = path::RequestPath(target)) return {std::move(*path), std::move(query)};
  return {std::string(target.substr(0, q)), std::move(query)};
}

// Works for requests and responses alike. Call it after the body is assigned, as that assignment
// would overwrite the marks; an uncut message leaves them at their defaults.
template <typename Message>
void markCut(SerializedBody& b, const Message& m) {
  if (!m.BodyCut) return;
  b.Cut = true;
  b.FullLength = static_cast<std::int64_t>(m.BodyLength);
}

void writeValues(JsonWriter& w, const Values& values) {
  w.BeginObject();
  for (const auto& [name, list] : values) {
    w.Key(name).BeginArray();
    for (const std::string& v : list) w.String(v);
    w.EndArray();
  }
  w.EndObject();
}

void writeBody(JsonWriter& w, const SerializedBody& b) {
  w.BeginObject();
  w.Key("RawContentType").String(b.RawContentType);
  w.Key("ContentType").String(b.ContentType);
  w.Key("Text").String(b.Text);
  w.Key("Length").Int(b.Length);
  w.Key("Error").String(b.Error);
  w.Key("ErrorOffset").Int(b.ErrorOffset);
  w.Key("Form");
  // A missing form is null, while a form without fields is an empty object.
  if (b.Form) {
    writeValues(w, *b.Form);
  } else {
    w.Null();
  }
  // These two members appear just for a cut body, so a reader must take their absence to mean a
  // complete one.
  if (b.Cut) {
    w.Key("Cut").Bool(true);
    w.Key("FullLength").Int(b.FullLength);
  }
  w.EndObject();
}

void writeTunnel(JsonWriter& w, const SerializedTunnel& t) {
  w.BeginObject();
  w.Key("PublicUrl").String(t.PublicUrl);
  w.Key("Protocol");
  // An empty name, as in a default record, gives null rather than {}. The match below is exact, so
  // "https" would get the plain {}.
  if (t.Protocol.empty()) {
    w.Null();
  } else if (t.Protocol == "http") {
    w.BeginObject().Key("Txns").BeginObject().EndObject().EndObject();
  } else {
    w.BeginObject().EndObject();
  }
  w.Key("LocalAddr").String(t.LocalAddr);
  w.EndObject();
}

// The outgoing wire form of a request. For a cut body the framing of the
// head still declares the whole body, and only the stored bytes follow: a
// declared length goes unmet, and a chunked body lacks its last chunk, so
// the bytes never pass for a complete request.
err::Result<std::string> dumpRequest(const proto::HttpRequest& req) {
  if (!req.BodyCut) return proto::DumpRequestOut(req, true);
  // The head alone is dumped first to learn the framing, because the way to append the stored
  // bytes depends on it.
  err::Result<std::string> head = proto::DumpRequestOut(req, false);
  if (head.err) return head.err;
  if (head.value.find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos) {
    head.value += req.BodyBytes();
    return head;
  }
  err::Result<std::string> chunked = proto::DumpRequestOut(req, true);
  if (chunked.err) return chunked.err;
  constexpr std::string_view lastChunk = "0\r\n\r\n";
  // With "hello" stored and dumped as one chunk, 5\r\nhello\r\n0\r\n\r\n loses its last five bytes
  // and ends after hello\r\n.
  if (chunked.value.ends_with(lastChunk)) chunked.value.resize(chunked.value.size() - lastChunk.size());
  return chunked;
}

}  // namespace

Values RequestHeader(const http::fields& fields) { return headerValues(fields, {"Host", "Transfer-Encoding"}); }

Values ResponseHeader(const http::fields& fields) { return headerValues(fields, {"Transfer-Encoding"}); }

err::Result<SerializedRequest> SerializeRequest(const proto::HttpRequest& req) {
  err::Result<std::string> raw = dumpRequest(req);
  if (raw.err) return raw.err;
  SerializedRequest out;
  out.BodyCut = req.BodyCut;
  out.Raw = text::Base64Encode(raw.value);
  // Judged on the whole dump, so a stray byte in a header value marks the request binary even when
  // its body is plain text.
  out.Binary = !text::ValidUtf8(raw.value);
  auto [path, query] = pathAndQuery(req.target());
  out.MethodPath = std::string(req.method_string()) + " " + path;
  // A malformed query pair is left out, as the page shows what parses.
  out.Params = ParseQuery(query).values;
  out.Header = RequestHeader(req);
  out.Body = makeBody(req, req.BodyBytes());
  markCut(out.Body, req);
  return out;
}

std::string DumpResponse(const proto::HttpResponse& resp) {
  std::string reason(resp.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(resp.result()));
  std::string out = fmt::Sprintf("HTTP/%d.%d %03d %s\r\n", resp.version() / 10, resp.version() % 10,
                                 resp.result_int(), reason);
  for (const auto& f : resp) {
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  out += "\r\n";
  const std::string& body = resp.BodyBytes();
  // The parser removed the chunk framing, but Transfer-Encoding is still among the fields written
  // above, so the body has to be framed again. The size is in hex: 26 bytes give 1a.
  if (resp.chunked()) {
    // An empty body must not get a chunk of its own, since a chunk of size 0 ends the body.
    if (!body.empty()) out += fmt::Sprintf("%x\r\n", body.size()) + body + "\r\n";
    out += "0\r\n\r\n";
  } else {
    out += body;
  }
  return out;
}

SerializedResponse SerializeResponse(const proto::HttpResponse& resp) {
  SerializedResponse out;
  std::string raw = DumpResponse(resp);
  out.Raw = text::Base64Encode(raw);
  out.Binary = !text::ValidUtf8(raw);
  // The same fallback as in DumpResponse, so that Status and the status line in Raw agree.
  std::string reason(resp.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(resp.result()));
  out.Status = fmt::Sprintf("%03d %s", resp.result_int(), reason);
  out.Header = ResponseHeader(resp);
  out.Body = makeBody(resp, resp.BodyBytes());
  markCut(out.Body, resp);
  return out;
}

void WriteTxn(JsonWriter& w, const SerializedTxn& t) {
  w.BeginObject();
  w.Key("Id").String(t.Id);
  w.Key("Duration").Int(t.Duration);
  w.Key("Start").Int(t.Start);
  w.Key("ConnCtx").BeginObject();
  w.Key("Tunnel");
  writeTunnel(w, t.ConnCtx.Tunnel);
  w.Key("ClientAddr").String(t.ConnCtx.ClientAddr);
  w.EndObject();

  w.Key("Req").BeginObject();
  w.Key("Raw").String(t.Req.Raw);
  w.Key("MethodPath").String(t.Req.MethodPath);
  w.Key("Params");
  writeValues(w, t.Req.Params);
  w.Key("Header");
  writeValues(w, t.Req.Header);
  w.Key("Body");
  writeBody(w, t.Req.Body);
  w.Key("Binary").Bool(t.Req.Binary);
  w.EndObject();

  w.Key("Resp").BeginObject();
  w.Key("Raw").String(t.Resp.Raw);
  w.Key("Status").String(t.Resp.Status);
  w.Key("Header");
  if (t.Resp.Header) {
    writeValues(w, *t.Resp.Header);
  } else {
    w.Null();
  }
  w.Key("Body");
  writeBody(w, t.Resp.Body);
  w.Key("Binary").Bool(t.Resp.Binary);
  w.EndObject();
  w.EndObject();
}

std::string TxnJson(const SerializedTxn& txn) {
  JsonWriter w;
  WriteTxn(w, txn);
  return w.Take();
}

// Keeps both lists in the order given, so newest first is up to the caller. The pointers must not
// be null and must stay valid until the call returns.
std::string PayloadJson(const std::vector<const SerializedTxn*>& txns, const std::vector<SerializedTunnel>& tunnels) {
  JsonWriter w;
  w.BeginObject();
  w.Key("Txns").BeginArray();
  for (const SerializedTxn* t : txns) WriteTxn(w, *t);
  w.EndArray();
  w.Key("UiState").BeginObject();
  w.Key("Tunnels").BeginArray();
  for (const SerializedTunnel& t : tunnels) writeTunnel(w, t);
  w.EndArray();
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace orvex::client::views::web
