/*
 * Checks DumpRequestOut byte for byte against expected requests. Most inputs are raw text that
 * goes through the Beast parser into a DumpRequest, is dumped twice and compared with a table row.
 * Separate tests cover the chunk boundary, the dump without a body, refused requests and a body
 * that carries no framing. Requests that a parser would not produce are assembled field by field.
 */
#include "proto/dump.h"

#include <gtest/gtest.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace orvex::proto {

namespace {

namespace http = boost::beast::http;

// Parses raw request bytes the way the capture does (field names are written
// canonically in the inputs, as the capture stores them).
DumpRequest parse(std::string_view raw) {
  http::request_parser<http::string_body> p;
  // Without eager mode the parser stops after the header, and the body would be left unread.
  p.eager(true);
  boost::beast::error_code ec;
  // The whole message goes in with one call, so each input must be complete, including the last
  // chunk of a chunked body.
  std::size_t used = p.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  // These checks are EXPECT and not ASSERT because ASSERT returns without a value, which a
  // function with a result cannot do.
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(p.is_done());
  // Bytes left over would mean that the input's framing does not match its body, for instance a
  // Content-Length that is too small.
  EXPECT_EQ(used, raw.size());
  return p.release();
}

// The views point into string literals, which last for the whole run. The name becomes part of the
// test name, so it must be unique and use only letters, digits or underscores.
struct golden {
  const char* name;
  std::string_view in;
  std::string_view want;
};

// Expected dumps are written by hand from the writer's rules: request line
// in path form with HTTP/1.1, Host, User-Agent, Connection: close, framing,
// the other fields sorted by name, Accept-Encoding, empty line, body.
const golden kGolden[] = {
    {"GetNoBodyDefaultAgentAddsGzip",
     "GET /index.html?x=1&y=%20 HTTP/1.1\r\n"
     "X-Forwarded-For: 10.0.0.1\r\n"
     "Host: example.com\r\n"
     "Cache-Control: no-cache\r\n"
     "Accept: */*\r\n"
     "\r\n",
     "GET /index.html?x=1&y=%20 HTTP/1.1\r\n"
     "Host: example.com\r\n"
     "User-Agent: velmor-http-client/1.1\r\n"
     "Accept: */*\r\n"
     "Cache-Control: no-cache\r\n"
     "X-Forwarded-For: 10.0.0.1\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"PostWithLength",
     "POST /form HTTP/1.1\r\n"
     "Host: example.com\r\n"
     "Content-Type: text/plain\r\n"
     "User-Agent: curl/8.0\r\n"
     "Content-Length: 5\r\n"
     "Accept-Encoding: br\r\n"
     "\r\n"
     "hello",
     "POST /form HTTP/1.1\r\n"
     "Host: example.com\r\n"
     "User-Agent: curl/8.0\r\n"
     "Content-Length: 5\r\n"
     "Accept-Encoding: br\r\n"
     "Content-Type: text/plain\r\n"
     "\r\n"
     "hello"},
    {"EmptyPost11IsChunked",
     "POST /empty HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "\r\n",
     "POST /empty HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Transfer-Encoding: chunked\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"
     "0\r\n"
     "\r\n"},
    {"EmptyPost10HasNoFraming",  // and closes: no keep-alive asked
     "POST /empty HTTP/1.0\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "\r\n",
     "POST /empty HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Connection: close\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"EmptyDelete11HasNoFraming",
     "DELETE /x HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "\r\n",
     "DELETE /x HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"Close11IsNotRepeated",
     "GET / HTTP/1.1\r\n"
     "Host: h\r\n"
     "Connection: Upgrade, close\r\n"
     "User-Agent: t\r\n"
     "\r\n",
     "GET / HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Connection: close\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"KeepAlive11",
     "GET / HTTP/1.1\r\n"
     "Host: h\r\n"
     "Connection: keep-alive\r\n"
     "User-Agent: t\r\n"
     "\r\n",
     "GET / HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Connection: keep-alive\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"Close10WrittenOnceWhereTheFieldSorts",
     "GET / HTTP/1.0\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Connection: close\r\n"
     "Accept: */*\r\n"
     "\r\n",
     "GET / HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Accept: */*\r\n"
     "Connection: close\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"Close10BesidesOtherConnectionTokens",
     "GET / HTTP/1.0\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Connection: Upgrade\r\n"
     "\r\n",
     "GET / HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Connection: close\r\n"
     "Connection: Upgrade\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"KeepAlive10",
     "POST /empty HTTP/1.0\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Connection: keep-alive\r\n"
     "\r\n",
     "POST /empty HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Connection: keep-alive\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"TwoCookiesKeepTheirOrder",
     "GET /c HTTP/1.1\r\n"
     "Host: h\r\n"
     "Cookie: z=1\r\n"
     "User-Agent: t\r\n"
     "Dnt: 1\r\n"
     "Cookie: a=2\r\n"
     "Accept: x\r\n"
     "\r\n",
     "GET /c HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Accept: x\r\n"
     "Cookie: z=1\r\n"
     "Cookie: a=2\r\n"
     "Dnt: 1\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"IdnaHost",
     "GET / HTTP/1.1\r\n"
     "Host: B\xc3\xbc" "cher.example:8080\r\n"
     "User-Agent: t\r\n"
     "\r\n",
     "GET / HTTP/1.1\r\n"
     "Host: xn--bcher-kva.example:8080\r\n"
     "User-Agent: t\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    // A name that the STD3 rules refuse has no ASCII form: dropping the
    // character would name another host.
    {"IdnaHostWithUnderscoreAsItCame",
     "GET / HTTP/1.1\r\n"
     "Host: b\xc3\xbc" "cher_x.example\r\n"
     "User-Agent: t\r\n"
     "\r\n",
     "GET / HTTP/1.1\r\n"
     "Host: b\xc3\xbc" "cher_x.example\r\n"
     "User-Agent: t\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"HostCutAtSlashOrSpace",
     "GET / HTTP/1.1\r\n"
     "Host: Example.COM/x y\r\n"
     "User-Agent: t\r\n"
     "\r\n",
     "GET / HTTP/1.1\r\n"
     "Host: Example.COM\r\n"
     "User-Agent: t\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"HostZoneRemoved",
     "GET / HTTP/1.1\r\n"
     "Host: [fe80::1%25eth0]:8080\r\n"
     "User-Agent: t\r\n"
     "\r\n",
     "GET / HTTP/1.1\r\n"
     "Host: [fe80::1]:8080\r\n"
     "User-Agent: t\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"ChunkedBody",
     "POST /up HTTP/1.1\r\n"
     "Host: h\r\n"
     "Transfer-Encoding: chunked\r\n"
     "User-Agent: t\r\n"
     "Content-Type: text/plain\r\n"
     "\r\n"
     "5\r\nhello\r\n"
     "6\r\n world\r\n"
     "0\r\n\r\n",
     "POST /up HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Transfer-Encoding: chunked\r\n"
     "Content-Type: text/plain\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"
     "b\r\nhello world\r\n"
     "0\r\n\r\n"},
    {"AbsoluteTargetBecomesPathAndNamesTheHost",
     "GET http://user@other.example:81/a%2fb?q=1 HTTP/1.1\r\n"
     "Host: ignored.example\r\n"
     "User-Agent: t\r\n"
     "\r\n",
     "GET /a%2fb?q=1 HTTP/1.1\r\n"
     "Host: other.example:81\r\n"
     "User-Agent: t\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"AbsoluteTargetWithoutPath",
     "GET http://h HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "\r\n",
     "GET / HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"PathEscapedAfreshWhenReceivedInvalid",
     "GET /a\"b{c}/caf\xc3\xa9/%41 HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "\r\n",
     "GET /a%22b%7Bc%7D/caf%C3%A9/A HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"ValidPathKeptAsReceived",
     "GET /p/!'()*[]:@;=,+$&~%7e%c3%a9 HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "\r\n",
     "GET /p/!'()*[]:@;=,+$&~%7e%c3%a9 HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"OptionsAsterisk",
     "OPTIONS * HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "\r\n",
     "OPTIONS * HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"EmptyUserAgentWritesNone",
     "GET / HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent:\r\n"
     "User-Agent: second\r\n"
     "\r\n",
     "GET / HTTP/1.1\r\n"
     "Host: h\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"OnlyFirstUserAgent",
     "GET / HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: first\r\n"
     "User-Agent: second\r\n"
     "\r\n",
     "GET / HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: first\r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
    {"RangeSuppressesGzip",
     "GET /big HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Range: bytes=0-99\r\n"
     "\r\n",
     "GET /big HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Range: bytes=0-99\r\n"
     "\r\n"},
    {"HeadGetsNoGzip",
     "HEAD / HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "\r\n",
     "HEAD / HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "\r\n"},
    {"EmptyAcceptEncodingStillGetsGzip",
     "GET / HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Accept-Encoding:\r\n"
     "Trailer: X-Sum\r\n"
     "\r\n",
     "GET / HTTP/1.1\r\n"
     "Host: h\r\n"
     "User-Agent: t\r\n"
     "Accept-Encoding: \r\n"
     "Accept-Encoding: gzip\r\n"
     "\r\n"},
};

// Holds no state; it only ties the table rows to the test body below.
class DumpGolden : public ::testing::TestWithParam<golden> {};

TEST_P(DumpGolden, MatchesTheWriter) {
  const golden& g = GetParam();
  DumpRequest req = parse(g.in);
  // The rows for closing follow three paths. In HTTP/1.1 "Upgrade, close" is dropped whole and one
  // close line is written early. In HTTP/1.0 a received "close" stays among the sorted fields with
  // no extra line, while "Upgrade" alone gets a close line in addition to its own.
  auto got = DumpRequestOut(req, true);
  ASSERT_FALSE(got.err) << got.err.Message();
  // The comparison covers order and spelling as well as content. Chunks of 5 and 6 bytes come back
  // as one chunk of "b" (11), because the body is held joined. A valid path keeps "%2f" in lower
  // case, but one with an invalid character is decoded and escaped afresh, which turns "%41" into
  // "A".
  EXPECT_EQ(got.value, g.want);
  // The request is left as it was: a second dump gives the same bytes.
  auto again = DumpRequestOut(req, true);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.value, got.value);
}

// The lambda names each case after its row, so a failure shows the row's name instead of an index.
INSTANTIATE_TEST_SUITE_P(Dump, DumpGolden, ::testing::ValuesIn(kGolden),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Dump, LongChunkedBodyIsSplitInto32KiBChunks) {
  std::string data(40000, 'x');
  // The two markers sit on either side of the boundary: index 32767 is the last byte of the first
  // chunk and 32768 the first of the second. A split that is off by one would put a marker in the
  // wrong chunk.
  data[32767] = 'y';
  data[32768] = 'z';
  // The input arrives as a single chunk of 40000 bytes, so the two chunks in the result can only
  // come from the writer's own chunk size.
  DumpRequest req = parse(
      "PUT /f HTTP/1.1\r\n"
      "Host: h\r\n"
      "User-Agent: t\r\n"
      "Transfer-Encoding: chunked\r\n"
      "\r\n"
      "9c40\r\n" +  // 40000
      data + "\r\n0\r\n\r\n");
  // The body argument is left at its default, true.
  auto got = DumpRequestOut(req);
  ASSERT_FALSE(got.err) << got.err.Message();
  // 40000 bytes split into 32768 and 7232, written as hex 8000 and 1c40. The zero-size chunk ends
  // the body.
  std::string want =
      "PUT /f HTTP/1.1\r\n"
      "Host: h\r\n"
      "User-Agent: t\r\n"
      "Transfer-Encoding: chunked\r\n"
      "Accept-Encoding: gzip\r\n"
      "\r\n"
      "8000\r\n" +  // 32768
      data.substr(0, 32768) +
      "\r\n"
      "1c40\r\n" +  // 7232
      data.substr(32768) + "\r\n0\r\n\r\n";
  EXPECT_EQ(got.value, want);
}

TEST(Dump, WithoutBodyWritesTheHeadOnly) {
  DumpRequest req = parse(
      "POST /form HTTP/1.1\r\n"
      "Host: h\r\n"
      "User-Agent: t\r\n"
      "Content-Length: 5\r\n"
      "\r\n"
      "hello");
  auto got = DumpRequestOut(req, false);
  ASSERT_FALSE(got.err) << got.err.Message();
  // Content-Length still says 5 although no body follows, because the framing is chosen before the
  // body flag decides what is appended. The head must match the one of a full dump.
  EXPECT_EQ(got.value,
            "POST /form HTTP/1.1\r\n"
            "Host: h\r\n"
            "User-Agent: t\r\n"
            "Content-Length: 5\r\n"
            "Accept-Encoding: gzip\r\n"
            "\r\n");
}

// Requests a parse cannot give (the capture fills in fields by hand) and
// parsed ones the writer refuses.
TEST(Dump, Errors) {
  // Holds the request by value, so a case keeps its own copy when the local request is changed
  // afterwards.
  struct errCase {
    const char* name;
    DumpRequest req;
    std::string want;
  };
  // A minimal request that the writer accepts. Each case spoils one thing in it, so the expected
  // error can have no other cause.
  auto base = [] {
    DumpRequest r(http::verb::get, "/", 11);
    r.set(http::field::host, "h");
    return r;
  };
  std::vector<errCase> cases;
  // The target is in path form and names no authority, so with no Host field there is nothing left
  // to take the host from.
  cases.push_back({"NoHost", parse("GET / HTTP/1.0\r\nUser-Agent: t\r\n\r\n"),
                   "http: no Host in request URL"});
  {
    DumpRequest r = base();
    r.method(http::verb::post);
    // The length is set by hand and not computed from the body, which is what lets the two
    // disagree.
    r.set(http::field::content_length, "5");
    r.body() = "abc";
    cases.push_back({"ShortBody", r, "http: ContentLength=5 with Body length 3"});
    // Only the body changes; the case already stored keeps "abc". The lengths must be equal, so a
    // body that is too long is refused just like one that is too short.
    r.body() = "abcdefg";
    cases.push_back({"LongBody", r, "http: ContentLength=5 with Body length 7"});
  }
  {
    DumpRequest r = base();
    // The carriage return is the first byte that validFieldValue refuses. The expected text gives
    // the field's name but no part of its value.
    r.insert("X-Bad", "a\r\nInjected: 1");
    cases.push_back({"ValueWithLineBreak", r, "http: invalid header field value for \"X-Bad\""});
  }
  {
    DumpRequest r = base();
    // A name must be a token, and a space is not a token character.
    r.insert("Bad Name", "v");
    cases.push_back({"NameWithSpace", r, "http: invalid header field name \"Bad Name\""});
  }
  {
    DumpRequest r = base();
    // method_string takes free text, while the verb setter accepts only known methods.
    r.method_string("GE T");
    cases.push_back({"Method", r, "http: invalid method \"GE T\""});
  }
  {
    DumpRequest r = base();
    // The first coding, "gzip", already fails, although "chunked" comes last as HTTP requires. The
    // message quotes the field's whole value and not just the coding that was refused.
    r.set(http::field::transfer_encoding, "gzip, chunked");
    cases.push_back({"TransferCoding", r, "http: unsupported transfer encoding \"gzip, chunked\""});
  }
  {
    DumpRequest r = base();
    // Reading stops at "x"; the digit before it is not used as a length of 5.
    r.set(http::field::content_length, "5x");
    cases.push_back({"BadLength", r, "http: invalid Content-Length \"5x\""});
  }
  // The parser lets this target through, and escapedPath refuses it when it finds no hex digits
  // after "%". The message quotes the three characters from "%" on.
  cases.push_back({"BadEscape", parse("GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n"),
                   "invalid URL escape \"%zz\""});
  {
    DumpRequest r = base();
    // A space in the path would be escaped to "%20". The query goes out unescaped, so there the
    // same character would split the request line and is refused.
    r.target("/a?b c");
    cases.push_back({"SpaceInQuery", r, "http: invalid character in request target"});
  }
  // The dump must include the body here, because the length cases are compared with the body only
  // in that mode.
  for (const errCase& c : cases) {
    auto got = DumpRequestOut(c.req);
    // Stops at the first request that is wrongly accepted and prints what was written for it;
    // there would be no error message to compare.
    ASSERT_TRUE(got.err) << c.name << ": " << got.value;
    EXPECT_EQ(got.err.Message(), c.want) << c.name;
  }
}

TEST(Dump, BuiltRequestWithUnframedBody) {
  // A body set by hand with no length of its own: chunked in HTTP/1.1, a
  // length in HTTP/1.0, so that the peer still finds its end.
  DumpRequest r(http::verb::get, "/q", 11);
  r.set(http::field::host, "h");
  r.set(http::field::user_agent, "t");
  // GET is among the methods that usually lack a body, but that matters only for an empty one.
  // These three bytes still get framing.
  r.body() = "abc";
  auto got = DumpRequestOut(r);
  ASSERT_FALSE(got.err);
  // The chunk size is "3", and the chunked coding is announced although the request never asked
  // for it.
  EXPECT_EQ(got.value,
            "GET /q HTTP/1.1\r\nHost: h\r\nUser-Agent: t\r\nTransfer-Encoding: chunked\r\n"
            "Accept-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  // The same request is used again, which works because the dump left its fields and body alone.
  r.version(10);
  // Without keep-alive an HTTP/1.0 request counts as closing, and the dump would gain a
  // "Connection: close" line.
  r.set(http::field::connection, "keep-alive");
  got = DumpRequestOut(r);
  ASSERT_FALSE(got.err);
  // The request line says HTTP/1.1 even for version 10; the received version only affects framing
  // and closing. Connection is sent as it came, after the framing line with the other fields.
  EXPECT_EQ(got.value,
            "GET /q HTTP/1.1\r\nHost: h\r\nUser-Agent: t\r\nContent-Length: 3\r\n"
            "Connection: keep-alive\r\nAccept-Encoding: gzip\r\n\r\nabc");
}

}  // namespace

}  // namespace orvex::proto
