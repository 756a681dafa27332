// `L1`: the memory tier of the chunk cache. Whole stored chunks by key, in recency order within a
// ceiling of bytes. It holds only bytes verified against their key before they were inserted and
// never verifies them itself. Buffers are shared, never copied.
//
// Concurrency: one mutex ("l1") over the state, held for each whole operation and never while
// waiting on anything else; any thread may call any operation. Lookups, inserts and removals are
// constant time (a hash lookup and a list splice); eviction costs one step per evicted entry.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "vorn/model/hash.h"
#include "vorn/model/seal.h"
#include "vorn/runtime/clock.h"

namespace vorn::storage {

class L1 {
 public:
  L1(std::uint64_t max_bytes, std::shared_ptr<runtime::Clock> clock);

  // A hit becomes the most recent entry; its touched time stays.
  std::optional<model::SharedBytes> get(const model::ShardKey& key);
  // A hit becomes the most recent entry; returns the time since it was last inserted or read, and
  // marks it read now.
  std::optional<std::pair<model::SharedBytes, runtime::Clock::Duration>> read(const model::ShardKey& key);
  // Recency is not changed.
  bool contains(const model::ShardKey& key) const;
  // The number of entries evicted to make room. A chunk longer than the ceiling is dropped.
  std::uint64_t insert(const model::ShardKey& key, model::SharedBytes bytes);
  void remove(const model::ShardKey& key);
  std::uint64_t bytes() const;
  std::uint64_t max_bytes() const { return max_bytes_; }
  void clear();

 private:
  struct Entry {
    model::ShardKey key;
    model::SharedBytes bytes;
    runtime::Clock::Instant touched;
  };
  using List = std::list<Entry>;  // most recent first

  void erase_locked(List::iterator it);

  const std::uint64_t max_bytes_;
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mutex_;  // "l1": guards order_, index_, bytes_
  List order_;
  std::unordered_map<model::ShardKey, List::iterator> index_;
  std::uint64_t bytes_ = 0;
};

}  // namespace vorn::storage
