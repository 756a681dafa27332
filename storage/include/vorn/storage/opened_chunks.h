// A store that can keep sealed chunks' opened (plain) form beside their sealed bytes, so that a
// reader taking one slice after another from the same sealed chunk opens it once. The ranged
// reader asks a store for this by a dynamic cast; stores that do not offer it are read as usual.
#pragma once

#include <cstdint>
#include <optional>

#include "vorn/model/hash.h"
#include "vorn/model/seal.h"

namespace vorn::storage {

class OpenedChunks {
 public:
  virtual ~OpenedChunks() = default;
  // The opened form of the chunk under key version `version`, when kept; counts as a read of the
  // chunk (the store's hit accounting applies).
  virtual std::optional<model::SharedBytes> opened(const model::ShardKey& key, std::uint32_t version) = 0;
  // Keeps the opened form of a chunk the store holds; best effort.
  virtual void keep_opened(const model::ShardKey& key, std::uint32_t version, model::SharedBytes plain) = 0;
};

}  // namespace vorn::storage
