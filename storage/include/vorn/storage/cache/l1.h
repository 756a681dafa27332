// `L1`: the memory tier of the chunk cache. Whole stored chunks by key, in recency order within a
// ceiling of bytes. It holds only bytes verified against their key before they were inserted and
// never verifies them itself. Buffers are shared, never copied.
//
// Concurrency: one reader-writer lock ("l1") over the state, held for each whole operation and
// never while waiting on anything else; any thread may call any operation. A read of the entry
// that is already the most recent (the next slice of the chunk being read) needs no reordering and
// takes the lock shared, so readers of one chunk do not queue behind each other; everything else
// takes it exclusively. Lookups, inserts and removals are constant time (a hash lookup and a list
// splice); eviction costs one step per evicted entry.
#pragma once

#include <cstdint>
#include <list>
#include <atomic>
#include <mutex>
#include <shared_mutex>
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
  // As `read`, for the opened (plain) form of a sealed entry kept beside it under key version
  // `version`; nothing (and no change) when the entry has none of that version.
  std::optional<std::pair<model::SharedBytes, runtime::Clock::Duration>> read_opened(const model::ShardKey& key,
                                                                                     std::uint32_t version);
  // Keeps the opened form of a held entry beside its sealed bytes, counted in the same ceiling
  // (older entries make room); nothing when the entry is not held. Recency is not changed.
  void keep_opened(const model::ShardKey& key, std::uint32_t version, model::SharedBytes plain);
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
    Entry(const model::ShardKey& k, model::SharedBytes b, runtime::Clock::Instant now)
        : key(k), bytes(std::move(b)), touched(now) {}
    model::ShardKey key;
    model::SharedBytes bytes;
    // Set by reads under the shared lock too, hence atomic; the rest changes only under the
    // exclusive lock.
    std::atomic<runtime::Clock::Instant> touched;
    model::SharedBytes opened;  // the plain form, when a reader kept it
    std::uint32_t opened_version = 0;
    std::uint64_t size() const { return (bytes ? bytes->size() : 0) + (opened ? opened->size() : 0); }
  };
  using List = std::list<Entry>;  // most recent first

  void erase_locked(List::iterator it);
  // `read` and `read_opened`: the bytes `pick` gives for the entry (none: no hit, no change), the
  // entry made the most recent and marked read now.
  template <class Pick>
  std::optional<std::pair<model::SharedBytes, runtime::Clock::Duration>> touch(const model::ShardKey& key,
                                                                                Pick pick);
  std::uint64_t trim_locked();

  const std::uint64_t max_bytes_;
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::shared_mutex mutex_;  // "l1": guards order_, index_, bytes_
  List order_;
  std::unordered_map<model::ShardKey, List::iterator> index_;
  std::uint64_t bytes_ = 0;
};

}  // namespace vorn::storage
