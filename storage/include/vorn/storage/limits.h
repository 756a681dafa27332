// Bandwidth limits and store slow-down: `Limits` holds the upload and download token buckets
// (rates changeable at run time, 0 = unlimited) and the cool-down every request honours after the
// store answered 429 or 503; `ThrottledStore` is the layer that applies them. Cache hits sit
// above it and cost no tokens.
//
// Locks: "bucket" (one std::mutex per bucket) only around the refill arithmetic, "cooldown" only
// to read or write the instant; none is held across a sleep or a store request. Waiting tasks
// sleep on the clock given at creation in slices of at most 250 ms and re-read the limit and the
// cool-down each time. The base and the jitter state are lock-free atomics; counters are relaxed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "vorn/runtime/clock.h"
#include "vorn/storage/blob_store.h"

namespace vorn::storage {

struct LimitsSample {
  std::uint64_t up_bps = 0, down_bps = 0, up_bytes = 0, down_bytes = 0, throttle_waits = 0, throttle_wait_us = 0,
                cooldowns = 0, cooldown_remaining_ms = 0;
  friend bool operator==(const LimitsSample&, const LimitsSample&) = default;
};

class Limits {
 public:
  struct Bucket {
    std::mutex mutex;  // "bucket"
    double tokens = 0;
    runtime::Clock::Instant last_refill;
  };
  static constexpr double min_capacity_bytes = 4194304.0;
  static constexpr std::uint64_t base_start_ms = 1000, base_max_ms = 60000;
  static constexpr auto longest_sleep = std::chrono::milliseconds(250);

  Limits(std::uint64_t up_bps, std::uint64_t down_bps, std::shared_ptr<runtime::Clock> clock = runtime::real_clock());

  void set(std::uint64_t up_bps, std::uint64_t down_bps);
  // Adapts the slow-down to one request's outcome (none: success).
  void note(const StorageError* failure);
  template <class T>
  void note(const Result<T>& r) {
    note(r ? nullptr : &r.error());
  }
  boost::asio::awaitable<void> await_cooldown();
  boost::asio::awaitable<void> acquire(Bucket& bucket, const std::atomic<std::uint64_t>& limit, std::uint64_t n);
  LimitsSample sample() const;

  Bucket& up() { return up_; }
  Bucket& down() { return down_; }
  const std::atomic<std::uint64_t>& up_limit() const { return up_bps_; }
  const std::atomic<std::uint64_t>& down_limit() const { return down_bps_; }
  std::uint64_t base_ms() const { return base_ms_.load(std::memory_order_relaxed); }
  double tokens(Bucket& b) {
    std::lock_guard lock(b.mutex);
    return b.tokens;
  }
  std::atomic<std::uint64_t> up_bytes{0}, down_bytes{0}, throttle_waits{0}, throttle_wait_us{0}, cooldowns{0};

 private:
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex cooldown_mutex_;  // "cooldown": guards cooldown_
  std::optional<runtime::Clock::Instant> cooldown_;
  std::atomic<std::uint64_t> up_bps_, down_bps_;
  Bucket up_, down_;
  std::atomic<std::uint64_t> base_ms_{base_start_ms};
  std::atomic<std::uint64_t> jitter_;
};

class ThrottledStore final : public BlobStore {
 public:
  ThrottledStore(SharedStore inner, std::shared_ptr<Limits> limits)
      : inner_(std::move(inner)), limits_(std::move(limits)) {}

  Task<void> put(model::ShardKey key, SharedBytes bytes) override;
  Task<SharedBytes> get(model::ShardKey key) override;
  Task<std::optional<std::uint64_t>> head(model::ShardKey key) override;
  Task<void> delete_(model::ShardKey key) override;
  Task<void> prefetch(model::ShardKey key) override { return inner_->prefetch(key); }
  Task<std::optional<std::uint64_t>> head_origin(model::ShardKey key) override;
  Task<SharedBytes> get_origin(model::ShardKey key) override;
  bool verifies_reads() const override { return inner_->verifies_reads(); }

  boost::asio::awaitable<void> pay_down(std::uint64_t n);
  const std::shared_ptr<Limits>& limits() const { return limits_; }

 private:
  SharedStore inner_;
  std::shared_ptr<Limits> limits_;
};

}  // namespace vorn::storage
