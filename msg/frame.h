#pragma once

// The frame codec: an 8-byte little-endian signed length, then the body.
// Pure; the connection code drives FrameReader with its reads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/err/error.h"

namespace orvex::msg {

inline constexpr std::size_t kLengthSize = 8;

// The largest datagram a UDP tunnel can carry: 65535 minus the 8-byte UDP
// and 20-byte IPv4 headers.
inline constexpr std::size_t kMaxDatagram = 65507;
// Its base64 text: four characters for every three bytes, rounded up.
inline constexpr std::size_t kMaxDatagramBase64 = 4 * ((kMaxDatagram + 2) / 3);  // 87344
// The largest body a reader accepts. A UdpPacket body is the base64 text
// plus about 60 bytes of envelope and two address texts; the bound leaves
// room for a peer whose writer escapes every '/' of the base64 as "\/"
// (twice the text) and still stays small enough to allocate on a router.
inline constexpr std::size_t kMaxBodyLength = 256 * 1024;
static_assert(kMaxBodyLength >= 2 * kMaxDatagramBase64 + 4096);

// The 8 length bytes of a body of n bytes.
std::array<char, kLengthSize> EncodeLength(std::size_t n);

// Length and body in one buffer, so a frame goes out in a single write.
std::string EncodeFrame(std::string_view body);

// The body length the 8 bytes announce, or an error when it is negative or
// above kMaxBodyLength.
err::Result<std::size_t> DecodeLength(std::span<const char, kLengthSize> bytes);

// Reads one frame from whatever the caller reads into Want(). It never asks
// for a byte past the frame's end, and it allocates the body only once the
// length has been checked.
class FrameReader {
 public:
  // Where the next bytes go: the rest of the length, then the rest of the
  // body. Empty once Done() or after a failure.
  std::span<char> Want();
  // Takes n bytes just written into Want(). Fails when the completed length
  // is out of range; the reader is then finished.
  err::Error Advance(std::size_t n);

  bool LengthKnown() const { return lengthKnown_; }
  // The announced body length, once known.
  std::size_t Length() const { return body_.size(); }
  // Bytes taken so far: of the length while it is unknown, then of the body.
  std::size_t Got() const { return got_; }
  bool Done() const { return lengthKnown_ && got_ == body_.size(); }
  bool Failed() const { return failed_; }
  std::string TakeBody() { return std::move(body_); }

 private:
  std::array<char, kLengthSize> length_{};
  std::string body_;
  std::size_t got_ = 0;
  bool lengthKnown_ = false;
  bool failed_ = false;
};

}  // namespace orvex::msg
