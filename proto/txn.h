#pragma once

// One captured HTTP exchange: the record that the capture publishes on the
// handler's transaction hub, twice (after the request and after the
// response), and that the request lists read. All of it lives on the loop,
// so listeners read it without locks; the publication order keeps the
// writers ahead of the readers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "proto/context.h"
#include "proto/dump.h"

namespace orvex::proto {

// The captured request. The message is as the parser read it (see
// DumpRequest): method, target and version as received, every field in
// received order with its name in canonical form, Host and the framing
// fields included. Its body is BodyBytes: the whole body with any chunk
// framing removed when bodies are stored, else empty.
struct HttpRequest : DumpRequest {
  HttpRequest() = default;
  explicit HttpRequest(DumpRequest msg) : DumpRequest(std::move(msg)) {}

  std::string& BodyBytes() { return body(); }
  const std::string& BodyBytes() const { return body(); }

  // The body went on beyond the bound on stored bytes: BodyBytes holds only
  // its start, while the whole of it reached the local service.
  bool BodyCut = false;
  // The whole body's length, also when only its start was stored.
  std::uint64_t BodyLength = 0;
};

using ResponseMessage = boost::beast::http::response<boost::beast::http::string_body>;

// The captured response, kept the same way: status code, reason and
// version as received, the fields in received order (names canonical,
// framing fields included) and BodyBytes as the body.
struct HttpResponse : ResponseMessage {
  HttpResponse() = default;
  explicit HttpResponse(ResponseMessage msg) : ResponseMessage(std::move(msg)) {}

  std::string& BodyBytes() { return body(); }
  const std::string& BodyBytes() const { return body(); }

  // As for the request: BodyBytes holds only the start of the body.
  bool BodyCut = false;
  std::uint64_t BodyLength = 0;
};

struct HttpTxn {
  HttpRequest Req;
  // Empty until the response's head has been parsed.
  std::optional<HttpResponse> Resp;
  // When the request was taken over (after its body, when bodies are stored).
  std::chrono::system_clock::time_point Start;
  // From Start until the response's status line and header were parsed;
  // zero until then.
  std::chrono::nanoseconds Duration{0};
  // The context given to WrapConn; unset only in records made by hand.
  std::optional<ConnectionContext> ConnUserCtx;

  // Start, now. Also starts the clock that StopClock reads.
  void StartClock();
  // Duration, now: measured on the steady clock, because a router often sets
  // its wall clock late (from NTP, after boot), which would make a wall-clock
  // difference meaningless.
  void StopClock();

 private:
  std::chrono::steady_clock::time_point startSteady_;
};

using HttpTxnPtr = std::shared_ptr<HttpTxn>;

// What the transaction hub carries: every listener sees the same record.
// The first publication of a record is acknowledged: the capture fills in
// the response only once every copy of that publication is gone, that is
// once the hub has delivered it and each listener has let go of its copy.
// A listener looking at the record while it holds the publication sees it
// as it was published; it keeps Txn, not the publication, for later.
struct TxnPublication {
  // A publication that nobody waits on (the second, or one made by hand).
  TxnPublication(HttpTxnPtr txn) : Txn(std::move(txn)) {}  // NOLINT(google-explicit-constructor)

  HttpTxnPtr Txn;
  // Shared by the copies of a first publication; empty on others.
  std::shared_ptr<const void> Taken;
};

}  // namespace orvex::proto
