// The byte buffer every room passes around. Its allocator leaves new elements uninitialised on a
// resize: buffers are nearly always about to be overwritten whole (a read, a decryption, a copy),
// and zero-filling 8 MiB first costs as much as a fast cipher pass.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vorn::base {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  constexpr DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  // Value-less construction default-initialises: no zeroes for trivial types.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T, class U>
constexpr bool operator==(const DefaultInitAllocator<T>&, const DefaultInitAllocator<U>&) noexcept {
  return true;
}

// resize() leaves new bytes undefined; assign or construct with a value where zeroes are meant.
using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

inline Bytes to_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// The same bytes in a plain vector (what the codec writes) compare equal; found by argument-
// dependent lookup through the allocator, and used both ways round.
inline bool operator==(const Bytes& a, const std::vector<std::uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace vorn::base
