#pragma once

// The JSON forms of captured transactions that the inspector page reads:
// members in the order below, map keys sorted by byte, <, > and & escaped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/views/web/body.h"
#include "client/views/web/json.h"
#include "lib/err/error.h"
#include "proto/txn.h"

namespace orvex::client::views::web {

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
  // The capture kept only the start of the body, so Raw holds the head and
  // those bytes but not the whole request; never written out.
  bool BodyCut = false;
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
// the method and decoded path, the query, the fields and the body. A cut
// body is dumped as far as it was kept: the head, then the stored bytes
// (in chunks, with no last chunk, when the request came chunked).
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

void WriteTxn(JsonWriter& w, const SerializedTxn& txn);
std::string TxnJson(const SerializedTxn& txn);

// The page's built-in data: the transactions, newest first, and the live
// tunnels.
std::string PayloadJson(const std::vector<const SerializedTxn*>& txns, const std::vector<SerializedTunnel>& tunnels);

}  // namespace orvex::client::views::web
