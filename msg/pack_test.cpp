#include "msg/pack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex::msg {
namespace {

// A failed Pack is recorded with EXPECT, which does not stop the test, so the value is returned
// even then and the caller's own comparison fails as well.
std::string mustPack(const Message& m) {
  auto r = Pack(m);
  EXPECT_FALSE(r.err) << r.err.Message();
  return r.value;
}

TEST(Pack, GoldenBodies) {
  // Empty strings are set on purpose here: the expected body still carries their keys, so a field
  // with a zero value has to be written, not left out.
  Auth auth{.Version = "4",
            .MmVersion = "2.1",
            .User = "u",
            .Password = "",
            .OS = "linux",
            .Arch = "mipsle",
            .ClientId = "",
            .UserId = 7,
            .AuthToken = "tok",
            .ClientToken = "ct"};
  // 65535 and 4294967295 are the largest values of the two unsigned fields. They must come out as
  // plain digits, neither negative nor in exponent form.
  ReqTunnel req{.ReqId = "r",
                .ReqServerDomain = "",
                .Protocol = "http",
                .Hostname = "",
                .Subdomain = "a",
                .HttpAuth = "",
                .RemotePort = 65535,
                .TunnelId = 4294967295u,
                .LocalAddr = "127.0.0.1:80",
                .Https = true};
  // The members set here are named differently from their JSON keys: EncodeContent is written as
  // content, SrcStr as src and DstStr as dst.
  UdpPacket udp;
  udp.EncodeContent = "aGVsbG8=";
  udp.SrcStr = "127.0.0.1:53";
  udp.DstStr = "1.2.3.4:6000";
  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {Ping{}, R"({"Type":"Ping","Payload":{}})"},
      {TunnelAlready{}, R"({"Type":"TunnelAlready","Payload":{}})"},
      {auth,
       R"({"Type":"Auth","Payload":{"Version":"4","MmVersion":"2.1","User":"u","Password":"",)"
       R"("OS":"linux","Arch":"mipsle","ClientId":"","UserId":7,"AuthToken":"tok",)"
       R"("ClientToken":"ct"}})"},
      {req,
       R"({"Type":"ReqTunnel","Payload":{"ReqId":"r","ReqServerDomain":"","Protocol":"http",)"
       R"("Hostname":"","Subdomain":"a","HttpAuth":"","RemotePort":65535,)"
       R"("TunnelId":4294967295,"LocalAddr":"127.0.0.1:80","Https":true}})"},
      {RegProxy{.ClientId = "c1"}, R"({"Type":"RegProxy","Payload":{"ClientId":"c1"}})"},
      {udp,
       R"({"Type":"UdpPacket","Payload":{"content":"aGVsbG8=","src":"127.0.0.1:53",)"
       R"("dst":"1.2.3.4:6000"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mustPack(c.m), c.want);
  // Sizes of the body alone, without the 8 length bytes that PackFrame puts before it. For Ping: 8
  // for the brace and Type key, 6 for the quoted name, 1 comma, 10 for the Payload key, 2 for the
  // empty object and 1 closing brace make 28.
  EXPECT_EQ(mustPack(Ping{}).size(), 28u);
  EXPECT_EQ(mustPack(udp).size(), 95u);
}

TEST(Pack, StringEscapes) {
  NewTunnel t;
  t.Url = "http://a/?x=<b>&y";
  t.Error = std::string("q\"b\\n\n\r\t\x01\x1f") + "\xc3\xa9" + "\xff" + "\xed\xa0\x80";
  EXPECT_EQ(mustPack(t),
            R"({"Type":"NewTunnel","Payload":{"ReqId":"","Url":"http://a/?x=\u003cb\u003e\u0026y",)"
            R"("Protocol":"","LocalAddr":"","Error":"q\"b\\n\n\r\t\u0001\u001f)"
            "\xc3\xa9"
            R"(\ufffd\ufffd\ufffd\ufffd","IsTls":false}})");
}

TEST(Unpack, TypesFromRegistry) {
  auto pong = Unpack(R"({"Type":"Pong","Payload":{}})");
  ASSERT_FALSE(pong.err) << pong.err.Message();
  // The empty payload looks the same for Ping and Pong, so only the name in Type can have chosen
  // this alternative.
  EXPECT_TRUE(std::holds_alternative<Pong>(pong.value));

  auto foo = Unpack(R"({"Type":"Foo","Payload":{}})");
  EXPECT_EQ(foo.err.Message(), "Unsupported message type Foo");
}

