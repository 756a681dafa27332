// Read plans: a byte range of a file version as the chunk pieces that hold it, in file order.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "vorn/model/manifest.h"

namespace vorn::model {

struct ChunkSlice {
  ChunkRef chunk;
  std::uint64_t index = 0;
  std::uint32_t from = 0;
  std::uint32_t to = 0;  // excluded
  friend bool operator==(const ChunkSlice&, const ChunkSlice&) = default;
};

struct PlanError {
  struct Inverted { std::uint64_t start; std::uint64_t end; };
  struct PastEnd { std::uint64_t end; std::uint64_t len; };
  // The manifest breaks its own rules (it came from disk or a peer unchecked) so that no chunk
  // holds the start of the range. Reported instead of stopping the process.
  struct NoChunkAt { std::uint64_t start; };
  std::variant<Inverted, PastEnd, NoChunkAt> v;

  std::string text() const;
  std::string debug() const;
};

std::expected<std::vector<ChunkSlice>, PlanError> plan_read(const Manifest& m, std::uint64_t start,
                                                            std::uint64_t end);

}  // namespace vorn::model
