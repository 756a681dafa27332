/*
 * Keeps shard bytes in memory under a byte ceiling and drops the least recently used first. A list
 * holds the entries, newest at the front, and a map leads from key to list position, so a hit is a
 * splice that leaves the stored iterators valid. Timed reads share one template that tries a
 * shared lock before an exclusive one; any change to the list or map needs the exclusive lock.
 * bytes_ must follow every change in entry size, because trimming relies on it.
 */
#include "vorn/storage/cache/l1.h"

#include <shared_mutex>

namespace vorn::storage {

L1::L1(std::uint64_t max_bytes, std::shared_ptr<runtime::Clock> clock)
    : max_bytes_(max_bytes), clock_(std::move(clock)) {}

std::optional<model::SharedBytes> L1::get(const model::ShardKey& key) {
  // Exclusive even for a read, because the splice changes the list. The touch time stays as it
  // was, unlike in read.
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->bytes;
}

template <class Pick>
std::optional<std::pair<model::SharedBytes, runtime::Clock::Duration>> L1::touch(const model::ShardKey& key,
                                                                                 Pick pick) {
  {
    std::shared_lock lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (it->second == order_.begin()) {
      // The most recent already: nothing to reorder. Concurrent readers each see the time since
      // the one before them.
      std::optional<model::SharedBytes> bytes = pick(*it->second);
      // When pick declines, the entry keeps both its place and its touch time.
      if (!bytes) return std::nullopt;
      const auto now = clock_->now();
      return std::pair{std::move(*bytes), now - it->second->touched.exchange(now)};
    }
  }
  // A shared lock cannot be upgraded, so it is released first and the lookup starts over.
  std::unique_lock lock(mutex_);
  auto it = index_.find(key);  // again: it may have gone while no lock was held
  if (it == index_.end()) return std::nullopt;
  std::optional<model::SharedBytes> bytes = pick(*it->second);
  if (!bytes) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  const auto now = clock_->now();
  return std::pair{std::move(*bytes), now - it->second->touched.exchange(now)};
}

std::optional<std::pair<model::SharedBytes, runtime::Clock::Duration>> L1::read(const model::ShardKey& key) {
  return touch(key, [](const Entry& e) -> std::optional<model::SharedBytes> { return e.bytes; });
}

bool L1::contains(const model::ShardKey& key) const {
  std::shared_lock lock(mutex_);
  return index_.contains(key);
}

void L1::erase_locked(List::iterator it) {
  bytes_ -= it->size();
  // The key lives in the list node, so the map entry has to go before the node does.
  index_.erase(it->key);
  order_.erase(it);
}

std::uint64_t L1::insert(const model::ShardKey& key, model::SharedBytes bytes) {
  const std::uint64_t n = bytes ? bytes->size() : 0;
  // Storing a value above the whole ceiling would evict everything, itself included.
  if (n > max_bytes_) return 0;
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  if (auto it = index_.find(key); it != index_.end()) {
    // The old size must come off before bytes and opened change, since it is read from the entry
    // itself.
    bytes_ -= it->second->size();
    it->second->bytes = std::move(bytes);
    it->second->opened.reset();
    it->second->touched.store(now);
    order_.splice(order_.begin(), order_, it->second);
  } else {
    order_.emplace_front(key, std::move(bytes), now);
    index_.emplace(key, order_.begin());
  }
  bytes_ += n;
  return trim_locked();
}

std::uint64_t L1::trim_locked() {
  std::uint64_t evicted = 0;
  // An empty list means bytes_ is 0, so the loop ends before std::prev could run on it. Under a
  // ceiling of 100, sizes 30, 40 and 40 lose the oldest 40 and stop at 70.
  while (bytes_ > max_bytes_) {
    erase_locked(std::prev(order_.end()));
    ++evicted;
  }
  return evicted;
}

std::optional<std::pair<model::SharedBytes, runtime::Clock::Duration>> L1::read_opened(const model::ShardKey& key,
                                                                                       std::uint32_t version) {
  return touch(key, [version](const Entry& e) -> std::optional<model::SharedBytes> {
    if (!e.opened || e.opened_version != version) return std::nullopt;
    return e.opened;
  });
}

void L1::keep_opened(const model::ShardKey& key, std::uint32_t version, model::SharedBytes plain) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end() || !plain) return;
  Entry& e = *it->second;
  // The opened copy counts towards the same ceiling. With 100 bytes held, swapping a 20-byte copy
  // for a 30-byte one gives 110.
  if (e.opened) bytes_ -= e.opened->size();
  bytes_ += plain->size();
  e.opened = std::move(plain);
  e.opened_version = version;
  // Older entries make room first; the entry itself goes only when it alone is over the ceiling.
  (void)trim_locked();
}

void L1::remove(const model::ShardKey& key) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(key); it != index_.end()) erase_locked(it->second);
}

std::uint64_t L1::bytes() const {
  std::shared_lock lock(mutex_);
  return bytes_;
}

void L1::clear() {
  std::lock_guard lock(mutex_);
  order_.clear();
  index_.clear();
  bytes_ = 0;
}

}  // namespace vorn::storage