TEST(Unpack, KeysWithoutCaseAndUnknownKeysIgnored) {
  // Matching ignores case for the envelope's own keys as well as for the payload's. The unknown
  // Extra holds nested arrays and objects, so skipping a key means skipping its whole value, after
  // which VERSION must still be read.
  auto r = Unpack(
      R"({"type":"AuthResp","PAYLOAD":{"clientid":"abc","Extra":{"a":[1,{"b":null}]},)"
      R"("VERSION":"2","mmVersion":"2.1","error":""},"More":[true]})");
  ASSERT_FALSE(r.err) << r.err.Message();
  const auto& m = std::get<AuthResp>(r.value);
  EXPECT_EQ(m.ClientId, "abc");
  EXPECT_EQ(m.Version, "2");
  EXPECT_EQ(m.MmVersion, "2.1");

  // Case is ignored for the JSON names of a UdpPacket too, so Content and SRC reach the members
  // behind content and src.
  UdpPacket p;
  ASSERT_FALSE(UnpackInto(R"({"Type":"UdpPacket","Payload":{"Content":"YQ==","SRC":"1.2.3.4:5",)"
                          R"("dst":"[::1]:6"}})",
                          p));
  EXPECT_EQ(p.EncodeContent, "YQ==");
  EXPECT_EQ(p.SrcStr, "1.2.3.4:5");
  EXPECT_EQ(p.DstStr, "[::1]:6");
  // The in-memory names are not keys.
  UdpPacket q;
  ASSERT_FALSE(UnpackInto(R"({"Type":"UdpPacket","Payload":{"EncodeContent":"x","SrcStr":"y"}})", q));
  EXPECT_EQ(q.EncodeContent, "");
  EXPECT_EQ(q.SrcStr, "");
}

TEST(Unpack, WrongJsonTypesRejected) {
  // The error texts are compared whole. A number is quoted in the message, as in "number 65536",
  // while strings, booleans and arrays are named by type only. The field is given by its member
  // name, so a bad content value is reported as UdpPacket.EncodeContent.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"Type":"Auth","Payload":{"UserId":"7"}})",
       "json: cannot unmarshal string into Auth.UserId of type uint32"},
      {R"({"Type":"ReqTunnel","Payload":{"RemotePort":65536}})",
       "json: cannot unmarshal number 65536 into ReqTunnel.RemotePort of type uint16"},
      {R"({"Type":"ReqTunnel","Payload":{"TunnelId":-1}})",
       "json: cannot unmarshal number -1 into ReqTunnel.TunnelId of type uint32"},
      {R"({"Type":"Auth","Payload":{"UserId":1.5}})",
       "json: cannot unmarshal number 1.5 into Auth.UserId of type uint32"},
      {R"({"Type":"Auth","Payload":{"UserId":4294967296}})",
       "json: cannot unmarshal number 4294967296 into Auth.UserId of type uint32"},
      {R"({"Type":"Auth","Payload":{"UserId":true}})",
       "json: cannot unmarshal bool into Auth.UserId of type uint32"},
      {R"({"Type":"NewTunnel","Payload":{"IsTls":"true"}})",
       "json: cannot unmarshal string into NewTunnel.IsTls of type bool"},
      {R"({"Type":"RegProxy","Payload":{"ClientId":5}})",
       "json: cannot unmarshal number 5 into RegProxy.ClientId of type string"},
      {R"({"Type":"UdpPacket","Payload":{"content":5}})",
       "json: cannot unmarshal number 5 into UdpPacket.EncodeContent of type string"},
      {R"({"Type":"Ping","Payload":[]})", "json: cannot unmarshal array into Ping of type object"},
      {R"({"Type":7,"Payload":{}})",
       "json: cannot unmarshal number 7 into Envelope.Type of type string"},
      {R"(["Ping"])", "json: cannot unmarshal array into Envelope of type object"},
  };
  for (const auto& c : cases) {
    auto r = Unpack(c.body);
    EXPECT_EQ(r.err.Message(), c.want) << c.body;
  }
}

