/*
 * Computes SipHash-1-3, a keyed 64-bit hash, with one round for each message word and three to
 * finish. Words are loaded as little-endian, so a message and key give the same value on any
 * machine.
 */
#include "vorn/meta/siphash.h"

#include <bit>
#include <cstring>

#include "vorn/base/endian.h"

namespace vorn::meta {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  // The order of these steps and the rotation counts define the hash; changing either changes the
  // results.
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> message, const SipKey& key) {
  const std::uint64_t k0 = base::load_le<std::uint64_t>(key.data());
  const std::uint64_t k1 = base::load_le<std::uint64_t>(key.data() + 8);
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};

  const std::size_t n = message.size();
  const std::uint8_t* p = message.data();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(base::load_le<std::uint64_t>(p + i));

  // The last word holds the remaining bytes and the message length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  // At most seven bytes are left, so they stay below the length byte. For 11 bytes, bytes 8 to 10
  // fill bits 0 to 23 and 0x0b sits at bit 56. An empty message still compresses one word.
  for (std::size_t i = 0; i < n % 8; ++i) last |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
  s.compress(last);

  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::string_view message, const SipKey& key) {
  return siphash13(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()),
                                                 message.size()),
                   key);
}

}  // namespace vorn::meta
