/*
 * Checks both pools through their counters and through buffer addresses, which show whether memory
 * was reused or newly allocated. Each test builds its own pool, so counts start at zero.
 */
#include "conn/leakybuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvex::conn {
namespace {

TEST(LeakyBuf, TheProcessPoolsSizes) {
  EXPECT_EQ(kLeakyBufSize, 256u);
  EXPECT_EQ(kLeakyBufMaxFree, 4096u);
}

TEST(LeakyBuf, GetMakesZeroedBuffersWhenEmptyAndReusesWhatWasPut) {
  LeakyBuf pool(kLeakyBufMaxFree, kLeakyBufSize);
  std::vector<char> a = pool.Get();
  ASSERT_EQ(a.size(), 256u);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return c == 0; }));
  a[0] = 'x';
  // Moving a vector hands over its storage, so this address stays valid in the pool and identifies
  // the buffer when it returns.
  const char* data = a.data();
  pool.Put(std::move(a));
  EXPECT_EQ(pool.Free(), 1u);
  std::vector<char> again = pool.Get();
  EXPECT_EQ(again.data(), data) << "the idle buffer comes back";
  EXPECT_EQ(again.size(), 256u);
  EXPECT_EQ(pool.Free(), 0u);
}

TEST(LeakyBuf, KeepsAtMostMaxFree) {
  LeakyBuf pool(kLeakyBufMaxFree, kLeakyBufSize);
  for (std::size_t i = 0; i < kLeakyBufMaxFree; ++i) pool.Put(std::vector<char>(256));
  EXPECT_EQ(pool.Free(), 4096u);
  pool.Put(std::vector<char>(256));
  EXPECT_EQ(pool.Free(), 4096u) << "a full pool drops the buffer";
  // Discards what it takes: an unreturned LeakyBuf buffer is simply freed, and the pool keeps no
  // record of it.
  for (std::size_t i = 0; i < kLeakyBufMaxFree; ++i) pool.Get();
  EXPECT_EQ(pool.Free(), 0u);
  EXPECT_EQ(pool.Get().size(), 256u);
}

TEST(LeakyBuf, PutOfAnotherSizeRaises) {
  LeakyBuf pool(kLeakyBufMaxFree, kLeakyBufSize);
  for (std::size_t size : {0u, 255u, 257u, 4096u}) {
    try {
      pool.Put(std::vector<char>(size));
      ADD_FAILURE() << size << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid buffer size that's put into leaky buffer") << size;
    }
  }
  EXPECT_EQ(pool.Free(), 0u);
}

TEST(CopyPool, LendsUpToItsTotalAndKeepsFewIdle) {
  EXPECT_EQ(kCopyBufSize, 16u * 1024);
  EXPECT_EQ(kCopyPoolTotal / kCopyBufSize, 256u);
  // The spare 100 bytes are lost in the division: 65636 / 16384 gives 4 loans.
  CopyPool pool(4 * kCopyBufSize + 100, kCopyBufSize, 2);
  std::vector<std::unique_ptr<char[]>> lent;
  for (int i = 0; i < 4; ++i) {
    lent.push_back(pool.Take());
    ASSERT_TRUE(lent.back()) << i;
  }
  EXPECT_EQ(pool.Out(), 4u);
  EXPECT_FALSE(pool.Take()) << "the total is lent";
  const char* first = lent[0].get();
  pool.Give(std::move(lent[0]));
  EXPECT_EQ(pool.Out(), 3u);
  std::unique_ptr<char[]> again = pool.Take();
  EXPECT_EQ(again.get(), first) << "an idle buffer is lent again";
  pool.Give(std::move(again));
  // Starts at 1 because the buffer of lent[0] went back through again. Idle buffers go from 1 to
  // 2, then the last two are freed.
  for (std::size_t i = 1; i < lent.size(); ++i) pool.Give(std::move(lent[i]));
  EXPECT_EQ(pool.Out(), 0u);
  EXPECT_EQ(pool.Free(), 2u) << "at most keep idle";
  pool.Give(nullptr);  // nothing lent: nothing changes
  EXPECT_EQ(pool.Out(), 0u);
  // 16383 / 16384 rounds down to 0 loans, so even the first Take is refused.
  EXPECT_FALSE(CopyPool(kCopyBufSize - 1, kCopyBufSize, 2).Take()) << "no room for one buffer";
}

}  // namespace
}  // namespace orvex::conn
