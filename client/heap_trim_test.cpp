#include "client/heap_trim.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdlib>
#include <thread>
#include <vector>

#include "lib/thread/thread.h"

namespace orvex::client {
namespace {

// Small blocks a thread frees stay cached for it, in use to the heap (so no
// trim returns their pages); emptied, they are the heap's again.
TEST(HeapTrim, AThreadsCachedBlocksGoBackToTheHeap) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "only glibc's allocator caches blocks per thread";
#else
  if (thread::kSanitizerScale != 1) GTEST_SKIP() << "the sanitizers bring their own allocator";
  std::size_t cached = 0, emptied = 0;
  std::thread t([&] {
    std::vector<void*> blocks;
    blocks.reserve(1024);
    for (std::size_t n = 16; n <= 1024; n += 16) {
      for (int i = 0; i < 7; ++i) blocks.push_back(std::malloc(n));
    }
    for (void* p : blocks) std::free(p);
    cached = ::mallinfo2().uordblks;
    EmptyThreadCache();
    emptied = ::mallinfo2().uordblks;
  });
  t.join();
  // 7 blocks of each of the 64 sizes: about 230 KiB.
  EXPECT_GT(cached, emptied + 150 * 1024) << cached << " in use before, " << emptied << " after";
#endif
}

}  // namespace
}  // namespace orvex::client
