#include "vorn/base/secret.h"

namespace vorn::base {

void wipe_bytes(void* p, std::size_t n) noexcept {
  auto* q = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) q[i] = 0;
  // The barrier tells the compiler the zeroed memory may be read by anyone, so the stores stay
  // even when the object dies right after.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

bool equal_bytes(const void* a, const void* b, std::size_t n) noexcept {
  const auto* x = static_cast<const volatile unsigned char*>(a);
  const auto* y = static_cast<const volatile unsigned char*>(b);
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff = static_cast<unsigned char>(diff | (x[i] ^ y[i]));
  return diff == 0;
}

}  // namespace vorn::base
