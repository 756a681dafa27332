/*
 * Checks how durations are sorted into histogram buckets, how percentiles are read back from them,
 * and how Metrics turns its counters into a sample. Threads may record into one Metrics at once; a
 * sample holds the values of the moment it was taken, so the test takes a second one after the
 * threads have ended.
 */
#include "vorn/engine/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vorn::engine {
namespace {

TEST(Histogram, Buckets) {
  // 0 to 3 have a bucket each; from 4 on, each power of two is split into four. 1000 lies between
  // 512 and 1023, in the last quarter (896 and up), so its bucket is 4 * 9 + 3 = 39. Values from
  // 2^40 up share the last bucket, 159.
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 8}, {5, 9}, {7, 11}, {8, 12}, {1000, 39},
      {(1ull << 40) - 1, 159}, {1ull << 40, 159}, {UINT64_MAX, 159}};
  for (auto [v, b] : cases) EXPECT_EQ(Histogram::bucket_of(v), b) << v;
  // Every value lies below its bucket's bound, and at or above the bound before it.
  for (std::uint64_t v : {4ull, 5ull, 6ull, 7ull, 8ull, 999ull, 1000ull, 1023ull, 1024ull, 123456789ull}) {
    const std::size_t b = Histogram::bucket_of(v);
    EXPECT_LT(v, Histogram::bound_of(b)) << v;
    // Values step from bucket 3 straight to bucket 8, so bucket 8 has no neighbour in use just
    // below it to compare with.
    if (b > 8) {
      EXPECT_GE(v, Histogram::bound_of(b - 1)) << v;
    }
  }
  EXPECT_EQ(Histogram::bound_of(39), 1024u);
}

TEST(Histogram, Percentiles) {
  Histogram empty;
  EXPECT_EQ(empty.percentile(0.5), 0u);
  EXPECT_EQ(empty.max(), 0u);

  Histogram one;
  one.record_us(1000);
  EXPECT_EQ(one.percentile(0.5), 1000u);  // the bucket's bound, 1024, cut to the maximum
  EXPECT_EQ(one.percentile(0.95), 1000u);

  Histogram two;
  two.record_us(3);
  two.record_us(100);
  EXPECT_EQ(two.percentile(0.5), 3u);
  // 100 falls in the bucket for 96 to 111, whose bound lies past the maximum, so the answer is cut
  // to 100.
  EXPECT_EQ(two.percentile(0.95), 100u);
  EXPECT_EQ(two.count(), 2u);
}

TEST(Metrics, SampleAndConcurrentRecording) {
  Metrics m;
  // Recorded in microseconds and sampled in milliseconds: 1,500,000 becomes 1500.
  m.durable.record_us(1'500'000);
  Metrics::add(m.reads, 3);
  Metrics::add(m.bytes_written, 10);
  MetricsSample s = m.sample();
  EXPECT_EQ(s.durable_p50_ms, 1500u);
  EXPECT_EQ(s.durable_max_ms, 1500u);
  EXPECT_EQ(s.reads, 3u);
  EXPECT_EQ(s.bytes_written, 10u);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&m, t] {
      for (std::uint64_t i = 0; i < 10000; ++i) {
        m.cold_reads.record_us(i * static_cast<std::uint64_t>(t + 1));
        Metrics::add(m.reads_cold);
      }
    });
  for (auto& th : threads) th.join();
  s = m.sample();
  EXPECT_EQ(s.reads_cold, 40000u);
  EXPECT_EQ(m.cold_reads.count(), 40000u);
  // The largest value comes from the thread with t = 3: 9999 * 4 = 39996. The cold figures stay in
  // microseconds.
  EXPECT_EQ(s.cold_max_us, 9999u * 4);
}

}  // namespace
}  // namespace vorn::engine