TEST(Unpack, NumberBoundsAndNulls) {
  // The largest values that fit are accepted; 65536 and 4294967296, one more each, are refused in
  // WrongJsonTypesRejected. A null is no type mismatch, whether the field is a bool or a string.
  auto r = Unpack(R"({"Type":"ReqTunnel","Payload":{"RemotePort":65535,"TunnelId":4294967295,)"
                  R"("Https":null,"ReqId":null}})");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::get<ReqTunnel>(r.value).RemotePort, 65535);
  EXPECT_EQ(std::get<ReqTunnel>(r.value).TunnelId, 4294967295u);

  // A null payload counts as present and gives a message of the named type. A body with no Payload
  // key at all is an error, as MalformedBodies checks.
  auto null = Unpack(R"({"Type":"RegProxy","Payload":null})");
  EXPECT_FALSE(null.err);
  EXPECT_TRUE(std::holds_alternative<RegProxy>(null.value));
}

TEST(Unpack, FillsWhatItCanBeforeReportingAMismatch) {
  // The bad UserId stands between two good fields, so OS is filled only if decoding goes on past
  // the mismatch and reports it at the end.
  auto r = Unpack(R"({"Type":"Auth","Payload":{"Version":"4","UserId":"x","OS":"linux"}})");
  EXPECT_TRUE(r.err);
  const auto& a = std::get<Auth>(r.value);
  EXPECT_EQ(a.Version, "4");
  EXPECT_EQ(a.OS, "linux");
}

TEST(Unpack, MalformedBodies) {
  // An empty body, a cut body and a missing payload give the same text. Where want is nullptr only
  // the failure counts, as for a second value after the envelope. The last case shows that the bad
  // byte in the type name is replaced before the name is looked up and quoted.
  struct Case {
    const char* body;
    const char* want;  // nullptr: any error
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"Type":)", "unexpected end of JSON input"},
      {R"({"Type":"Ping"})", "unexpected end of JSON input"},  // no payload
      {R"({"Type":"Ping","Payload":{}} x)", nullptr},
      {R"({"Type":"Ping","Payload":{}}{})", nullptr},
      {R"({"Type":"Ping",,})", nullptr},
      {"{\"Type\":\"Ping\xff\",\"Payload\":{}}", "Unsupported message type Ping\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto r = Unpack(c.body);
    ASSERT_TRUE(r.err) << c.body;
    if (c.want) {
      EXPECT_EQ(r.err.Message(), c.want) << c.body;
    }
  }
  // White space around the envelope, including a final newline, is not trailing data.
  EXPECT_FALSE(Unpack(" {\"Type\":\"Ping\",\"Payload\":{}}\n").err);
}

// Bytes that are not UTF-8 inside strings are read as U+FFFD, one for each
// such byte; the rest of the message is kept.
TEST(Unpack, InvalidUtf8BecomesReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string raw;   // the Url as sent
    std::string want;  // as read
  } cases[] = {
      {"http://a\xff.example", "http://a" + r + ".example"},
      {"\xc3\xa9t\xc3", "\xc3\xa9t" + r},                       // valid, then a cut sequence
      {"\xe2\x82x", r + r + "x"},                                // a cut 3-byte sequence: two bytes
      {"\xc0\xaf", r + r},                                       // overlong '/'
      {"\xed\xa0\x80", r + r + r},                                // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},                         // past U+10FFFF
      {"\x80\xbf", r + r},                                       // lone continuation bytes
      {"\xf0\x9f\x98\x80\xfe", "\xf0\x9f\x98\x80" + r},             // 4-byte valid, then 0xFE
  };
  for (const auto& c : cases) {
    // The raw bytes go between the quotes unescaped. Good fields stand before and after Url, and
    // LocalAddr has a bad byte of its own, so a decoder that lost its place after a replacement
    // would spoil one of them.
    const std::string body = "{\"Type\":\"NewTunnel\",\"Payload\":{\"ReqId\":\"r1\",\"Url\":\"" + c.raw +
                             "\",\"Protocol\":\"http\",\"LocalAddr\":\"x\xff:80\"}}";
    auto m = Unpack(body);
    ASSERT_FALSE(m.err) << m.err.Message();
    const auto& t = std::get<NewTunnel>(m.value);
    EXPECT_EQ(t.Url, c.want);
    EXPECT_EQ(t.ReqId, "r1");
    EXPECT_EQ(t.Protocol, "http");
    EXPECT_EQ(t.LocalAddr, "x" + r + ":80");
  }
  // A key with such a byte matches no field and is ignored like any unknown key.
  AuthResp a;
  ASSERT_FALSE(UnpackInto("{\"Type\":\"AuthResp\",\"Payload\":{\"Client\xffId\":\"x\",\"Version\":\"2\"}}", a));
  EXPECT_EQ(a.ClientId, "");
  EXPECT_EQ(a.Version, "2");
  // The rest of the syntax is still checked.
  EXPECT_TRUE(Unpack("{\"Type\":\"Ping\",\"Payload\":{\"\xff\"}}").err);
}

