// UdpPacket bodies: the envelope decoder, the base64 content and the two
// address texts, then the whole read over an in-memory connection when the
// addresses need no name lookup. Base64 must round-trip any bytes, and an
// address text read back must print and parse to the same text.

#include <string>
#include <vector>

#include "msg/fake_conn_test.h"
#include "msg/pack.h"
#include "msg/udp.h"
#include "tests/fuzz/fuzz.h"

using namespace orvex;

namespace {

// Whether reading the text needs no lookup: it is an address, or an error.
bool literal(const std::string& text) {
  auto a = msg::ParseUdpAddr(text);
  if (a.err) return true;
  if (!a.value) return false;
  std::string printed = msg::UdpAddrString(*a.value);
  auto back = msg::ParseUdpAddr(printed);
  fuzz::Require(!back.err && back.value, "a printed address parses");
  fuzz::Require(msg::UdpAddrString(*back.value) == printed, "an address prints the same after a round trip");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);

  std::span<const std::uint8_t> raw(data, size);
  std::vector<std::uint8_t> back;
  fuzz::Require(!msg::Base64Decode(msg::Base64Encode(raw), back), "encoded bytes decode");
  fuzz::Require(back == std::vector<std::uint8_t>(raw.begin(), raw.end()), "base64 round trip");

  msg::UdpPacket p;
  if (msg::UnpackInto(in, p)) return 0;
  std::vector<std::uint8_t> content;
  if (!msg::Base64Decode(p.EncodeContent, content)) {
    std::vector<std::uint8_t> again;
    fuzz::Require(!msg::Base64Decode(msg::Base64Encode(content), again) && again == content,
                  "decoded content round-trips");
  }
  if (!literal(p.SrcStr) || !literal(p.DstStr)) return 0;
  msg::fake::FakeConn c;
  c.input = msg::fake::Frame(in);
  c.readLimit = 7;
  msg::UdpPacket read;
  (void)msg::fake::RunTask(msg::ReadMsgOfUDP(c, read));
  return 0;
}
