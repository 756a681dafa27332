// A value that must never reach a log, a test failure or a core dump longer than it is needed:
// keys, passwords, bearer tokens. `Secret<T>` holds the value, hands it out only through
// `expose()`, and has no text form: no stream operator (deleted), no formatter, and the one
// printable form (`debug()`, and what GoogleTest prints) is "<redacted>". The bytes are zeroed in
// place, with stores the compiler may not drop, when the secret is dropped, when it is moved from,
// and when a plain value is moved into it.
//
// It is copyable when `T` is, because the sets it guards are values handed to each caller; each
// copy wipes itself. Equality compares contiguous bytes in constant time (the sizes may differ
// in time). `T` is a trivially copyable type (an array of key bytes), a std::string, a
// std::vector of trivially copyable elements, or a std::optional of one of these.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <ostream>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::base {

// Zeroes `n` bytes at `p` through volatile stores, behind a compiler barrier: neither dead-store
// elimination nor the end of the object's lifetime lets the compiler leave them out.
void wipe_bytes(void* p, std::size_t n) noexcept;
// Whether `n` bytes at `a` and `b` are equal, in a time that depends only on `n`.
bool equal_bytes(const void* a, const void* b, std::size_t n) noexcept;

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};

template <class T>
concept growable_bytes = std::ranges::contiguous_range<T> && requires(T& t) {
  t.capacity();
  t.resize(std::size_t{});
  t.clear();
} && std::is_trivially_copyable_v<std::ranges::range_value_t<T>>;

template <class T>
void wipe_value(T& v) noexcept {
  if constexpr (is_optional<T>::value) {
    if (v) wipe_value(*v);
    v.reset();
  } else if constexpr (growable_bytes<T>) {
    // What lies between the size and the capacity is old content too: widen to the capacity
    // (no reallocation) so every byte the buffer holds is zeroed.
    v.resize(v.capacity());
    wipe_bytes(std::ranges::data(v), std::ranges::size(v) * sizeof(std::ranges::range_value_t<T>));
    v.clear();
  } else {
    static_assert(std::is_trivially_copyable_v<T>, "a Secret holds bytes, a string, a vector or an optional");
    wipe_bytes(&v, sizeof(T));
  }
}

template <class T>
bool equal_value(const T& a, const T& b) noexcept {
  if constexpr (is_optional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a || equal_value(*a, *b);
  } else if constexpr (std::ranges::contiguous_range<T>) {
    using E = std::ranges::range_value_t<T>;
    if (std::ranges::size(a) != std::ranges::size(b)) return false;
    return equal_bytes(std::ranges::data(a), std::ranges::data(b), std::ranges::size(a) * sizeof(E));
  } else {
    return a == b;
  }
}

}  // namespace detail

template <class T>
class Secret {
 public:
  Secret() = default;
  // Implicit on purpose: secrets come out of parsers and primitives as plain values, and the
  // wrapping is what matters. A value moved in leaves its source wiped.
  Secret(const T& value) : value_(value) {}  // NOLINT(google-explicit-constructor)
  Secret(T&& value) noexcept(std::is_nothrow_move_constructible_v<T>)  // NOLINT(google-explicit-constructor)
      : value_(std::move(value)) {
    detail::wipe_value(value);
  }
  // A string secret may be made from text directly.
  template <class S>
    requires(std::same_as<T, std::string> && std::convertible_to<S, std::string_view> &&
             !std::same_as<std::remove_cvref_t<S>, std::string>)
  Secret(const S& text) : value_(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)

  Secret(const Secret&) = default;
  Secret(Secret&& other) noexcept(std::is_nothrow_move_constructible_v<T>) : value_(std::move(other.value_)) {
    other.wipe();
  }
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      wipe();
      value_ = other.value_;
    }
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept(std::is_nothrow_move_assignable_v<T>) {
    if (this != &other) {
      wipe();
      value_ = std::move(other.value_);
      other.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  const T& expose() const { return value_; }
  T& expose() { return value_; }

  // Zeroes the value where it lies and leaves it empty (an array all zero).
  void wipe() noexcept { detail::wipe_value(value_); }

  // The only printable form.
  static constexpr std::string_view debug() { return "<redacted>"; }

  friend bool operator==(const Secret& a, const Secret& b) { return detail::equal_value(a.value_, b.value_); }
  friend bool operator==(const Secret& a, const T& b) { return detail::equal_value(a.value_, b); }

  template <class C, class Tr>
  friend std::basic_ostream<C, Tr>& operator<<(std::basic_ostream<C, Tr>&, const Secret&) = delete;
  // What GoogleTest prints for a secret in a failed assertion.
  friend void PrintTo(const Secret&, std::ostream* os) { *os << debug(); }

 private:
  T value_{};
};

}  // namespace vorn::base
