/*
 * Counts durations in microseconds into buckets that widen with the value, so recording is cheap
 * and percentiles are estimates. Recording and reading use relaxed atomics without a lock, so a
 * sample taken during recording may mix older and newer values.
 */
#include "vorn/engine/metrics.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vorn::engine {

std::size_t Histogram::bucket_of(std::uint64_t us) {
  if (us < 4) return static_cast<std::size_t>(us);
  const auto p = static_cast<std::size_t>(63 - std::countl_zero(us));  // highest set bit, p >= 2
  const auto m = static_cast<std::size_t>((us >> (p - 2)) & 3);        // the two bits below it
  // Four buckets share each power of two: 100 has p = 6 and m = 2, so it lands in bucket 26 with
  // 96 to 111. Indexes 4 to 7 stay empty because p starts at 2.
  return std::min<std::size_t>(4 * p + m, bucket_count - 1);
}

std::uint64_t Histogram::bound_of(std::size_t bucket) {
  if (bucket <= 3) return bucket;
  const std::size_t p = bucket / 4, m = bucket % 4;
  // The first value past the bucket: 26 gives 7 << 4 = 112. This must stay the inverse of
  // bucket_of.
  return (static_cast<std::uint64_t>(m) + 5) << (p - 2);
}

void Histogram::record_us(std::uint64_t us) {
  buckets_[bucket_of(us)].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t seen = max_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once another thread has stored a maximum at
  // least as large.
  while (us > seen && !max_.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
  }
}

std::uint64_t Histogram::percentile(double q) const {
  const std::uint64_t n = count();
  if (n == 0) return 0;
  const std::uint64_t top = max();
  const double want = std::ceil(static_cast<double>(n) * q);
  const std::uint64_t target = want < 1 ? 1 : static_cast<std::uint64_t>(want);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < bucket_count; ++i) {
    sum += bucket(i);
    // Capped by the maximum: a lone sample of 100 reports 100, not 112.
    if (sum >= target) return std::min(top, bound_of(i));
  }
  // Reached when the buckets sum to less than the target, as when count_ is seen ahead of them.
  return top;
}

MetricsSample Metrics::sample() const {
  auto get = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  MetricsSample s;
  s.reads = get(reads);
  s.reads_cold = get(reads_cold);
  s.reads_failed = get(reads_failed);
  s.bytes_read = get(bytes_read);
  s.writes = get(writes);
  s.bytes_written = get(bytes_written);
  s.files_durable = get(files_durable);
  s.files_settled = get(files_settled);
  s.early_chunks = get(early_chunks);
  s.early_bytes = get(early_bytes);
  s.warm_p50_us = warm_reads.percentile(0.5);
  s.warm_p95_us = warm_reads.percentile(0.95);
  s.cold_p50_us = cold_reads.percentile(0.5);
  s.cold_p95_us = cold_reads.percentile(0.95);
  s.cold_max_us = cold_reads.max();
  s.write_p50_us = writes_us.percentile(0.5);
  s.write_p95_us = writes_us.percentile(0.95);
  s.durable_p50_ms = durable.percentile(0.5) / 1000;
  s.durable_p95_ms = durable.percentile(0.95) / 1000;
  s.durable_max_ms = durable.max() / 1000;
  return s;
}

}  // namespace vorn::engine
