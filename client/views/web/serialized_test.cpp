/*
 * Feeds raw HTTP text through Beast's parser and compares the resulting records, JSON and wire
 * dumps with exact expected strings. The first two tests share the transaction from sample(), one
 * without and one with a response, so the expected request half is written once and just the
 * duration is filled in. The later tests take request forms, response dumps, a binary body and the
 * whole payload in turn. A change in member order, header order or escaping therefore shows up
 * here.
 */
#include "client/views/web/serialized.h"

#include <gtest/gtest.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace orvex::client::views::web {
namespace {

namespace http = boost::beast::http;

// Parses raw bytes as the capture does, body read whole.
template <bool isRequest, typename Out>
Out parse(std::string_view raw) {
  http::parser<isRequest, http::string_body> p;
  // Without eager, put would stop once the header is complete, and the one call below would leave
  // the body unread.
  p.eager(true);
  boost::beast::error_code ec;
  std::size_t used = p.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
  // A response with neither a length nor chunking ends with its connection; put_eof stands for
  // that end.
  if (!p.is_done()) p.put_eof(ec);
  EXPECT_TRUE(p.is_done());
  EXPECT_EQ(used, raw.size());
  return Out(p.release());
}

proto::HttpRequest request(std::string_view raw) { return parse<true, proto::HttpRequest>(raw); }
proto::HttpResponse response(std::string_view raw) { return parse<false, proto::HttpResponse>(raw); }

// Chosen for its edge cases: q occurs twice, once with an escape, x has no "=", and X-Note holds
// characters that the JSON escapes. The declared 9 is the exact size of {"a":[1]}.
constexpr std::string_view kRequest =
    "POST /api/items?q=a%20b&q=2&x HTTP/1.1\r\n"
    "Host: app.local:8080\r\n"
    "User-Agent: curl/8.0\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 9\r\n"
    "X-Note: <b>&</b>\r\n"
    "\r\n"
    R"({"a":[1]})";

// \xe9 and \xff are not valid UTF-8 where they stand, one in a header and one in the body. The
// chunks carry 5 and 3 bytes, which the dump joins into one of 8.
constexpr std::string_view kResponse =
    "HTTP/1.1 201 Created\r\n"
    "Content-Type: text/plain\r\n"
    "X-Name: caf\xe9\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Set-Cookie: a=1\r\n"
    "Set-Cookie: b=2\r\n"
    "\r\n"
    "5\r\nhello\r\n3\r\n \xff!\r\n0\r\n\r\n";

// Leaves Resp and Duration at their defaults, which is the state before an answer. A failed
// serialization is reported but does not stop the test.
SerializedTxn sample() {
  SerializedTxn t;
  t.Id = "0123456789abcdef";
  t.Start = 1700000000;
  t.ConnCtx = {{"http://x.example", "http", "127.0.0.1:8080"}, "203.0.113.7:5555"};
  err::Result<SerializedRequest> req = SerializeRequest(request(kRequest));
  EXPECT_FALSE(req.err) << req.err.Message();
  t.Req = std::move(req.value);
  return t;
}

// The request side, as written before the response is in.
constexpr std::string_view kIdAndContext =
    R"({"Id":"0123456789abcdef","Duration":DURATION,"Start":1700000000,)"
    R"("ConnCtx":{"Tunnel":{"PublicUrl":"http://x.example","Protocol":{"Txns":{}},"LocalAddr":"127.0.0.1:8080"},)"
    R"("ClientAddr":"203.0.113.7:5555"},)";

// Base64 of the dump: "POST /api/items?q=a%20b&q=2&x HTTP/1.1", Host,
// User-Agent, "Content-Length: 9", Content-Type, X-Note, "Accept-Encoding:
// gzip", the empty line and {"a":[1]}.
constexpr std::string_view kReqJson =
    R"("Req":{"Raw":"UE9TVCAvYXBpL2l0ZW1zP3E9YSUyMGImcT0yJnggSFRUUC8xLjENCkhvc3Q6IGFwcC5sb2NhbDo4MDgwDQpVc2VyLUFnZW50)"
    R"(OiBjdXJsLzguMA0KQ29udGVudC1MZW5ndGg6IDkNCkNvbnRlbnQtVHlwZTogYXBwbGljYXRpb24vanNvbg0KWC1Ob3RlOiA8Yj4mPC9iPg0K)"
    R"(QWNjZXB0LUVuY29kaW5nOiBnemlwDQoNCnsiYSI6WzFdfQ==",)"
    R"("MethodPath":"POST /api/items","Params":{"q":["a b","2"],"x":[""]},)"
    R"("Header":{"Content-Length":["9"],"Content-Type":["application/json"],"User-Agent":["curl/8.0"],)"
    R"("X-Note":["\u003cb\u003e\u0026\u003c/b\u003e"]},)"
    R"("Body":{"RawContentType":"application/json","ContentType":"application/json","Text":"eyJhIjpbMV19",)"
    R"("Length":9,"Error":"","ErrorOffset":-1,"Form":null},"Binary":false},)";