std::string nestedMember(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"x\":[";
  s += "1e99999999999,\"\\uD800\"";
  for (int i = 0; i < depth; ++i) s += "]}";
  return s;
}

// A member the record does not have is passed over by its syntax alone:
// however deep (up to the reader's limit), whatever its numbers.
TEST(Unpack, UnknownMembersAreSkippedBySyntaxAlone) {
  const std::string tail = R"("Url":"http://a.example","Protocol":"http","LocalAddr":"127.0.0.1:80","Error":""})";
  const std::string accepted[] = {
      R"({"Type":"NewTunnel","Payload":{"ReqId":"r1","Ext":)" + nestedMember(40) + "," + tail + "}",
      R"({"Type":"NewTunnel","Payload":{"ReqId":"r1","Ext":1e99999999999,)" + tail + "}",
      R"({"Type":"NewTunnel","Ext":-1.5e-99999999999,"Payload":{"ReqId":"r1","Ext":[[[]],{}],)" + tail + "}",
      R"({"Type":"NewTunnel","Payload":{"ReqId":"r1","Ext":)" + nestedMember(4999) + "," + tail + "}",
  };
  for (const std::string& body : accepted) {
    SCOPED_TRACE(body.substr(0, 120));
    auto r = Unpack(body);
    ASSERT_FALSE(r.err) << r.err.Message();
    const auto& t = std::get<NewTunnel>(r.value);
    EXPECT_EQ(t.ReqId, "r1");
    EXPECT_EQ(t.Url, "http://a.example");
    EXPECT_EQ(t.LocalAddr, "127.0.0.1:80");
  }
  struct Refused {
    std::string body;
    std::string want;
  } refused[] = {
      // Beyond the nesting limit: the 10,001st container is the object of
      // level 5,000, at 32 + 6 x 4,999.
      {R"({"Type":"Ping","Payload":{"Ext":)" + nestedMember(5001) + "}}",
       "invalid JSON at offset 30026: too deep (more than 10000 levels of nesting)"},
      // A known field's number must still convert.
      {R"({"Type":"ReqTunnel","Payload":{"RemotePort":1e99999999999}})",
       "json: cannot unmarshal number 1e99999999999 into ReqTunnel.RemotePort of type uint16"},
      // The syntax of a skipped member is checked all the same.
      {R"({"Type":"Ping","Payload":{"Ext":[1,]}})", "invalid JSON at offset 35: syntax error"},
      {R"({"Type":"Ping","Payload":{"Ext":"\x"}})", "invalid JSON at offset 34: syntax error"},
  };
  for (const auto& c : refused) {
    auto r = Unpack(c.body);
    EXPECT_EQ(r.err.Message(), c.want) << c.body.substr(0, 120);
  }
}

// Of a key repeated in one object, in any letter case, the last one wins;
// what came before it does not count, not even a value of the wrong type.
TEST(Unpack, RepeatedKeyTheLastWins) {
  auto r = Unpack(R"({"Type":"Pong","type":"NewTunnel","Payload":{"Url":"a","url":"b","URL":"c",)"
                  R"("IsTls":"no","istls":true}})");
  ASSERT_FALSE(r.err) << r.err.Message();
  const auto& t = std::get<NewTunnel>(r.value);
  EXPECT_EQ(t.Url, "c");
  EXPECT_TRUE(t.IsTls);
  auto p = Unpack(R"({"Type":"Ping","Payload":[],"payload":{}})");
  EXPECT_FALSE(p.err) << p.err.Message();
  auto wrong = Unpack(R"({"Type":"Auth","Payload":{"UserId":1,"userid":"x"}})");
  EXPECT_EQ(wrong.err.Message(), "json: cannot unmarshal string into Auth.UserId of type uint32");
}

