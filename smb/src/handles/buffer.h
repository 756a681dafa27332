// Reads of the in-memory files the share shows ("._" files, named streams).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "vorn/base/bytes.h"
#include "vorn/smb_server/backend.h"

namespace vorn::smb {

// The bytes from min(offset, size) to min(offset + length, size), as a READ answers them.
inline smb_server::SharedBytes read_range(const base::Bytes& b, std::uint64_t offset, std::uint32_t length) {
  const auto from = static_cast<std::size_t>(std::min<std::uint64_t>(offset, b.size()));
  const auto to = static_cast<std::size_t>(std::min<std::uint64_t>(from + std::uint64_t{length}, b.size()));
  return std::make_shared<const base::Bytes>(b.begin() + static_cast<std::ptrdiff_t>(from),
                                             b.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace vorn::smb
