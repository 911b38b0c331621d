#include "conn/tls_buffers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace orvex::conn {
namespace {

TEST(BufferSlots, TakesOnlyRequestsOfItsSizesAndHandsOutEachSlotOnce) {
  BufferSlots s(1, 3, 24 * 1024, 16 * 1024);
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
  BufferSlots s(1, 2, 24 * 1024, 16 * 1024);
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

TEST(BufferSlots, ReservesChunksAsTheyAreNeededAndGivesIdleOnesBack) {
  BufferSlots s(3, 2, 24 * 1024, 16 * 1024);
  const std::size_t chunk = 2 * s.Size();
  EXPECT_EQ(s.ReservedBytes(), 0u);  // nothing before the first buffer
  std::vector<void*> taken;
  for (std::size_t want : {1u, 1u, 2u, 2u, 3u, 3u}) {
    taken.push_back(s.Take(20 * 1024));
    ASSERT_NE(taken.back(), nullptr);
    EXPECT_EQ(s.ReservedBytes(), want * chunk);
  }
  EXPECT_EQ(s.Take(20 * 1024), nullptr);  // all chunks full: the heap
  for (void* p : taken) EXPECT_TRUE(s.Owns(p));

  // Chunks 1 and 2 idle: the sweep keeps one of them for the next
  // connection and lets the other go.
  for (std::size_t i = 2; i < 6; ++i) EXPECT_TRUE(s.Give(taken[i]));
  s.ReleaseIdle();
  EXPECT_EQ(s.ReservedBytes(), 2 * chunk);
  EXPECT_FALSE(s.Owns(taken[4]) && s.Owns(taken[2])) << "one idle chunk is gone";
  // The first chunks are filled first, so the later ones empty.
  EXPECT_TRUE(s.Give(taken[0]));
  EXPECT_EQ(s.Take(20 * 1024), taken[0]);

  // A chunk reserved again after its release works as new.
  std::vector<void*> more;
  for (int i = 0; i < 4; ++i) {
    more.push_back(s.Take(20 * 1024));
    ASSERT_NE(more.back(), nullptr) << i;
    std::memset(more.back(), 0x33, s.Size());
  }
  EXPECT_EQ(s.ReservedBytes(), 3 * chunk);
  EXPECT_EQ(s.Taken(), 6u);
  for (void* p : more) EXPECT_TRUE(s.Give(p));
  EXPECT_TRUE(s.Give(taken[0]));
  EXPECT_TRUE(s.Give(taken[1]));
  s.ReleaseIdle();
  EXPECT_EQ(s.ReservedBytes(), chunk);
  EXPECT_EQ(s.Taken(), 0u);
}

// Each thread keeps the last slots it gave back for itself, without the
// lock; on many threads at once no slot is ever handed out twice, and the
// sweep takes the kept ones back like any idle slot.
TEST(BufferSlots, ThreadsKeepTheirLastSlotsAndNeverShareOne) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  BufferSlots s(4, 16, 24 * 1024, 16 * 1024);
  std::vector<std::thread> threads;
  std::vector<int> faults(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&s, &faults, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto* a = static_cast<unsigned char*>(s.Take(17 * 1024));
        auto* b = static_cast<unsigned char*>(s.Take(17 * 1024));
        if (!a || !b || a == b) {
          ++faults[t];
          continue;
        }
        std::memset(a, t, 17 * 1024);
        std::memset(b, t + 100, 17 * 1024);
        std::this_thread::yield();
        // Another thread writing the same slot would show here.
        for (std::size_t i = 0; i < 17 * 1024; i += 512) {
          if (a[i] != t || b[i] != t + 100) ++faults[t];
        }
        s.Give(a);
        s.Give(b);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << t;
  EXPECT_EQ(s.Taken(), 0u);

  // A lone thread gets back the slots it gave, last first.
  void* x = s.Take(20 * 1024);
  void* y = s.Take(20 * 1024);
  ASSERT_TRUE(x && y);
  EXPECT_TRUE(s.Give(x));
  EXPECT_TRUE(s.Give(y));
  EXPECT_EQ(s.Take(20 * 1024), y);
  EXPECT_EQ(s.Take(20 * 1024), x);
  std::memset(x, 0xa5, s.Size());
  std::memset(y, 0xa5, s.Size());
  EXPECT_TRUE(s.Give(x));
  EXPECT_TRUE(s.Give(y));

  // The sweep empties every shelf: all chunks idle, one is kept, every slot
  // is free in it again (all 16 can be taken before a second chunk), and
  // the shelved slots' pages went back to the system too.
  s.ReleaseIdle();
  EXPECT_EQ(s.ReservedBytes(), 16 * s.Size());
  std::set<void*> seen;
  for (int i = 0; i < 16; ++i) seen.insert(s.Take(20 * 1024));
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_EQ(seen.count(nullptr), 0u);
  for (void* p : {x, y}) {
    if (!seen.count(p)) continue;  // in the chunk that was let go
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < s.Size(); i += 1024) ASSERT_EQ(b[i], 0) << i;
  }
  EXPECT_EQ(s.ReservedBytes(), 16 * s.Size());
  EXPECT_EQ(s.Taken(), 16u);
}

// A thread that ends leaves its shelf to the next thread: threads that come
// and go do not wrap round onto the shelves of the ones still running.
TEST(BufferSlots, AThreadThatEndsLeavesItsShelfToTheNext) {
  BufferSlots s(1, 4, 24 * 1024, 16 * 1024);
  void* given = nullptr;
  std::thread([&] {
    given = s.Take(20 * 1024);
    s.Give(given);
  }).join();
  ASSERT_NE(given, nullptr);
  void* taken = nullptr;
  std::thread([&] { taken = s.Take(20 * 1024); }).join();
  EXPECT_EQ(taken, given);
  EXPECT_EQ(s.Taken(), 1u);
}

void fill(void* p, std::size_t n, unsigned char seed) {
  auto* b = static_cast<unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
}

bool holds(const void* p, std::size_t n, unsigned char seed) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != static_cast<unsigned char>(seed + i * 7)) return false;
  }
  return true;
}

