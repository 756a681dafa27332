// An in-memory chunk store for the cache and reader tests: counts requests, hands out damaged
// copies on demand, can hold every `get` at a gate, and records how many gets run at once.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "vorn/runtime/sync.h"
#include "vorn/storage/blob_store.h"

namespace vorn::storage::testing {

// Keeps chunks in a map behind a mutex, with an event as a gate that `put` and `get` pass before
// they touch the map; `head` and `delete_` skip the gate. Each request is counted on entry, so a
// get still waiting at the gate already shows in `gets`. Past the gate, a failure set by
// `fail_with` wins over a lookup, and a lookup over damage. The mutex is taken only after the
// wait, so it is not held while a coroutine is suspended.
class FakeStore final : public BlobStore {
 public:
  // Stores `bytes` under their own key; the key.
  model::ShardKey add(model::Bytes bytes) {
    auto key = model::ShardKey::for_stored_bytes(bytes);
    std::lock_guard lock(mutex_);
    objects_[key] = std::make_shared<const model::Bytes>(std::move(bytes));
    return key;
  }
  // The next `n` gets of `key` return a copy with its first byte flipped.
  void damage(const model::ShardKey& key, int n) {
    std::lock_guard lock(mutex_);
    damaged_[key] = n;
  }
  void fail_with(std::optional<StorageError> e) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(e);
  }
  // While held, every get waits for `release`.
  void hold() { gate_.reset(); }
  void release() { gate_.set(); }

  Task<void> put(model::ShardKey key, SharedBytes bytes) override {
    puts.fetch_add(1);
    co_await gate_.wait();
    std::lock_guard lock(mutex_);
    if (failure_) co_return std::unexpected(*failure_);
    objects_[key] = std::move(bytes);
    co_return Result<void>{};
  }
  Task<SharedBytes> get(model::ShardKey key) override {
    gets.fetch_add(1);
    const int now = ++running_;
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so with `now` 3 and
    // `seen` 2 the loop ends either by storing 3 or by finding that another get stored 3 or more.
    for (int seen = max_running.load(); now > seen && !max_running.compare_exchange_weak(seen, now);) {
    }
    // A destructor does the decrement so that every way out counts, including a get destroyed
    // while it waits at the gate.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{running_};
    co_await gate_.wait();
    std::lock_guard lock(mutex_);
    if (failure_) co_return std::unexpected(*failure_);
    auto it = objects_.find(key);
    if (it == objects_.end()) co_return std::unexpected(StorageError::not_found(key));
    if (auto d = damaged_.find(key); d != damaged_.end() && d->second > 0) {
      --d->second;
      // Damages a copy, since the stored buffer is shared and later gets must see it whole. An
      // empty chunk uses up one damage count but comes back unchanged.
      auto copy = std::make_shared<model::Bytes>(*it->second);
      if (!copy->empty()) (*copy)[0] ^= 0xff;
      co_return SharedBytes(std::move(copy));
    }
    co_return it->second;
  }
  Task<std::optional<std::uint64_t>> head(model::ShardKey key) override {
    heads.fetch_add(1);
    std::lock_guard lock(mutex_);
    if (failure_) co_return std::unexpected(*failure_);
    auto it = objects_.find(key);
    if (it == objects_.end()) co_return std::optional<std::uint64_t>{};
    co_return std::optional<std::uint64_t>{it->second->size()};
  }
  Task<void> delete_(model::ShardKey key) override {
    deletes.fetch_add(1);
    std::lock_guard lock(mutex_);
    if (failure_) co_return std::unexpected(*failure_);
    objects_.erase(key);
    co_return Result<void>{};
  }
  bool verifies_reads() const override { return verifies; }

  bool has(const model::ShardKey& key) {
    std::lock_guard lock(mutex_);
    return objects_.contains(key);
  }

  std::atomic<int> gets{0}, puts{0}, heads{0}, deletes{0}, max_running{0};
  bool verifies = false;

 private:
  std::mutex mutex_;
  std::unordered_map<model::ShardKey, SharedBytes> objects_;
  std::unordered_map<model::ShardKey, int> damaged_;
  std::optional<StorageError> failure_;
  runtime::Event gate_;
  std::atomic<int> running_{0};

 public:
  FakeStore() { gate_.set(); }
};

// Values wrap at 256: seed 3 gives 3, 10, 17, and index 37 gives 262, stored as 6. Different seeds
// differ at every index, so equal lengths still give different chunks.
inline model::Bytes pattern_bytes(std::size_t n, std::uint8_t seed) {
  model::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

}  // namespace vorn::storage::testing
