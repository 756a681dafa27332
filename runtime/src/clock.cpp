/*
 * Time for coroutines from two sources: one reads the system's clocks and sleeps on an Asio timer,
 * the other keeps its own time, which moves only when it is advanced. Relative sleeps and both
 * time limits reduce to `sleep_until`, so code given a clock behaves alike on either. On the
 * manual clock a sleeper parks in a list with its deadline, and moving the time forward wakes
 * those that are due, all under the state's one mutex.
 */
#include "vorn/runtime/clock.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn/base/check.h"
#include "vorn/runtime/detail/waiters.h"

namespace vorn::runtime {

asio::awaitable<void> Clock::sleep(Duration d) {
  // A negative duration counts as zero: with d = -5 ms the deadline is now, not 5 ms ago.
  if (d <= Duration::zero()) d = Duration::zero();
  co_await sleep_until(now() + d);
}

Clock::Instant RealClock::now() const { return std::chrono::steady_clock::now(); }

Clock::WallTime RealClock::wall_now() const { return std::chrono::system_clock::now(); }

asio::awaitable<void> RealClock::sleep_until(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

std::shared_ptr<Clock> real_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

// ---- ManualClock -----------------------------------------------------------------------------

struct ManualClock::State : detail::Core {
  // Guarded by mutex. The monotonic reading starts a long way from the epoch so that code which
  // subtracts durations from `now` never goes below zero.
  Instant now{std::chrono::hours{24 * 365}};
  WallTime wall;
  detail::WaitList sleepers;  // `want` is the deadline in steady_clock ticks

  static std::uint64_t ticks(Instant t) {
    // Only deadlines later than `now` are parked, and `now` starts above zero and never goes back,
    // so the cast to unsigned keeps their order.
    return static_cast<std::uint64_t>(t.time_since_epoch().count());
  }

  // Under mutex: resumes every sleeper whose deadline has come, earliest first.
  void wake_due() {
    auto& items = sleepers.items();
    // The wake loop looks only at the front, so the list must be sorted first; a stable sort keeps
    // sleepers with equal deadlines in queue order.
    std::stable_sort(items.begin(), items.end(),
                     [](const detail::Waiter& a, const detail::Waiter& b) { return a.want < b.want; });
    const std::uint64_t limit = ticks(now);
    while (!sleepers.empty() && sleepers.front().want <= limit) sleepers.wake_front();
  }
};

ManualClock::ManualClock(WallTime wall) : state_(std::make_shared<State>()) { state_->wall = wall; }

ManualClock::~ManualClock() {
  std::lock_guard lock(state_->mutex);
  state_->sleepers.wake_all(asio::error::operation_aborted);
}

Clock::Instant ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

asio::awaitable<void> ManualClock::sleep_until(Instant deadline) {
  State& s = *state_;
  // A deadline already reached still goes through the executor once, as a real timer does.
  bool reached = false;
  {
    std::lock_guard lock(s.mutex);
    // The lock ends with this block, since a std::mutex must not be held across a co_await that
    // may resume on another thread.
    reached = deadline <= s.now;
  }
  if (reached) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return;
  }
  // The clock may have advanced since the lock was dropped, so the condition compares the deadline
  // again.
  co_await detail::park(state_, s.sleepers, State::ticks(deadline), nullptr,
                        [&] { return deadline <= s.now; });
}

void ManualClock::advance(Duration d) {
  VORN_CHECK(d >= Duration::zero(), "a manual clock only moves forward");
  std::lock_guard lock(state_->mutex);
  state_->now += d;
  state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  state_->wake_due();
}

void ManualClock::advance_to(Instant t) {
  Duration d{};
  {
    std::lock_guard lock(state_->mutex);
    // A `t` before the current time gives a negative `d`, which the check in `advance` refuses.
    // The lock is released first because `advance` takes the same non-recursive mutex.
    d = t - state_->now;
  }
  advance(d);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

std::optional<Clock::Instant> ManualClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  std::optional<Instant> best;
  // New sleepers are not in deadline order until the next `wake_due`, so all are scanned; with
  // none the result is empty.
  for (const auto& w : state_->sleepers.items()) {
    const Instant t{Duration{static_cast<Duration::rep>(w.want)}};
    if (!best || t < *best) best = t;
  }
  return best;
}

asio::awaitable<bool> with_timeout(Clock& clock, Clock::Duration d, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  // `||` cancels the side that loses and waits for it to end; index 0 means `op` came first.
  auto r = co_await (std::move(op) || clock.sleep(d));
  co_return r.index() == 0;
}

asio::awaitable<bool> with_deadline(Clock& clock, Clock::Instant deadline, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || clock.sleep_until(deadline));
  co_return r.index() == 0;
}

}  // namespace vorn::runtime