std::string withDuration(std::string_view head, std::string_view duration) {
  std::string s(head);
  // The upper-case placeholder cannot be confused with the "Duration" key before it, as find is
  // case-sensitive; 8 is its length.
  s.replace(s.find("DURATION"), 8, duration);
  return s;
}

// ErrorOffset is 0 here because the default body is EmptyBody(), whereas a body built from a
// message without an error has -1.
TEST(SerializedTxn, BeforeTheResponse) {
  SerializedTxn t = sample();
  EXPECT_EQ(TxnJson(t), withDuration(kIdAndContext, "0") + std::string(kReqJson) +
                            R"("Resp":{"Raw":"","Status":"","Header":null,"Body":{"RawContentType":"","ContentType":"",)"
                            R"("Text":"","Length":0,"Error":"","ErrorOffset":0,"Form":null},"Binary":false}})");
}

TEST(SerializedTxn, Completed) {
  SerializedTxn t = sample();
  t.Duration = 1500000;
  t.Resp = SerializeResponse(response(kResponse));
  // Raw: the status line, the fields as received, the empty line and the
  // body in one chunk; not UTF-8, so Binary. The field value's stray byte
  // is U+FFFD in the JSON.
  EXPECT_EQ(TxnJson(t), withDuration(kIdAndContext, "1500000") + std::string(kReqJson) +
                            R"("Resp":{"Raw":"SFRUUC8xLjEgMjAxIENyZWF0ZWQNCkNvbnRlbnQtVHlwZTogdGV4dC9wbGFpbg0KWC1OYW1lOiBjYWbp)"
                            R"(DQpUcmFuc2Zlci1FbmNvZGluZzogY2h1bmtlZA0KU2V0LUNvb2tpZTogYT0xDQpTZXQtQ29va2llOiBiPTINCg0KOA0KaGVsbG8g)"
                            R"(/yENCjANCg0K","Status":"201 Created",)"
                            R"("Header":{"Content-Type":["text/plain"],"Set-Cookie":["a=1","b=2"],"X-Name":["caf\ufffd"]},)"
                            R"("Body":{"RawContentType":"text/plain","ContentType":"text/plain","Text":"aGVsbG8g/yE=",)"
                            R"("Length":8,"Error":"","ErrorOffset":-1,"Form":null},"Binary":true}})");
}

