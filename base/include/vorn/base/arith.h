// Unsigned arithmetic that stops at the ends instead of wrapping: sizes, budgets and deadlines
// that come from outside (a disk's free space, a server's figure) must never wrap into a small
// number that lets too much through.
#pragma once

#include <chrono>
#include <concepts>
#include <limits>

namespace vorn::base {

template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

template <std::unsigned_integral T>
constexpr T saturating_sub(T a, T b) {
  return a > b ? static_cast<T>(a - b) : T{0};
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) {
  return (a != 0 && b > std::numeric_limits<T>::max() / a) ? std::numeric_limits<T>::max() : static_cast<T>(a * b);
}

// An instant `d` later, or the clock's last instant when that lies beyond its range (a deadline
// "for ever" must not wrap into the past). `d` is not negative.
template <class Clock, class Duration>
constexpr std::chrono::time_point<Clock, Duration> saturating_add(std::chrono::time_point<Clock, Duration> t,
                                                                  Duration d) {
  if (t.time_since_epoch() > Duration::max() - d) return std::chrono::time_point<Clock, Duration>::max();
  return t + d;
}

// a / b rounded up; `b` is not zero.
template <std::unsigned_integral T>
constexpr T ceil_div(T a, T b) {
  return static_cast<T>(a / b + (a % b != 0 ? 1 : 0));
}

}  // namespace vorn::base
