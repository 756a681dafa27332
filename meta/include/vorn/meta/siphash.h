// SipHash-1-3: the short-input keyed hash behind the tree's case-folded name index.
//
// The folded value of a name is fixed across builds and machines (it is compared, never stored,
// but every tree must agree with every other), so the hash is written here rather than taken from
// a library whose choice of function or seed could change under us.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorn::meta {

using SipKey = std::array<std::uint8_t, 16>;

// SipHash with one compression round per 8-byte word and three finalization rounds, over the
// bytes as given; the key is two little-endian 64-bit words.
std::uint64_t siphash13(std::span<const std::uint8_t> message, const SipKey& key);
std::uint64_t siphash13(std::string_view message, const SipKey& key);

}  // namespace vorn::meta