// OpenSSL grows its buffers with realloc: the bytes follow a buffer from
// the heap into a slot and from a slot out to the heap.
TEST(SlotRealloc, MovesBetweenASlotAndTheHeapKeepingTheContents) {
  BufferSlots s(1, 1, 24 * 1024, 16 * 1024);

  // Heap to slot: grown to a slot's size.
  void* p = SlotMalloc(s, 1000);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(s.Owns(p));
  fill(p, 1000, 1);
  p = SlotRealloc(s, p, 20 * 1024);
  ASSERT_TRUE(s.Owns(p));
  EXPECT_TRUE(holds(p, 1000, 1));
  EXPECT_EQ(s.Taken(), 1u);

  // Within the slot: the same place, shrinking or growing up to its size.
  fill(p, 20 * 1024, 2);
  EXPECT_EQ(SlotRealloc(s, p, 17 * 1024), p);
  EXPECT_EQ(SlotRealloc(s, p, s.Size()), p);
  EXPECT_TRUE(holds(p, 20 * 1024, 2));

  // A second buffer finds the one slot taken and stays on the heap, grown
  // there with its bytes.
  void* h = SlotMalloc(s, 500);
  fill(h, 500, 3);
  h = SlotRealloc(s, h, 18 * 1024);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(s.Owns(h));
  EXPECT_TRUE(holds(h, 500, 3));

  // Slot to heap: grown past a slot; the whole slot's bytes come along and
  // the slot is free again.
  fill(p, s.Size(), 4);
  p = SlotRealloc(s, p, s.Size() + 4096);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(s.Owns(p));
  EXPECT_TRUE(holds(p, s.Size(), 4));
  EXPECT_EQ(s.Taken(), 0u);

  // And the heap buffer takes the freed slot when it grows again.
  h = SlotRealloc(s, h, 19 * 1024);
  ASSERT_TRUE(s.Owns(h));
  EXPECT_TRUE(holds(h, 500, 3));

  SlotFree(s, p);
  SlotFree(s, h);
  EXPECT_EQ(s.Taken(), 0u);
  // Null is a plain allocation.
  void* n = SlotRealloc(s, nullptr, 20 * 1024);
  EXPECT_TRUE(s.Owns(n));
  SlotFree(s, n);
}

}  // namespace
}  // namespace orvex::conn
