// Read plans: a byte range of a file version as the chunk pieces that hold it, in file order.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "vorn/model/manifest.h"

namespace vorn::model {

// One piece of a plan: the bytes from `from` up to `to` (excluded) of a chunk's plain bytes,
// with from < to <= the chunk's len.
struct ChunkSlice {
  ChunkRef chunk;            // a copy
  std::uint64_t index = 0;   // the chunk's position in the manifest's list
  std::uint32_t from = 0;
  std::uint32_t to = 0;      // excluded
  friend bool operator==(const ChunkSlice&, const ChunkSlice&) = default;
};

struct [[nodiscard]] PlanError {
  struct Inverted {
    std::uint64_t start; std::uint64_t end;
    friend bool operator==(const Inverted&, const Inverted&) = default;
  };
  struct PastEnd {
    std::uint64_t end; std::uint64_t len;
    friend bool operator==(const PastEnd&, const PastEnd&) = default;
  };
  // The manifest breaks its own rules (it came from disk or a peer unchecked) so that the chunk
  // that should hold byte `at` does not: none starts at or before it, the one before it ends
  // short of it, the next in the list starts elsewhere or is empty, or the list ends before the
  // range does. Reported instead of stopping the process or planning wrong bytes.
  struct NoChunkAt {
    std::uint64_t at;
    friend bool operator==(const NoChunkAt&, const NoChunkAt&) = default;
  };
  std::variant<Inverted, PastEnd, NoChunkAt> v;

  std::string text() const;
  // The variant and its fields by name: "Inverted { start: 7, end: 5 }".
  std::string debug() const;
  friend bool operator==(const PlanError&, const PlanError&) = default;
};

// The pieces of chunks holding bytes `start` (included) to `end` (excluded), in file order, laid
// end to end exactly those bytes. Fails with Inverted, then PastEnd (tested in that order); an
// empty range gives an empty plan. Pure: reads the manifest, allocates only the result.
[[nodiscard]] std::expected<std::vector<ChunkSlice>, PlanError> plan_read(const Manifest& m, std::uint64_t start,
                                                            std::uint64_t end);

}  // namespace vorn::model
