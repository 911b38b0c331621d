// Frames as a peer sends them: the length reader fed in pieces, then the
// envelope decoder on the body. A body that decodes must pack and decode
// back to the same message.

#include <algorithm>
#include <cstring>
#include <string>

#include "msg/frame.h"
#include "msg/pack.h"
#include "tests/fuzz/fuzz.h"

using namespace orvex;

namespace {

void checkBody(std::string_view body) {
  (void)msg::LogText(body);
  auto m = msg::Unpack(body);
  if (m.err) return;
  auto packed = msg::Pack(m.value);
  fuzz::Require(!packed.err, "a decoded message packs");
  auto again = msg::Unpack(packed.value);
  fuzz::Require(!again.err, "a packed message decodes");
  auto repacked = msg::Pack(again.value);
  fuzz::Require(repacked.value == packed.value, "Pack -> Unpack -> Pack gives the same body");
  auto frame = msg::PackFrame(m.value);
  fuzz::Require(frame.value == msg::EncodeFrame(packed.value), "PackFrame is the length and Pack's body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  if (in.empty()) return 0;
  // The first byte sets the size of the pieces the reader is given.
  const std::size_t piece = static_cast<unsigned char>(in[0]) % 16 + 1;
  in.remove_prefix(1);
  msg::FrameReader r;
  std::size_t pos = 0;
  while (!r.Done() && !r.Failed()) {
    std::span<char> want = r.Want();
    fuzz::Require(!want.empty(), "an unfinished reader wants bytes");
    std::size_t n = std::min({want.size(), piece, in.size() - pos});
    if (n == 0) break;
    std::memcpy(want.data(), in.data() + pos, n);
    pos += n;
    if (r.Advance(n)) {
      fuzz::Require(r.Failed() && r.Want().empty(), "a failed reader wants nothing more");
      break;
    }
  }
  if (r.Done()) {
    fuzz::Require(r.Length() <= msg::kMaxBodyLength, "the body is within the bound");
    checkBody(r.TakeBody());
  }
  // The rest, or all of it, also as a body on its own.
  checkBody(in.substr(std::min(pos, in.size())));
  return 0;
}