TEST(UnpackInto, AnyTypeNameFillsTheGivenRecord) {
  AuthResp resp;
  // A value set beforehand tells a field left alone apart from one reset to empty.
  resp.Version = "old";
  ASSERT_FALSE(UnpackInto(R"({"Type":"NewTunnel","Payload":{"ClientId":"c9","Url":"x"}})", resp));
  EXPECT_EQ(resp.ClientId, "c9");
  EXPECT_EQ(resp.Version, "old");  // missing keys leave the field alone

  // For a Message the alternative it already holds decides which fields are filled. Unpack would
  // refuse the name Foo, but here it is not consulted.
  Message m = StartProxy{};
  ASSERT_FALSE(UnpackInto(R"({"Type":"Foo","Payload":{"url":"u","clientaddr":"1.2.3.4:5"}})", m));
  EXPECT_EQ(std::get<StartProxy>(m).Url, "u");
  EXPECT_EQ(std::get<StartProxy>(m).ClientAddr, "1.2.3.4:5");
}

TEST(Pack, RoundTripsEveryRecord) {
  // The values are chosen to need care on the way: <&> is escaped when written and must be
  // restored when read, and the ClientToken is a three-byte UTF-8 character.
  Auth a;
  a.User = "<&>";
  a.UserId = 42;
  a.ClientToken = "\xe4\xb8\xad";
  NewTunnel n;
  n.Url = "tcp://x:1";
  n.IsTls = true;
  StartProxy s{.Url = "u", .ClientAddr = "c", .ConnectionProtocol = "udp"};
  AuthResp r;
  r.Error = "e";
  ReqTunnel t;
  t.RemotePort = 9;
  std::vector<Message> all = {a, r, t, n,
                              RegProxy{.ClientId = "id"}, ReqProxy{}, s, Ping{}, Pong{},
                              UdpPacket{}, TunnelAlready{}};
  for (const auto& m : all) {
    std::string body = mustPack(m);
    auto back = Unpack(body);
    ASSERT_FALSE(back.err) << body;
    // The index shows that the same alternative came back. Packing the result again and comparing
    // text then covers the fields without needing an equality operator on the records.
    EXPECT_EQ(back.value.index(), m.index());
    EXPECT_EQ(mustPack(back.value), body);
  }
}

TEST(LogText, MasksSecretsOnly) {
  Auth a;
  a.Version = "4";
  a.User = "acct";
  a.AuthToken = "acct";
  a.ClientToken = "client-secret";
  EXPECT_EQ(LogText(mustPack(a)),
            R"({"Type":"Auth","Payload":{"Version":"4","MmVersion":"","User":"********",)"
            R"("Password":"","OS":"","Arch":"","ClientId":"","UserId":0,)"
            R"("AuthToken":"********","ClientToken":"********"}})");
  // Keys in other letter case and under any type name are masked too.
  EXPECT_EQ(LogText(R"({"type":"Foo","payload":{"authtoken":"t<1>","n":1.5,"x":[null,true]}})"),
            R"({"type":"Foo","payload":{"authtoken":"********","n":1.5,"x":[null,true]}})");
  // Every occurrence of a secret is masked, also beside members no record has.
  EXPECT_EQ(LogText(R"({"Type":"Auth","Payload":{"User":"a","x":1e99999999999,"user":"b"}})"),
            R"({"Type":"Auth","Payload":{"User":"********","x":1e99999999999,"user":"********"}})");
  // Everything else stays byte for byte as it was.
  for (const char* body : {R"({"Type":"Pong","Payload":{}})",
                           R"({ "Type" : "AuthResp", "Payload":{"ClientId":"c"}})",
                           R"({"Type":"Auth","Payload":{"User":""}})", "not json", ""}) {
    EXPECT_EQ(LogText(body), body);
  }
}

}  // namespace
}  // namespace orvex::msg
