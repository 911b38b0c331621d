/*
 * Converts between body sizes and the 8-byte length prefix, and assembles one frame step by step.
 * FrameReader hands out Want(), the caller fills it and reports through Advance(), and the eighth
 * length byte switches it to the body.
 */
#include "msg/frame.h"

#include "lib/fmt/fmt.h"

namespace orvex::msg {

std::array<char, kLengthSize> EncodeLength(std::size_t n) {
  std::array<char, kLengthSize> out{};
  std::uint64_t v = n;
  for (std::size_t i = 0; i < kLengthSize; ++i) {
    out[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

std::string EncodeFrame(std::string_view body) {
  std::string out;
  out.reserve(kLengthSize + body.size());
  auto length = EncodeLength(body.size());
  out.append(length.data(), length.size());
  out.append(body);
  return out;
}

err::Result<std::size_t> DecodeLength(std::span<const char, kLengthSize> bytes) {
  std::uint64_t v = 0;
  // Byte 7 goes in first and byte 0 last, so 1C 00 .. 00 gives 28. The unsigned cast keeps 0xFF
  // from sign-extending over the other bytes.
  for (std::size_t i = kLengthSize; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  auto length = static_cast<std::int64_t>(v);
  if (length < 0 || static_cast<std::uint64_t>(length) > kMaxBodyLength)
    return fmt::Errorf(err::Kind::kProtocol, "Message length %d out of range (0 to %d bytes)", length, kMaxBodyLength);
  return static_cast<std::size_t>(length);
}

std::span<char> FrameReader::Want() {
  if (failed_) return {};
  if (!lengthKnown_) return std::span<char>(length_).subspan(got_);
  return std::span<char>(body_).subspan(got_);
}

err::Error FrameReader::Advance(std::size_t n) {
  if (n > Want().size()) {
    failed_ = true;
    return err::New("Frame reader advanced past the bytes it asked for");
  }
  got_ += n;
  if (lengthKnown_ || got_ < kLengthSize) return {};
  auto length = DecodeLength(length_);
  if (length.err) {
    failed_ = true;
    return length.err;
  }
  lengthKnown_ = true;
  // got_ now counts body bytes, so a zero length is Done() at once.
  got_ = 0;
  body_.resize(length.value);
  return {};
}

}  // namespace orvex::msg
