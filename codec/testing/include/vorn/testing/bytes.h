// Bytes for tests and benchmarks that must not compress or repeat: the same for the same seed.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>

#include "vorn/base/bytes.h"

namespace vorn::testing {

inline base::Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  base::Bytes b(n);
  std::mt19937_64 rng(seed);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t x = rng();
    std::memcpy(b.data() + i, &x, 8);
  }
  for (; i < n; ++i) b[i] = static_cast<std::uint8_t>(rng());
  return b;
}

}  // namespace vorn::testing
