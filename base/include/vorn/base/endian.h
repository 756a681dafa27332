// Fixed-width integers read from and written to byte buffers in little- or big-endian order.
// Every wire and file format here goes through these; none reads an integer by casting a
// pointer (alignment and byte order both vary).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorn::base {

template <std::unsigned_integral T>
constexpr T load_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | static_cast<T>(static_cast<T>(p[i]) << (8 * i)));
  return v;
}

template <std::unsigned_integral T>
constexpr T load_be(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(static_cast<T>(v << 8) | p[i]);
  return v;
}

template <std::unsigned_integral T>
constexpr void store_le(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <std::unsigned_integral T>
constexpr void store_be(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[sizeof(T) - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads at `at` in a span; the caller has checked that `at + sizeof(T)` fits.
template <std::unsigned_integral T>
constexpr T load_le(std::span<const std::uint8_t> b, std::size_t at) {
  return load_le<T>(b.data() + at);
}
template <std::unsigned_integral T>
constexpr T load_be(std::span<const std::uint8_t> b, std::size_t at) {
  return load_be<T>(b.data() + at);
}

}  // namespace vorn::base
