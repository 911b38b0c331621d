// Messages read from a connection: frames one after another over an
// in-memory connection whose reads are cut into small pieces.

#include <string>

#include "msg/conn.h"
#include "msg/fake_conn_test.h"
#include "tests/fuzz/fuzz.h"

using namespace orvex;

namespace {

// Counts the messages read before the first error and stops at 16, so frames beyond that stay
// unread.
boost::asio::awaitable<int> readAll(msg::fake::FakeConn& c, bool into) {
  int n = 0;
  for (; n < 16; ++n) {
    if (into) {
      // Each round starts from a fresh Auth, so nothing of the previous message is carried into
      // the next read.
      msg::Message m = msg::Auth{};
      err::Error e = co_await msg::ReadMsgInto(c, m);
      if (e) break;
    } else {
      auto m = co_await msg::ReadMsg(c);
      if (m.err) break;
      auto packed = msg::Pack(m.value);
      auto again = msg::Unpack(packed.value);
      fuzz::Require(!again.err && msg::Pack(again.value).value == packed.value,
                    "a message read packs and decodes back to itself");
    }
  }
  co_return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  if (in.empty()) return 0;
  const unsigned char mode = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  msg::fake::FakeConn c;
  c.input.assign(in);
  // The low five bits set the read limit, with 0 meaning no cut; the flags 0x40 and 0x80 are
  // multiples of 32 and don't disturb it. Mode 0xC5 gives reads of 5 bytes, debug on and
  // ReadMsgInto.
  c.readLimit = mode % 32 == 0 ? SIZE_MAX : mode % 32;
  c.debugEnabled = (mode & 0x40) != 0;
  msg::fake::RunTask(readAll(c, (mode & 0x80) != 0));
  fuzz::Require(c.pos <= c.input.size(), "no read past the input");
  return 0;
}
