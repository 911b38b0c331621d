#include "conn/tls_buffers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace orvex::conn {
namespace {

TEST(BufferSlots, TakesOnlyRequestsOfItsSizesAndHandsOutEachSlotOnce) {
  BufferSlots s(3, 24 * 1024, 16 * 1024);
  ASSERT_TRUE(s.Reserved());
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(s.Size() % page, 0u);
  EXPECT_GE(s.Size(), 24u * 1024);

  const struct {
    std::size_t n;
    bool slot;
  } cases[] = {{16 * 1024 - 1, false}, {16 * 1024, true}, {21848, true}, {s.Size(), true}, {s.Size() + 1, false}};
  std::vector<void*> taken;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.n);
    void* p = s.Take(tc.n);
    EXPECT_EQ(p != nullptr, tc.slot);
    if (!p) continue;
    EXPECT_TRUE(s.Owns(p));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % page, 0u);
    for (void* q : taken) EXPECT_NE(p, q);
    std::memset(p, 0x5a, tc.n);  // the whole request is writable
    taken.push_back(p);
  }
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(s.Taken(), 3u);
  // All taken: the caller goes to the heap.
  EXPECT_EQ(s.Take(16 * 1024), nullptr);

  // Another pointer is not the slots' to take back.
  void* heap = std::malloc(16 * 1024);
  EXPECT_FALSE(s.Owns(heap));
  EXPECT_FALSE(s.Give(heap));
  std::free(heap);

  // The slot given back last is handed out first, while its lines are warm.
  EXPECT_TRUE(s.Give(taken[0]));
  EXPECT_TRUE(s.Give(taken[2]));
  EXPECT_EQ(s.Taken(), 1u);
  EXPECT_EQ(s.Take(17 * 1024), taken[2]);
  EXPECT_EQ(s.Take(17 * 1024), taken[0]);
  EXPECT_EQ(s.Take(17 * 1024), nullptr);
}

TEST(BufferSlots, ReleaseIdleReturnsOnlyIdleSlotsPages) {
  BufferSlots s(2, 24 * 1024, 16 * 1024);
  ASSERT_TRUE(s.Reserved());
  auto* idle = static_cast<unsigned char*>(s.Take(20 * 1024));
  auto* busy = static_cast<unsigned char*>(s.Take(20 * 1024));
  ASSERT_TRUE(idle && busy);
  std::memset(idle, 0xa5, s.Size());
  std::memset(busy, 0xa5, s.Size());
  EXPECT_TRUE(s.Give(idle));
  s.ReleaseIdle();
  // The busy slot keeps its bytes; the idle one's pages went back to the
  // system, so it comes back as fresh zero pages.
  for (std::size_t i = 0; i < s.Size(); ++i) ASSERT_EQ(busy[i], 0xa5) << i;
  auto* again = static_cast<unsigned char*>(s.Take(20 * 1024));
  ASSERT_EQ(again, idle);
  for (std::size_t i = 0; i < s.Size(); ++i) ASSERT_EQ(again[i], 0) << i;
}

}  // namespace
}  // namespace orvex::conn
