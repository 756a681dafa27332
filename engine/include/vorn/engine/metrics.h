// What the engine does, counted for the statistics the volume protocol reports and the daemon
// logs. Lock-free: recording is a few relaxed atomic additions, so the read and write paths never
// wait on it. A sample reads the fields one by one without a lock, so it may mix values from
// before and after a concurrent recording; no field is ever torn.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace vorn::engine {

// A latency distribution in microseconds. Each power of two is split into four buckets; values
// from 2^40 µs up land in the last one.
class Histogram {
 public:
  static constexpr std::size_t bucket_count = 160;

  static std::size_t bucket_of(std::uint64_t us);
  // The value that stands for bucket i: its exclusive upper bound (i itself below 4).
  static std::uint64_t bound_of(std::size_t bucket);

  void record_us(std::uint64_t us);

  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  std::uint64_t max() const { return max_.load(std::memory_order_relaxed); }
  std::uint64_t bucket(std::size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  // q in (0, 1]: the bound of the first bucket that reaches ceil(count × q) samples (at least 1),
  // cut to the maximum; 0 for an empty histogram; the maximum when recording races the walk.
  std::uint64_t percentile(double q) const;

 private:
  std::array<std::atomic<std::uint64_t>, bucket_count> buckets_{};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> max_{0};
};

struct MetricsSample {
  std::uint64_t reads = 0, reads_cold = 0, reads_failed = 0, bytes_read = 0;
  std::uint64_t writes = 0, bytes_written = 0;
  std::uint64_t files_durable = 0, files_settled = 0;
  std::uint64_t early_chunks = 0, early_bytes = 0;
  std::uint64_t warm_p50_us = 0, warm_p95_us = 0;
  std::uint64_t cold_p50_us = 0, cold_p95_us = 0, cold_max_us = 0;
  std::uint64_t write_p50_us = 0, write_p95_us = 0;
  std::uint64_t durable_p50_ms = 0, durable_p95_ms = 0, durable_max_ms = 0;
  friend bool operator==(const MetricsSample&, const MetricsSample&) = default;
};

// One per engine. The read path records reads, the write path writes, finalizing durability,
// early streaming its chunks; each adds to the counters directly.
struct Metrics {
  Histogram warm_reads;  // reads that fetched nothing from the store
  Histogram cold_reads;  // reads that did
  Histogram writes_us;
  Histogram durable;  // change to durability, in µs (ms × 1000)

  std::atomic<std::uint64_t> reads{0}, reads_cold{0}, reads_failed{0}, bytes_read{0};
  std::atomic<std::uint64_t> writes{0}, bytes_written{0};
  std::atomic<std::uint64_t> files_durable{0}, files_settled{0};
  std::atomic<std::uint64_t> early_chunks{0}, early_bytes{0};

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  MetricsSample sample() const;
};

}  // namespace vorn::engine
