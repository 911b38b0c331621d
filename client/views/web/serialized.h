#pragma once

// A captured transaction as the inspector page reads it, in one place: the
// records, how each is built from the capture, and their JSON (members in
// the order below, map keys sorted by byte, <, > and & escaped). Read
// serialized.cpp from the top: the transaction, its request, its response,
// a body, then the JSON in the same order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/views/web/body.h"
#include "client/views/web/json.h"
#include "lib/json/writer.h"
#include "lib/err/error.h"
#include "proto/txn.h"

namespace orvex::client::views::web {

// A body: its type, its bytes, and whether it parses as the type it
// declares (see body.h and json.h for the checks).
struct SerializedBody {
  std::string RawContentType;
  std::string ContentType;
  std::string Text;  // base64
  std::int64_t Length = 0;
  std::string Error;
  std::int64_t ErrorOffset = -1;
  std::optional<Values> Form;
  // The capture stored only the first Length bytes of a body of FullLength
  // bytes (a response's: a request's cut body fails its dump). Written only
  // for such a body, so that the page can say so.
  bool Cut = false;
  std::int64_t FullLength = 0;
};

// The body of a transaction still waiting for its response: every member
// empty or zero, ErrorOffset included.
SerializedBody EmptyBody();

// The description of body under the given header fields: its bytes, and
// for XML, JSON and form types whether (and where) it fails to parse.
SerializedBody makeBody(const boost::beast::http::fields& header, std::string_view body);

// A tunnel as the page sees it. Protocol names the tunnel's handler; an
// HTTP handler is written as {"Txns":{}} (its one public member, the hub,
// has nothing to show), any other as {}.
struct SerializedTunnel {
  std::string PublicUrl;
  std::string Protocol;
  std::string LocalAddr;
};

struct SerializedConnCtx {
  SerializedTunnel Tunnel;
  std::string ClientAddr;
};

struct SerializedRequest {
  std::string Raw;  // base64 of the outgoing wire form, body included
  std::string MethodPath;
  Values Params;
  Values Header;
  SerializedBody Body;
  bool Binary = false;
};

struct SerializedResponse {
  std::string Raw;  // base64 of the response's wire form
  std::string Status;
  std::optional<Values> Header;  // null until the response is in
  SerializedBody Body = EmptyBody();
  bool Binary = false;
};

struct SerializedTxn {
  std::string Id;
  std::int64_t Duration = 0;  // nanoseconds
  std::int64_t Start = 0;     // seconds since the Unix epoch
  SerializedConnCtx ConnCtx;
  SerializedRequest Req;
  SerializedResponse Resp;
  // The captured record; never written out. Weak: the view's record must
  // not keep the capture's alive.
  std::weak_ptr<proto::HttpTxn> HttpTxn;
};

// The request side: the outgoing dump (which can fail, see DumpRequestOut),
// the method and decoded path, the query, the fields and the body. A body
// the capture stored cut fails the dump: "http: ContentLength=%d with Body
// length %d" for a declared length, "http: body stored cut: %d of %d bytes"
// for a chunked one.
err::Result<SerializedRequest> SerializeRequest(const proto::HttpRequest& req);
// The response side, from its wire form.
SerializedResponse SerializeResponse(const proto::HttpResponse& resp);

// The response in wire form: status line, the fields as received, an empty
// line and the body (in one chunk and the last chunk when it came chunked).
std::string DumpResponse(const proto::HttpResponse& resp);

// Header fields as the JSON forms show them: canonical name to values in
// received order. The framing (Transfer-Encoding) was consumed by the
// parser, and a request's Host is part of its URL, so neither is listed.
Values RequestHeader(const boost::beast::http::fields& fields);
Values ResponseHeader(const boost::beast::http::fields& fields);

void WriteTxn(json::Writer& w, const SerializedTxn& txn);
std::string TxnJson(const SerializedTxn& txn);

// The page's built-in data: the transactions, newest first, and the live
// tunnels.
std::string PayloadJson(const std::vector<const SerializedTxn*>& txns, const std::vector<SerializedTunnel>& tunnels);

}  // namespace orvex::client::views::web
