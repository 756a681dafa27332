// Time as code is given it. Everything that waits on time (time-outs, back-off, rests, expiry)
// takes a `Clock`, so tests drive time with a `ManualClock` instead of sleeping.
//
// Two readings: `now` is monotonic (for deadlines, expiry, rests), `wall_now` is the calendar
// time (for signatures and log stamps). A `ManualClock` moves both together.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace vorn::runtime {

namespace asio = boost::asio;

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  using WallTime = std::chrono::system_clock::time_point;

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  [[nodiscard]] virtual Instant now() const = 0;
  [[nodiscard]] virtual WallTime wall_now() const = 0;

  // Completes once `now() >= deadline` (at once, by a post, when it already is). A cancellation
  // point: a cancelled sleep throws operation_aborted.
  [[nodiscard]] virtual asio::awaitable<void> sleep_until(Instant deadline) = 0;

  // `sleep_until(now() + d)`; a zero or negative `d` completes at once.
  [[nodiscard]] asio::awaitable<void> sleep(Duration d);
};

// The real clocks: std::chrono::steady_clock and system_clock; sleeps use an Asio steady_timer
// on the caller's executor.
class RealClock final : public Clock {
 public:
  [[nodiscard]] Instant now() const override;
  [[nodiscard]] WallTime wall_now() const override;
  [[nodiscard]] asio::awaitable<void> sleep_until(Instant deadline) override;
};

// The process-wide real clock, for code that is given no other.
[[nodiscard]] std::shared_ptr<Clock> real_clock();

// A clock that moves only when a test moves it. Sleepers park until `advance`/`set` moves `now`
// to or past their deadline, and are then resumed (posted to their executors) in deadline order.
// All calls are safe from any thread; one internal mutex guards the reading and the sleepers.
class ManualClock final : public Clock {
  struct State;

 public:
  // Starts at an arbitrary monotonic reading well away from zero, and at `wall` calendar time
  // (2026-01-01T00:00:00Z by default).
  explicit ManualClock(WallTime wall = WallTime{std::chrono::seconds{1767225600}});
  ~ManualClock() override;

  [[nodiscard]] Instant now() const override;
  [[nodiscard]] WallTime wall_now() const override;
  [[nodiscard]] asio::awaitable<void> sleep_until(Instant deadline) override;

  // Moves both readings forward by `d` (d ≥ 0) and wakes every sleeper whose deadline is reached.
  void advance(Duration d);
  // Moves both readings so that `now() == t` (t ≥ now()).
  void advance_to(Instant t);

  // How many coroutines sleep on this clock now; tests wait for this to reach a count before
  // they advance, so the code under test has reached its wait.
  [[nodiscard]] std::size_t sleepers() const;
  // The earliest deadline of a sleeper, if any.
  [[nodiscard]] std::optional<Instant> next_deadline() const;

 private:
  std::shared_ptr<State> state_;
};

// Runs `op` and gives up when `d` passes first on `clock`: `op` is then cancelled (its
// cancellation completes before this returns) and the result is nothing. Exceptions of `op`
// other than its own cancellation pass through. A cancellation of the caller cancels both and
// throws operation_aborted.
template <class T>
[[nodiscard]] asio::awaitable<std::optional<T>> with_timeout(Clock& clock, Clock::Duration d,
                                                             asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || clock.sleep(d));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// As above for an operation without a result: true when it finished in time.
[[nodiscard]] asio::awaitable<bool> with_timeout(Clock& clock, Clock::Duration d,
                                                 asio::awaitable<void> op);

// As `with_timeout`, giving up at the instant `deadline` of `clock` (at once when it has passed).
template <class T>
[[nodiscard]] asio::awaitable<std::optional<T>> with_deadline(Clock& clock, Clock::Instant deadline,
                                                              asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || clock.sleep_until(deadline));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

[[nodiscard]] asio::awaitable<bool> with_deadline(Clock& clock, Clock::Instant deadline,
                                                  asio::awaitable<void> op);

}  // namespace vorn::runtime
