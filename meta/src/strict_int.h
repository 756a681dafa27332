// Integers of a fixed width as the node and row readers take them: a value beyond the field's
// width is "integer too large", the same as one beyond 64 bits, rather than an invalid value.
#pragma once

#include <cstdint>
#include <limits>

#include "vorn/codec/record.h"

namespace vorn::meta::detail {

[[nodiscard]] inline codec::Result<std::uint64_t> read_uint_within(codec::Val v, codec::Ctx ctx, std::uint64_t max) {
  auto r = codec::read_uint(v, ctx, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!r) return r;
  if (*r > max) return std::unexpected(codec::Error("integer too large", codec::ErrorKind::TooLarge).at(codec::skip_tags(v, ctx)));
  return r;
}

}  // namespace vorn::meta::detail
