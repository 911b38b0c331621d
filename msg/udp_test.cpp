#include "msg/udp.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "msg/fake_conn_test.h"
#include "msg/frame.h"
#include "msg/pack.h"

namespace orvex::msg {
namespace {

namespace asio = boost::asio;
using fake::FakeConn;
using fake::Frame;
using fake::RunTask;

// Copies by range, so bytes above 0x7F pass unchanged. An argument given as a C string ends at its
// first NUL.
std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// The IP must be a literal, since make_address looks up no names and throws on bad text. The zone
// stays empty.
UdpAddr addr(const char* ip, std::uint16_t port) {
  return UdpAddr{asio::ip::make_address(ip), port, ""};
}

TEST(UdpPacket, HelloGoldenFrame) {
  auto hello = bytesOf("hello");
  UdpPacket p = NewUdpPacket(hello, addr("127.0.0.1", 53), addr("1.2.3.4", 6000));
  // On the sending side the data lives only in EncodeContent; Content is filled when a packet is
  // read.
  EXPECT_TRUE(p.Content.empty());
  EXPECT_EQ(p.EncodeContent, "aGVsbG8=");
  EXPECT_EQ(p.SrcStr, "127.0.0.1:53");
  EXPECT_EQ(p.DstStr, "1.2.3.4:6000");
  EXPECT_EQ(p.Src, addr("127.0.0.1", 53));

  FakeConn s;
  EXPECT_FALSE(RunTask(WriteMsgUDP(s, p)));
  const std::string body =
      R"({"Type":"UdpPacket","Payload":{"content":"aGVsbG8=","src":"127.0.0.1:53",)"
      R"("dst":"1.2.3.4:6000"}})";
  // 95 is 0x5F, the first byte of the expected header below: an eight-byte length, lowest byte
  // first, counting the body alone.
  ASSERT_EQ(body.size(), 95u);
  // The explicit length 8 keeps the zero bytes, at which a plain C string would end.
  EXPECT_EQ(s.output, std::string("\x5F\0\0\0\0\0\0\0", 8) + body);
  EXPECT_TRUE(s.debug.empty());  // unlike WriteMsg

  FakeConn r;
  r.input = s.output;
  UdpPacket back;
  ASSERT_FALSE(RunTask(ReadMsgOfUDP(r, back)));
  EXPECT_EQ(back.Content, hello);
  // Reading reverses the roles: the bytes are in Content and the Base64 text is gone.
  EXPECT_EQ(back.EncodeContent, "");
  EXPECT_EQ(back.Src, addr("127.0.0.1", 53));
  EXPECT_EQ(back.Dst, addr("1.2.3.4", 6000));
  EXPECT_TRUE(r.debug.empty());
}

TEST(UdpPacket, AddressTextForms) {
  UdpAddr zoned{asio::ip::make_address("fe80::1"), 53, "eth0"};
  // With only the port set, the text form has nothing before the colon.
  UdpAddr noIp;
  noIp.Port = 53;
  struct Case {
    std::optional<UdpAddr> addr;
    const char* want;
  } cases[] = {
      {addr("127.0.0.1", 53), "127.0.0.1:53"},
      {addr("::1", 53), "[::1]:53"},
      {addr("2001:db8::1", 5000), "[2001:db8::1]:5000"},
      {addr("::ffff:1.2.3.4", 7), "1.2.3.4:7"},
      {zoned, "[fe80::1%eth0]:53"},
      {noIp, ":53"},
      {std::nullopt, "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(UdpAddrString(c.addr), c.want);

  asio::ip::address_v6 scoped = asio::ip::make_address_v6("fe80::2");
  scoped.scope_id(987654);  // names no interface
  // With no interface name to show, the scope number itself becomes the zone text.
  EXPECT_EQ(UdpAddrString(UdpAddrFromEndpoint({scoped, 9})), "[fe80::2%987654]:9");
  EXPECT_EQ(UdpAddrString(UdpAddrFromEndpoint({asio::ip::make_address("10.0.0.1"), 1})),
            "10.0.0.1:1");
}

TEST(UdpPacket, AddressTextsReadBack) {
  struct Case {
    const char* text;
    const char* want;  // the text form of the result, or the error
    bool ok;
  } cases[] = {
      {"1.2.3.4:6000", "1.2.3.4:6000", true},
      {"[2001:db8::1]:5000", "[2001:db8::1]:5000", true},
      {"[fe80::1%eth7]:53", "[fe80::1%eth7]:53", true},
      {":53", ":53", true},
      {"1.2.3.4:", "1.2.3.4:0", true},
      {"localhost:53", "127.0.0.1:53", true},
      {"127.0.0.1:domain", "127.0.0.1:53", true},
      {"1.2.3.4", "address 1.2.3.4: missing port in address", false},
      {"<nil>", "address <nil>: missing port in address", false},
      {"", "address : missing port in address", false},
      {"1.2.3.4:65536", "address 65536: invalid port", false},
      {"1.2.3.4:-1", "address -1: invalid port", false},
      {"::1:53", "address ::1:53: too many colons in address", false},
      {"[::1:53", "address [::1:53: missing ']' in address", false},
      {"[::1]53", "address [::1]53: missing port in address", false},
      // A stray bracket is one problem here, wherever it stands.
      {"a[b:53", "address a[b:53: unexpected '[' or ']' in address", false},
      {"[a[b]:53", "address [a[b]:53: unexpected '[' or ']' in address", false},
      {"1.2.3.4:5]3", "address 1.2.3.4:5]3: unexpected '[' or ']' in address", false},
      {"[::1]::53", "address [::1]::53: too many colons in address", false},
  };
  for (const auto& c : cases) {
    auto r = RunTask(ResolveUdpAddr(c.text));
    if (c.ok) {
      ASSERT_FALSE(r.err) << c.text << ": " << r.err.Message();
      EXPECT_EQ(UdpAddrString(r.value), c.want) << c.text;
    } else {
      EXPECT_EQ(r.err.Message(), c.want) << c.text;
    }
  }
  // Literals are parsed on the spot; names are left to the lookup.
  EXPECT_TRUE(ParseUdpAddr("[::1]:53").value);
  EXPECT_FALSE(ParseUdpAddr("localhost:53").value);
  EXPECT_FALSE(ParseUdpAddr("1.2.3.4:domain").value);
}

TEST(UdpPacket, Base64) {
  struct Case {
    const char* text;
    const char* want;  // decoded bytes, or the error
    bool ok;
  } cases[] = {
      {"", "", true},
      {"YQ==", "a", true},
      {"YWI=", "ab", true},
      {"YWJj", "abc", true},
      {"aGVs\r\nbG8=\n", "hello", true},
      {"abc", "illegal base64 data at input byte 0", false},
      {"YQ", "illegal base64 data at input byte 0", false},
      {"YWJjZA", "illegal base64 data at input byte 4", false},
      {"YW*j", "illegal base64 data at input byte 2", false},
      {"Y===", "illegal base64 data at input byte 1", false},
      {"YQ==YQ==", "illegal base64 data at input byte 4", false},
      {"YQ=j", "illegal base64 data at input byte 3", false},
      {"YW J", "illegal base64 data at input byte 2", false},
  };
  // A bad character is reported at its own index, as in "YW*j" at 2. A group cut short is reported
  // at its start: "YWJjZA" has one full group, so its error is at 4. Line breaks are skipped.
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    err::Error e = Base64Decode(c.text, out);
    if (c.ok) {
      ASSERT_FALSE(e) << c.text << ": " << e.Message();
      EXPECT_EQ(out, bytesOf(c.want)) << c.text;
    } else {
      EXPECT_EQ(e.Message(), c.want) << c.text;
    }
  }
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // The sizes are 0, 37, 74 and so on up to 222. Their remainders by 3 run through 0, 1 and 2, so
  // each padding length occurs.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::span<const std::uint8_t> part(all.data(), n);
    std::string text = Base64Encode(part);
    // Each started group of three bytes gives four characters: 37 bytes make 13 groups and 52
    // characters.
    EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
    std::vector<std::uint8_t> back;
    ASSERT_FALSE(Base64Decode(text, back));
    EXPECT_EQ(back, std::vector<std::uint8_t>(part.begin(), part.end()));
  }
  // These bits split into the values 62, 63 and 60, which pins the standard alphabet with "+" and
  // "/" rather than the URL one.
  EXPECT_EQ(Base64Encode(bytesOf("\xfb\xff")), "+/8=");
}

TEST(UdpPacket, ReadAcceptsAnyTypeNameAndKeyCase) {
  FakeConn s;
  // A byte that is not UTF-8 in a field nobody reads costs nothing.
  s.input = Frame(R"({"Type":"Ping","Payload":{"Content":"","SRC":"[2001:db8::1]:5000",)"
                  R"("dst":"1.2.3.4:6000","extra":1,"note":")" "\xff\xc3" R"("}})");
  UdpPacket p;
  ASSERT_FALSE(RunTask(ReadMsgOfUDP(s, p)));
  EXPECT_TRUE(p.Content.empty());
  EXPECT_EQ(p.SrcStr, "[2001:db8::1]:5000");
  EXPECT_EQ(UdpAddrString(p.Src), "[2001:db8::1]:5000");
  EXPECT_EQ(UdpAddrString(p.Dst), "1.2.3.4:6000");
}

TEST(UdpPacket, EmptyPayloadRoundTrip) {
  UdpPacket p = NewUdpPacket({}, addr("::1", 1), std::nullopt);
  EXPECT_EQ(Pack(p).value,
            R"({"Type":"UdpPacket","Payload":{"content":"","src":"[::1]:1","dst":"\u003cnil\u003e"}})");
  // "<nil>" has no port and would fail to read back. Dst itself stays unset, so the round trip
  // also shows that the writer sends DstStr.
  p.DstStr = "[::1]:2";
  FakeConn s;
  ASSERT_FALSE(RunTask(WriteMsgUDP(s, p)));
  FakeConn r;
  r.input = s.output;
  UdpPacket back;
  // Old bytes in the target must be replaced even when the received content is empty.
  back.Content = {1, 2, 3};
  ASSERT_FALSE(RunTask(ReadMsgOfUDP(r, back)));
  EXPECT_TRUE(back.Content.empty());
}

// The cut frame keeps 20 bytes: 8 of header and 12 of the 33-byte body, hence the numbers in its
// message. Eight 0xFF bytes are a signed length of -1, refused by the range check.
TEST(UdpPacket, ReadFailures) {
  struct Case {
    std::string input;
    const char* want;
  } cases[] = {
      {Frame(R"({"Type":"UdpPacket","Payload":{"content":"abc","src":"1.2.3.4:1","dst":":2"}})"),
       "illegal base64 data at input byte 0"},
      // Read as U+FFFD, which is not base64 either.
      {Frame(R"({"Type":"UdpPacket","Payload":{"content":"A)" "\xff" R"(==","src":":1","dst":":2"}})"),
       "illegal base64 data at input byte 1"},
      {Frame(R"({"Type":"UdpPacket","Payload":{"content":5}})"),
       "json: cannot unmarshal number 5 into UdpPacket.EncodeContent of type string"},
      {Frame(R"({"Type":"UdpPacket","Payload":{"content":"","src":"1.2.3.4","dst":":2"}})"),
       "address 1.2.3.4: missing port in address"},
      {Frame(R"({"Type":"UdpPacket","Payload":{"content":"","src":":1","dst":"x:70000"}})"),
       "address 70000: invalid port"},
      {Frame(R"({"Type":"UdpPacket","Payload":{"content":""}})"),
       "address : missing port in address"},
      {Frame(R"({"Type":"UdpPacket","Payload":{}})").substr(0, 20),
       "Expected to read 33 bytes, but only read 12"},
      {std::string(8, '\xFF'), "Message length -1 out of range (0 to 262144 bytes)"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    FakeConn s;
    s.input = c.input;
    UdpPacket p;
    EXPECT_EQ(RunTask(ReadMsgOfUDP(s, p)).Message(), c.want);
    EXPECT_TRUE(s.debug.empty());
  }
}

// The largest datagram fits the frame bound and survives reads of one TLS
// record (16 KiB) each.
TEST(UdpPacket, LargestDatagramInRecordSizedReads) {
  std::vector<std::uint8_t> data(kMaxDatagram);
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  UdpPacket p = NewUdpPacket(data, addr("10.1.2.3", 40000),
                             UdpAddr{asio::ip::make_address("fe80::1"), 65535, "eth0"});
  EXPECT_EQ(p.EncodeContent.size(), kMaxDatagramBase64);
  FakeConn w;
  ASSERT_FALSE(RunTask(WriteMsgUDP(w, p)));
  // The output includes the length header, so this is slightly stricter than the bound on the
  // body.
  EXPECT_LT(w.output.size(), kMaxBodyLength);

  FakeConn r;
  r.input = w.output;
  r.readLimit = 16384;
  UdpPacket back;
  ASSERT_FALSE(RunTask(ReadMsgOfUDP(r, back)));
  EXPECT_EQ(back.Content, data);
  EXPECT_EQ(UdpAddrString(back.Dst), "[fe80::1%eth0]:65535");
  // More than five reads shows that the limit took effect and the body was joined from pieces.
  EXPECT_GT(r.reads, 5u);
}

TEST(UdpPacket, ConcurrentWritersKeepFramesWhole) {
  FakeConn s;
  s.writePiece = 5;
  asio::io_context io;
  // The coroutines use this closure and its references after the call returns, so writer, s and io
  // must outlive io.run().
  auto writer = [&](std::uint16_t port) -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      // Length and letter both follow from i: message 3 is 13 times "d". The source port tells
      // which writer sent it.
      auto payload = bytesOf(std::string(10 + i, static_cast<char>('a' + i)));
      EXPECT_FALSE(co_await WriteMsgUDP(s, NewUdpPacket(payload, addr("127.0.0.1", port),
                                                        addr("1.2.3.4", 1))));
    }
  };
  asio::co_spawn(io, writer(1), asio::detached);
  asio::co_spawn(io, writer(2), asio::detached);
  io.run();
  FakeConn r;
  r.input = s.output;
  // Indexed by port, 1 or 2; slot 0 stays unused.
  int seen[3] = {0, 0, 0};
  for (int i = 0; i < 20; ++i) {
    UdpPacket p;
    ASSERT_FALSE(RunTask(ReadMsgOfUDP(r, p)));
    int w = p.Src->Port;
    // The two writers may interleave in any order, but the messages of one writer must arrive in
    // the order it sent them.
    int k = seen[w]++;
    EXPECT_EQ(p.Content, bytesOf(std::string(10 + k, static_cast<char>('a' + k))));
  }
  // Nothing may be left over after the twenty frames.
  EXPECT_EQ(r.pos, r.input.size());
}

}  // namespace
}  // namespace orvex::msg
