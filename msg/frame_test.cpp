/*
 * Checks the frame codec at its edges: byte order, the length bounds, frames arriving in pieces of
 * different sizes, and refused input. The global allocator is replaced for this whole program so
 * that one test can prove a bad length is refused before its body is allocated. The reader tests
 * go through feed(), which plays the part of a connection's read loop.
 */
#include "msg/frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// The largest single allocation, to show that an announced length is
// checked before anything of that size is allocated.
static std::atomic<std::size_t> gLargestAlloc{0};

// Replaces the global operator new, so allocations by std::string inside the reader are seen too.
void* operator new(std::size_t n) {
  std::size_t seen = gLargestAlloc.load();
  // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once n is
  // no longer larger.
  while (n > seen && !gLargestAlloc.compare_exchange_weak(seen, n)) {
  }
  // malloc(0) may return null, which would look like a failure here, so a zero size asks for one
  // byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Both forms must pair with the malloc above, since the compiler may call either the sized or the
// unsized one.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace orvex::msg {
namespace {

std::string bytes(std::initializer_list<unsigned> b) {
  std::string s;
  for (unsigned v : b) s += static_cast<char>(v);
  return s;
}

// Feeds data to the reader in pieces of at most `piece` bytes, never more
// than it asks for; returns how much it took.
std::size_t feed(FrameReader& r, std::string_view data, std::size_t piece, err::Error& e) {
  std::size_t used = 0;
  while (used < data.size() && !r.Done() && !r.Failed()) {
    auto want = r.Want();
    std::size_t n = std::min({want.size(), piece, data.size() - used});
    std::memcpy(want.data(), data.data() + used, n);
    used += n;
    // Stores the result even when it is no error, so e reflects the last Advance() call.
    if ((e = r.Advance(n))) break;
  }
  return used;
}

const std::string kPingBody = R"({"Type":"Ping","Payload":{}})";

TEST(Frame, LengthBytes) {
  auto ping = EncodeLength(kPingBody.size());
  EXPECT_EQ(std::string(ping.data(), ping.size()), bytes({0x1C, 0, 0, 0, 0, 0, 0, 0}));
  // Four different bytes show the order, which the ping length, with one nonzero byte, cannot do
  // alone.
  auto big = EncodeLength(0x01020304);
  EXPECT_EQ(std::string(big.data(), big.size()), bytes({4, 3, 2, 1, 0, 0, 0, 0}));
  EXPECT_EQ(EncodeFrame(kPingBody), bytes({0x1C, 0, 0, 0, 0, 0, 0, 0}) + kPingBody);
  EXPECT_EQ(EncodeFrame(""), std::string(8, '\0'));
}

TEST(Frame, DecodeLengthBounds) {
  struct Case {
    std::string bytes;
    std::size_t want;
    const char* err;
  } cases[] = {
      {bytes({0, 0, 0, 0, 0, 0, 0, 0}), 0, nullptr},
      {bytes({0x1C, 0, 0, 0, 0, 0, 0, 0}), 28, nullptr},
      {bytes({0x00, 0x00, 0x04, 0, 0, 0, 0, 0}), 262144, nullptr},  // the bound itself
      {bytes({0x01, 0x00, 0x04, 0, 0, 0, 0, 0}), 0,
       "Message length 262145 out of range (0 to 262144 bytes)"},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0,
       "Message length -1 out of range (0 to 262144 bytes)"},
      {bytes({0, 0, 0, 0, 0, 0, 0, 0x80}), 0,
       "Message length -9223372036854775808 out of range (0 to 262144 bytes)"},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), 0,
       "Message length 9223372036854775807 out of range (0 to 262144 bytes)"},
      // 4 GiB plus 28: on a 32-bit target this must not wrap to 28.
      {bytes({0x1C, 0, 0, 0, 1, 0, 0, 0}), 0,
       "Message length 4294967324 out of range (0 to 262144 bytes)"},
  };
  // A row with err set expects that exact text; its want is not looked at.
  for (const auto& c : cases) {
    auto r = DecodeLength(std::span<const char, 8>(c.bytes.data(), 8));
    if (c.err) {
      EXPECT_EQ(r.err.Message(), c.err);
    } else {
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.value, c.want);
    }
  }
}

TEST(FrameReader, EveryPieceSizeAndEverySplit) {
  const std::string frame = bytes({0x1C, 0, 0, 0, 0, 0, 0, 0}) + kPingBody;
  // The next frame's bytes follow; the reader must not take any of them.
  const std::string stream = frame + bytes({0x02, 0, 0, 0, 0, 0, 0, 0}) + "{}";
  // From single bytes up to the whole stream in one piece: the count must stop at 36, 8 length
  // bytes plus 28 of body, however much is on offer.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    FrameReader r;
    err::Error e;
    EXPECT_EQ(feed(r, stream, piece, e), frame.size()) << piece;
    ASSERT_FALSE(e);
    ASSERT_TRUE(r.Done());
    EXPECT_EQ(r.TakeBody(), kPingBody);
  }
  // Cuts the frame once at each position, both ends included, and resumes the same reader. A split
  // of 8 leaves the length known and the body still empty.
  for (std::size_t split = 0; split <= frame.size(); ++split) {
    FrameReader r;
    err::Error e;
    std::size_t used = feed(r, std::string_view(frame).substr(0, split), frame.size(), e);
    EXPECT_EQ(used, split);
    EXPECT_EQ(r.Done(), split == frame.size());
    EXPECT_EQ(r.LengthKnown(), split >= 8);
    used += feed(r, std::string_view(frame).substr(split), frame.size(), e);
    EXPECT_EQ(used, frame.size());
    ASSERT_TRUE(r.Done()) << split;
    EXPECT_EQ(r.TakeBody(), kPingBody);
  }
}

TEST(FrameReader, ZeroLengthIsDoneAtOnce) {
  FrameReader r;
  err::Error e;
  // Eight zero bytes complete the frame, with no further Advance() needed for the body.
  feed(r, std::string(8, '\0'), 8, e);
  EXPECT_FALSE(e);
  EXPECT_TRUE(r.Done());
  EXPECT_TRUE(r.Want().empty());
  EXPECT_EQ(r.TakeBody(), "");
}

TEST(FrameReader, BadLengthFailsWithoutAllocating) {
  for (auto len : {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
                   bytes({0, 0, 0, 0x40, 0, 0, 0, 0}),  // 1 GiB
                   bytes({0, 0, 0, 0, 0, 0, 0, 0x40})}) {
    // Reset for each case, so that allocations made before it do not count.
    gLargestAlloc = 0;
    FrameReader r;
    err::Error e;
    // One byte at a time, the error comes with the eighth length byte, and "more" is left unread.
    feed(r, len + "more", 1, e);
    EXPECT_TRUE(e);
    EXPECT_TRUE(r.Failed());
    EXPECT_FALSE(r.Done());
    EXPECT_TRUE(r.Want().empty());
    EXPECT_LT(gLargestAlloc.load(), 4096u);
  }
}

TEST(FrameReader, RefusesMoreThanItAskedFor) {
  FrameReader r;
  // A new reader wants 8 bytes, so 9 is one too many.
  EXPECT_TRUE(r.Advance(9));
  EXPECT_TRUE(r.Failed());
}

}  // namespace
}  // namespace orvex::msg
