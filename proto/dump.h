#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "lib/err/error.h"

namespace orvex::proto {

// A captured request as the dump reads it: the parsed request, unchanged
// apart from the names of its fields.
//  - method, target and version as received; the target may be origin form
//    ("/a?b=1"), absolute form ("http://h:8080/a?b=1", whose authority then
//    stands for the host) or "*";
//  - every field as received, in received order, names in canonical form
//    ("Content-Type", "X-Forwarded-For"), Host, Connection, Content-Length
//    and Transfer-Encoding included: the dump derives the host, the close
//    request and the body framing from them;
//  - body: the whole body with any chunk framing removed.
using DumpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The User-Agent written for a request that carried no such field.
inline constexpr std::string_view kDefaultUserAgent = "velmor-http-client/1.1";

// The request as our HTTP client writes it on a fresh connection: request
// line (always HTTP/1.1, path form), Host, User-Agent, "Connection: close"
// when the request asked to close, the body framing, the other fields sorted
// by name, "Accept-Encoding: gzip" when the request names neither an encoding
// nor a range, an empty line and, with `body`, the body (chunked or as
// declared). Without `body` the head is the same and the body is left out.
// The request is not changed, so dumping twice gives the same bytes.
err::Result<std::string> DumpRequestOut(const DumpRequest& req, bool body = true);

}  // namespace orvex::proto
