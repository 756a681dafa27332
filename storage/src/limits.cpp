/*
 * Paces the traffic to an object store. Each direction has a token bucket that refills at its
 * limit, and a shared cool-down holds back requests after the store asks for a slower pace.
 * ThrottledStore wraps another store: each call first waits out the cool-down, then runs and
 * reports its result, which sets the length of later pauses. Uploads pay for their bytes before
 * they are sent, downloads after they arrive.
 */
#include "vorn/storage/limits.h"

#include <algorithm>
#include <cmath>

#include <spdlog/spdlog.h>

namespace vorn::storage {
namespace {

using namespace std::chrono_literals;

// The xorshift in note would stay at zero forever if it began there. Clearing the lowest bit of
// the time and then mixing in an odd constant makes the seed odd, so never zero.
std::uint64_t jitter_seed(runtime::Clock::WallTime wall) {
  constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ull;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  if (ns < 0) return golden;
  return (static_cast<std::uint64_t>(ns) & ~std::uint64_t{1}) ^ golden;
}

}  // namespace

Limits::Limits(std::uint64_t up_bps, std::uint64_t down_bps, std::shared_ptr<runtime::Clock> clock)
    : clock_(std::move(clock)), up_bps_(up_bps), down_bps_(down_bps), jitter_(jitter_seed(clock_->wall_now())) {
  const auto now = clock_->now();
  // Both buckets start with the smallest capacity, whatever the limit, so a high limit does not
  // begin with a full second's burst.
  for (Bucket* b : {&up_, &down_}) {
    b->tokens = min_capacity_bytes;
    b->last_refill = now;
  }
}

// Takes effect without waking anyone: acquire reads the limit again on each turn of its loop.
void Limits::set(std::uint64_t up_bps, std::uint64_t down_bps) {
  up_bps_.store(up_bps);
  down_bps_.store(down_bps);
  spdlog::info("bandwidth limits set (0 = unlimited) up_bps={} down_bps={}", up_bps, down_bps);
}

// Null means success, which halves the base pause down to its starting value. Failures other than
// 429 and 503 change nothing.
void Limits::note(const StorageError* failure) {
  const std::uint64_t base = base_ms_.load(std::memory_order_relaxed);
  if (!failure) {
    base_ms_.store(std::max(base / 2, base_start_ms), std::memory_order_relaxed);
    return;
  }
  const auto status = failure->http_status();
  if (!status || (*status != 429 && *status != 503)) return;
  std::uint64_t x = jitter_.load(std::memory_order_relaxed);
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  jitter_.store(x, std::memory_order_relaxed);
  // The pause is at least half the base and less than one and a half times it: a base of 1000
  // gives 500 to 1499 ms. The spread keeps clients from all returning at once.
  const std::uint64_t delay = (x * 0x2545F4914F6CDD1Dull) % std::max<std::uint64_t>(base, 1) + base / 2;
  {
    std::lock_guard lock(cooldown_mutex_);
    cooldown_ = clock_->now() + std::chrono::milliseconds(delay);
  }
  // Doubles for the next slow-down answer, up to the maximum.
  base_ms_.store(std::min(2 * base, base_max_ms), std::memory_order_relaxed);
  cooldowns.fetch_add(1, std::memory_order_relaxed);
  spdlog::warn("store asked us to slow down; pausing requests pause_ms={}", delay);
}

boost::asio::awaitable<void> Limits::await_cooldown() {
  // Looks again after each sleep, since another request may have set a new cool-down meanwhile.
  // The lock is released before sleeping.
  for (;;) {
    std::optional<runtime::Clock::Duration> left;
    {
      std::lock_guard lock(cooldown_mutex_);
      if (cooldown_) {
        const auto now = clock_->now();
        if (*cooldown_ > now) left = *cooldown_ - now;
      }
    }
    if (!left) co_return;
    co_await clock_->sleep(std::min<runtime::Clock::Duration>(*left, longest_sleep));
  }
}

boost::asio::awaitable<void> Limits::acquire(Bucket& bucket, const std::atomic<std::uint64_t>& limit_bps,
                                             std::uint64_t n) {
  const auto start = clock_->now();
  bool waited = false;
  for (;;) {
    const std::uint64_t limit = limit_bps.load();
    // A limit of 0 means unlimited, so setting it also lets go those already waiting.
    if (limit == 0 || n == 0) break;
    double deficit = 0;
    {
      std::lock_guard lock(bucket.mutex);
      const auto now = clock_->now();
      const auto elapsed = now > bucket.last_refill ? now - bucket.last_refill : runtime::Clock::Duration::zero();
      const double rate = static_cast<double>(limit);
      // One second's worth of tokens, but never less than the minimum, so that a very low limit
      // still allows a useful burst.
      const double capacity = std::max(rate, min_capacity_bytes);
      bucket.tokens = std::min(bucket.tokens + std::chrono::duration<double>(elapsed).count() * rate, capacity);
      bucket.last_refill = now;
      // Capped at the capacity, as the bucket could never hold enough for a larger request. With
      // rate and capacity both 1000000, a request of 3000000 goes once the bucket is full and
      // leaves it at -2000000, so the next one waits at least two seconds.
      const double need = std::min(static_cast<double>(n), capacity);
      if (bucket.tokens >= need) {
        // The whole n: a request larger than the capacity leaves the bucket in debt.
        bucket.tokens -= static_cast<double>(n);
        break;
      }
      deficit = need - bucket.tokens;
    }
    waited = true;
    const auto wait = std::chrono::duration_cast<runtime::Clock::Duration>(
        std::chrono::duration<double>(deficit / static_cast<double>(limit)));
    // At least one tick, as a tiny deficit can round to zero and the loop would spin; at most
    // longest_sleep, so a changed limit is noticed in time.
    co_await clock_->sleep(std::min<runtime::Clock::Duration>(std::max(wait, runtime::Clock::Duration(1)), longest_sleep));
  }
  if (waited) {
    // Counted once per call, however many sleeps it took.
    throttle_waits.fetch_add(1, std::memory_order_relaxed);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_->now() - start).count();
    throttle_wait_us.fetch_add(static_cast<std::uint64_t>(std::max<decltype(us)>(us, 0)), std::memory_order_relaxed);
  }
}

