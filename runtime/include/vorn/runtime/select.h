// `Select`: a task's fair wait over several sources at once. Each source is a ready flag that
// other tasks raise (a notification, a stop request) or that a deadline on the task's clock
// raises (a timer). A wait takes exactly one ready source, looking from a starting source the
// caller picks (a random one, so that no source starves another), and leaves every other ready
// source ready for the next wait: a raise given while nobody waits stays stored, and several
// raises of one source collapse into one.
//
// One internal mutex guards the flags and deadlines, held for a few instructions; `raise` and
// `raise_at` are safe from any thread and never block. One task waits at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "vorn/runtime/clock.h"

namespace vorn::runtime {

class Select {
  struct State;

 public:
  using Mask = std::uint64_t;  // bit i: source i
  static constexpr std::size_t max_sources = 64;
  static constexpr Mask all = ~Mask{0};

  Select(std::shared_ptr<Clock> clock, std::size_t sources);
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;
  ~Select();

  // Marks the source ready now.
  void raise(std::size_t source);
  // Makes the source ready once the clock reaches `at` (replacing any earlier deadline of it).
  void raise_at(std::size_t source, Clock::Instant at);
  // Forgets the source's readiness and its deadline.
  void clear(std::size_t source);

  // Waits until one of the sources in `among` is ready, takes it (clearing its flag or deadline)
  // and answers it; the sources are looked at in order from `start` (modulo the count). Sources
  // outside `among` keep what they hold. A cancellation point: a cancelled wait takes nothing.
  [[nodiscard]] boost::asio::awaitable<std::size_t> take(std::size_t start, Mask among = all);
  // As `take`, from a random starting source.
  [[nodiscard]] boost::asio::awaitable<std::size_t> take_any(Mask among = all);

  // Takes a ready source of `among` without waiting, looking from `start`; none when none is.
  [[nodiscard]] std::optional<std::size_t> poll(std::size_t start, Mask among = all);

  [[nodiscard]] std::size_t sources() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn::runtime
