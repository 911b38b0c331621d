/*
 * Checks bucket placement, the rules for bounds, and counting from several threads, then the
 * per-key counters and their eviction. Expected figures are small enough to work out by hand from
 * the values fed in.
 */
#include "lib/metrics/buckets.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvex::metrics {
namespace {

TEST(Buckets, EachValueCountsInItsBucketAndAllAbove) {
  Buckets b{1, 5, 10};
  // A value on a bound belongs to that bound's bucket (le: at or below).
  for (double v : {0.5, 1.0, 1.5, 5.0, 11.0, 100.0}) b.Observe(v);
  BucketsSnapshot s = b.Snapshot();
  EXPECT_EQ(s.bounds, (std::vector<double>{1, 5, 10}));
  // 0.5 and 1.0 fall in the first bucket, 1.5 and 5.0 in the second, none in the third; 11 and 100
  // show only in the count of 6.
  EXPECT_EQ(s.atOrBelow, (std::vector<std::uint64_t>{2, 4, 4}));
  EXPECT_EQ(s.count, 6u);
  EXPECT_DOUBLE_EQ(s.sum, 119);
}

TEST(Buckets, BoundsMustAscend) {
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_THROW((Buckets{1, 1}), std::invalid_argument);
  EXPECT_THROW((Buckets{2, 1}), std::invalid_argument);
  EXPECT_NO_THROW({ Buckets b(kSecondsBounds); });
  EXPECT_NO_THROW({ Buckets b(kBytesBounds); });
}

TEST(Buckets, ConcurrentObservationsAreAllCounted) {
  Buckets b{10};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) b.Observe(i % 20);
    });
  }
  // Joining first makes the totals exact, since no Observe can still be running.
  for (auto& t : threads) t.join();
  BucketsSnapshot s = b.Snapshot();
  EXPECT_EQ(s.count, 40000u);
  EXPECT_EQ(s.atOrBelow[0], 4u * 5500);  // 0..10 of every 20
}

TEST(KeyedCounters, PerKeyAndZeroForAnUnknownKey) {
  KeyedCounters k(3);
  k.Add("a.example", 0, 1);
  k.Add("a.example", 2, 500);
  k.Add("b.example", 1, 7);
  k.Add("a.example", 2, 20);
  EXPECT_EQ(k.Get("a.example"), (std::vector<std::int64_t>{1, 0, 520}));
  EXPECT_EQ(k.Get("b.example"), (std::vector<std::int64_t>{0, 7, 0}));
  EXPECT_EQ(k.Get("c.example"), (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_THROW(k.Add("a.example", 3, 1), std::out_of_range);
}

TEST(KeyedCounters, KeepAtMostTheKeysAddedToLast) {
  KeyedCounters k(1);
  k.Add("kept", 0, 1);
  // These 255 keys and "kept" fill the map to exactly 256, so nothing is evicted yet.
  for (std::size_t i = 0; i < KeyedCounters::kMaxKeys - 1; ++i) k.Add("old" + std::to_string(i), 0, 1);
  k.Add("kept", 0, 1);  // now the key added to last
  k.Add("new", 0, 5);   // one over: "old0", reached longest ago, goes
  // A 2 proves the entry survived; evicted and made anew, it would have lost its first count.
  EXPECT_EQ(k.Get("kept"), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(k.Get("new"), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(k.Get("old0"), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(k.Get("old1"), (std::vector<std::int64_t>{1}));
}

}  // namespace
}  // namespace orvex::metrics