TEST(SerializedTxn, RequestFormsAndFailures) {
  // An absolute target keeps only its decoded path; "+" stays in a path.
  err::Result<SerializedRequest> r =
      SerializeRequest(request("GET http://h:8080/a%20b+c?k=%41 HTTP/1.1\r\nHost: h:8080\r\n\r\n"));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value.MethodPath, "GET /a b+c");
  EXPECT_EQ(r.value.Params, (Values{{"k", {"A"}}}));
  EXPECT_EQ(r.value.Header, Values{});
  EXPECT_FALSE(r.value.Binary);

  // Characters that strict URI grammar refuses are decoded around them. (A
  // malformed escape cannot be written out, so such a request is skipped.)
  struct {
    // Each target holds a character that sends pathAndQuery to its fallback: |, ^, braces or a
    // backslash. The escapes near it must still be decoded.
    const char* target;
    const char* methodPath;
  } lenient[] = {
      {"/a%20b|c", "GET /a b|c"},
      {"/x%20y^z?q=1", "GET /x y^z"},
      {"/v1/{id}/caf%C3%A9", "GET /v1/{id}/caf\xc3\xa9"},
      {"/w\\in%20dows", "GET /w\\in dows"},
  };
  for (const auto& c : lenient) {
    r = SerializeRequest(request(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_FALSE(r.err) << c.target << ": " << r.err.Message();
    EXPECT_EQ(r.value.MethodPath, c.methodPath) << c.target;
  }
  r = SerializeRequest(request("GET /x%20y^z?q=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(r.value.Params, (Values{{"q", {"1"}}}));
  // %zz is no escape, so the dump fails and SerializeRequest returns its error before it looks at
  // the path.
  EXPECT_TRUE(SerializeRequest(request("GET /bad%zz|x HTTP/1.1\r\nHost: h\r\n\r\n")).err);

  // A bad escape in the query, unlike one in the path, does not stop the dump; just its pair is
  // lost. The byte c3 opens a two-byte sequence that 28 cannot continue, so the header alone makes
  // the request binary.
  r = SerializeRequest(request("GET /p?a=%zz&b=1 HTTP/1.1\r\nHost: h\r\nX-Bin: \xc3\x28\r\n\r\n"));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value.Params, (Values{{"b", {"1"}}}));
  EXPECT_TRUE(r.value.Binary);

  // Without a host the request cannot be written out.
  r = SerializeRequest(request("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(r.err);
}

TEST(DumpResponse, WireForm) {
  // A reason sent by the server is kept even when it is not the standard one; the next case sends
  // none and gets the standard phrase.
  EXPECT_EQ(DumpResponse(response("HTTP/1.0 404 Nope\r\nContent-Length: 3\r\nX-A: 1\r\n\r\nabc")),
            "HTTP/1.0 404 Nope\r\nContent-Length: 3\r\nX-A: 1\r\n\r\nabc");
  EXPECT_EQ(DumpResponse(response("HTTP/1.1 204 \r\n\r\n")), "HTTP/1.1 204 No Content\r\n\r\n");
  // An empty chunked body is the last chunk alone, with no chunk before it.
  EXPECT_EQ(DumpResponse(response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  proto::HttpResponse r = response("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(SerializeResponse(r).Status, "500 Internal Server Error");
}

TEST(SerializeResponse, AnImageIsBinary) {
  // The length is given because the data holds a zero byte, at which a plain literal would end.
  const std::string png("\x89PNG\r\n\x1a\n\x00\xff", 10);
  SerializedResponse r =
      SerializeResponse(response("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 10\r\n\r\n" + png));
  EXPECT_TRUE(r.Binary);
  EXPECT_EQ(r.Status, "200 OK");
  // "HTTP/1.1 200 OK", Content-Type, Content-Length, the empty line, the PNG bytes.
  EXPECT_EQ(r.Raw, "SFRUUC8xLjEgMjAwIE9LDQpDb250ZW50LVR5cGU6IGltYWdlL3BuZw0KQ29udGVudC1MZW5ndGg6IDEwDQoNColQTkcNChoKAP8=");
  EXPECT_EQ(r.Body.ContentType, "image/png");
  EXPECT_EQ(r.Body.Text, "iVBORw0KGgoA/w==");
  EXPECT_EQ(r.Body.Length, 10);
  EXPECT_EQ(r.Body.Error, "");
  EXPECT_EQ(r.Body.ErrorOffset, -1);
}

TEST(PayloadJson, TxnsNewestFirstAndTunnels) {
  SerializedTxn a, b;
  a.Id = "a";
  b.Id = "b";
  // The https tunnel has "http" as its Protocol and so gets the Txns member: the handler's name
  // decides, not the scheme of the URL.
  std::string json = PayloadJson({&b, &a}, {{"tcp://1.tcp.example:20001", "tcp", "127.0.0.1:22"},
                                            {"https://x.example", "http", "127.0.0.1:8080"}});
  // rfind with position 0 matches at the very start or not at all, so this tests for a prefix.
  EXPECT_EQ(json.rfind(R"({"Txns":[{"Id":"b",)", 0), 0u) << json;
  EXPECT_NE(json.find(R"(},{"Id":"a",)"), std::string::npos);
  EXPECT_NE(json.find(R"(}}],"UiState":)"), std::string::npos) << json;
  std::string tail = R"("UiState":{"Tunnels":[{"PublicUrl":"tcp://1.tcp.example:20001","Protocol":{},"LocalAddr":"127.0.0.1:22"},)"
                     R"({"PublicUrl":"https://x.example","Protocol":{"Txns":{}},"LocalAddr":"127.0.0.1:8080"}]}})";
  EXPECT_EQ(json.substr(json.size() - tail.size()), tail);

  // Empty lists are written as [] rather than null.
  EXPECT_EQ(PayloadJson({}, {}), R"({"Txns":[],"UiState":{"Tunnels":[]}})");
}

}  // namespace
}  // namespace orvex::client::views::web