LimitsSample Limits::sample() const {
  LimitsSample s;
  {
    std::lock_guard lock(cooldown_mutex_);
    if (cooldown_) {
      const auto now = clock_->now();
      // A cool-down that is over stays stored and is simply not reported; a remainder under one
      // millisecond shows as 0.
      if (*cooldown_ > now)
        s.cooldown_remaining_ms =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*cooldown_ - now).count());
    }
  }
  s.up_bps = up_bps_.load();
  s.down_bps = down_bps_.load();
  s.up_bytes = up_bytes.load(std::memory_order_relaxed);
  s.down_bytes = down_bytes.load(std::memory_order_relaxed);
  s.throttle_waits = throttle_waits.load(std::memory_order_relaxed);
  s.throttle_wait_us = throttle_wait_us.load(std::memory_order_relaxed);
  s.cooldowns = cooldowns.load(std::memory_order_relaxed);
  return s;
}

// ---- The layer ----------------------------------------------------------------------------------

boost::asio::awaitable<void> ThrottledStore::pay_down(std::uint64_t n) {
  // The size is known only once the bytes are here, so the wait delays handing them over and,
  // through the bucket, later reads.
  co_await limits_->acquire(limits_->down(), limits_->down_limit(), n);
  limits_->down_bytes.fetch_add(n, std::memory_order_relaxed);
}

Task<void> ThrottledStore::put(model::ShardKey key, SharedBytes bytes) {
  co_await limits_->await_cooldown();
  // Taken before the bytes are moved into the inner call. A null pointer counts as 0 bytes, which
  // acquire lets through at once.
  const std::uint64_t n = bytes ? bytes->size() : 0;
  co_await limits_->acquire(limits_->up(), limits_->up_limit(), n);
  // Counted before the upload runs, so failed puts are included.
  limits_->up_bytes.fetch_add(n, std::memory_order_relaxed);
  auto r = co_await inner_->put(key, std::move(bytes));
  limits_->note(r);
  co_return r;
}

Task<SharedBytes> ThrottledStore::get(model::ShardKey key) {
  co_await limits_->await_cooldown();
  auto r = co_await inner_->get(key);
  limits_->note(r);
  // Only a successful read pays, as a failed one has no bytes to measure.
  if (r) co_await pay_down((*r)->size());
  co_return r;
}

Task<SharedBytes> ThrottledStore::get_origin(model::ShardKey key) {
  co_await limits_->await_cooldown();
  auto r = co_await inner_->get_origin(key);
  limits_->note(r);
  // Origin reads draw on the same download bucket as ordinary ones.
  if (r) co_await pay_down((*r)->size());
  co_return r;
}

// Moves no chunk bytes, so it observes the cool-down but pays no tokens.
Task<std::optional<std::uint64_t>> ThrottledStore::head(model::ShardKey key) {
  co_await limits_->await_cooldown();
  auto r = co_await inner_->head(key);
  limits_->note(r);
  co_return r;
}

Task<std::optional<std::uint64_t>> ThrottledStore::head_origin(model::ShardKey key) {
  co_await limits_->await_cooldown();
  auto r = co_await inner_->head_origin(key);
  limits_->note(r);
  co_return r;
}

Task<void> ThrottledStore::delete_(model::ShardKey key) {
  co_await limits_->await_cooldown();
  auto r = co_await inner_->delete_(key);
  limits_->note(r);
  co_return r;
}

}  // namespace vorn::storage
