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

err::Result<std::string> dumpRequest(const proto::HttpRequest& req);
std::pair<std::string, std::string> pathAndQuery(std::string_view target);
Values headerValues(const http::fields& fields, std::initializer_list<std::string_view> skip);
std::string reasonOf(const proto::HttpResponse& resp);
template <typename Message>
void markCut(SerializedBody& b, const Message& m);
std::string_view trimSpace(std::string_view s);

}  // namespace

// ---- the request side ----

err::Result<SerializedRequest> SerializeRequest(const proto::HttpRequest& req) {
  err::Result<std::string> raw = dumpRequest(req);
  if (raw.err) return raw.err;
  SerializedRequest out;
  out.Raw = text::Base64Encode(raw.value);
  out.Binary = !text::ValidUtf8(raw.value);
  auto [path, query] = pathAndQuery(req.target());
  out.MethodPath = std::string(req.method_string()) + " " + path;
  // A malformed query pair is left out, as the page shows what parses.
  out.Params = ParseQuery(query).values;
  out.Header = RequestHeader(req);
  out.Body = makeBody(req, req.BodyBytes());
  return out;
}

Values RequestHeader(const http::fields& fields) { return headerValues(fields, {"Host", "Transfer-Encoding"}); }

namespace {

// The outgoing wire form of a request. A body the capture stored cut is
// not the body the request carried, so it has no such form: as for any
// body shorter than its declared length, the writer's error; for a chunked
// one, which declares none, the same fault said as the reader would. The
// transaction is then left out (logged as a dump failure), rather than
// shown or replayed as a request it was not.
err::Result<std::string> dumpRequest(const proto::HttpRequest& req) {
  err::Result<std::string> dumped = proto::DumpRequestOut(req, true);
  if (dumped.err || !req.BodyCut) return dumped;
  return fmt::Errorf("http: body stored cut: %d of %d bytes", req.BodyBytes().size(), req.BodyLength);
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

}  // namespace

// ---- the response side ----

SerializedResponse SerializeResponse(const proto::HttpResponse& resp) {
  SerializedResponse out;
  std::string raw = DumpResponse(resp);
  out.Raw = text::Base64Encode(raw);
  out.Binary = !text::ValidUtf8(raw);
  out.Status = fmt::Sprintf("%03d %s", resp.result_int(), reasonOf(resp));
  out.Header = ResponseHeader(resp);
  out.Body = makeBody(resp, resp.BodyBytes());
  markCut(out.Body, resp);
  return out;
}

std::string DumpResponse(const proto::HttpResponse& resp) {
  std::string out = fmt::Sprintf("HTTP/%d.%d %03d %s\r\n", resp.version() / 10, resp.version() % 10,
                                 resp.result_int(), reasonOf(resp));
  for (const auto& f : resp) {
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  out += "\r\n";
  const std::string& body = resp.BodyBytes();
  if (resp.chunked()) {
    if (!body.empty()) out += fmt::Sprintf("%x\r\n", body.size()) + body + "\r\n";
    out += "0\r\n\r\n";
  } else {
    out += body;
  }
  return out;
}

Values ResponseHeader(const http::fields& fields) { return headerValues(fields, {"Transfer-Encoding"}); }

namespace {

std::string reasonOf(const proto::HttpResponse& resp) {
  std::string reason(resp.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(resp.result()));
  return reason;
}

}  // namespace

// ---- a body ----

SerializedBody makeBody(const http::fields& header, std::string_view body) {
  SerializedBody b;
  b.Length = static_cast<std::int64_t>(body.size());
  b.Text = text::Base64Encode(body);
  if (auto it = header.find(http::field::content_type); it != header.end()) {
    b.RawContentType = std::string(it->value());
  }
  if (b.RawContentType.empty()) return b;
  std::string_view type = b.RawContentType;
  b.ContentType = std::string(trimSpace(type.substr(0, type.find(';'))));

  if (b.ContentType == "application/xml" || b.ContentType == "text/xml") {
    if (std::optional<XmlError> e = CheckXml(body)) {
      b.Error = e->message;
      if (e->line > 0) b.ErrorOffset = LineOffset(body, e->line);
    }
  } else if (b.ContentType == "application/json") {
    if (std::optional<JsonSyntaxError> e = CheckJson(body)) {
      b.Error = e->message;
      b.ErrorOffset = e->offset;
    }
  } else if (b.ContentType == "application/x-www-form-urlencoded") {
    ParsedQuery q = ParseQuery(body);
    b.Form = std::move(q.values);
    if (q.err) b.Error = q.err.Message();
  }
  return b;
}

SerializedBody EmptyBody() {
  SerializedBody b;
  b.ErrorOffset = 0;
  return b;
}

namespace {

// Works for requests and responses alike. Call it after the body is assigned, as that assignment
// would overwrite the marks; an uncut message leaves them at their defaults.
template <typename Message>
void markCut(SerializedBody& b, const Message& m) {
  if (!m.BodyCut) return;
  b.Cut = true;
  b.FullLength = static_cast<std::int64_t>(m.BodyLength);
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

// ---- the JSON, in the same order ----

namespace {

void writeTunnel(json::Writer& w, const SerializedTunnel& t);
void writeRequest(json::Writer& w, const SerializedRequest& r);
void writeResponse(json::Writer& w, const SerializedResponse& r);
void writeBody(json::Writer& w, const SerializedBody& b);
void writeValues(json::Writer& w, const Values& values);

}  // namespace

std::string PayloadJson(const std::vector<const SerializedTxn*>& txns, const std::vector<SerializedTunnel>& tunnels) {
  json::Writer w = PageWriter();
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

std::string TxnJson(const SerializedTxn& txn) {
  json::Writer w = PageWriter();
  WriteTxn(w, txn);
  return w.Take();
}

void WriteTxn(json::Writer& w, const SerializedTxn& t) {
  w.BeginObject();
  w.Key("Id").String(t.Id);
  w.Key("Duration").Int(t.Duration);
  w.Key("Start").Int(t.Start);
  w.Key("ConnCtx").BeginObject();
  w.Key("Tunnel");
  writeTunnel(w, t.ConnCtx.Tunnel);
  w.Key("ClientAddr").String(t.ConnCtx.ClientAddr);
  w.EndObject();
  w.Key("Req");
  writeRequest(w, t.Req);
  w.Key("Resp");
  writeResponse(w, t.Resp);
  w.EndObject();
}

namespace {

void writeTunnel(json::Writer& w, const SerializedTunnel& t) {
  w.BeginObject();
  w.Key("PublicUrl").String(t.PublicUrl);
  w.Key("Protocol");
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

void writeRequest(json::Writer& w, const SerializedRequest& r) {
  w.BeginObject();
  w.Key("Raw").String(r.Raw);
  w.Key("MethodPath").String(r.MethodPath);
  w.Key("Params");
  writeValues(w, r.Params);
  w.Key("Header");
  writeValues(w, r.Header);
  w.Key("Body");
  writeBody(w, r.Body);
  w.Key("Binary").Bool(r.Binary);
  w.EndObject();
}

void writeResponse(json::Writer& w, const SerializedResponse& r) {
  w.BeginObject();
  w.Key("Raw").String(r.Raw);
  w.Key("Status").String(r.Status);
  w.Key("Header");
  if (r.Header) {
    writeValues(w, *r.Header);
  } else {
    w.Null();
  }
  w.Key("Body");
  writeBody(w, r.Body);
  w.Key("Binary").Bool(r.Binary);
  w.EndObject();
}

void writeBody(json::Writer& w, const SerializedBody& b) {
  w.BeginObject();
  w.Key("RawContentType").String(b.RawContentType);
  w.Key("ContentType").String(b.ContentType);
  w.Key("Text").String(b.Text);
  w.Key("Length").Int(b.Length);
  w.Key("Error").String(b.Error);
  w.Key("ErrorOffset").Int(b.ErrorOffset);
  w.Key("Form");
  if (b.Form) {
    writeValues(w, *b.Form);
  } else {
    w.Null();
  }
  if (b.Cut) {
    w.Key("Cut").Bool(true);
    w.Key("FullLength").Int(b.FullLength);
  }
  w.EndObject();
}

// Names in byte order (the map's), each with its values in received order.
void writeValues(json::Writer& w, const Values& values) {
  w.BeginObject();
  for (const auto& [name, list] : values) {
    w.Key(name).BeginArray();
    for (const std::string& v : list) w.String(v);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

}  // namespace orvex::client::views::web
