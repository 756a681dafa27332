#include "vorn/storage/cache/l1.h"

namespace vorn::storage {

L1::L1(std::uint64_t max_bytes, std::shared_ptr<runtime::Clock> clock)
    : max_bytes_(max_bytes), clock_(std::move(clock)) {}

std::optional<model::SharedBytes> L1::get(const model::ShardKey& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->bytes;
}

std::optional<std::pair<model::SharedBytes, runtime::Clock::Duration>> L1::read(const model::ShardKey& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  const auto now = clock_->now();
  const auto elapsed = now - it->second->touched;
  it->second->touched = now;
  return std::pair{it->second->bytes, elapsed};
}

bool L1::contains(const model::ShardKey& key) const {
  std::lock_guard lock(mutex_);
  return index_.contains(key);
}

void L1::erase_locked(List::iterator it) {
  bytes_ -= it->bytes ? it->bytes->size() : 0;
  index_.erase(it->key);
  order_.erase(it);
}

std::uint64_t L1::insert(const model::ShardKey& key, model::SharedBytes bytes) {
  const std::uint64_t n = bytes ? bytes->size() : 0;
  if (n > max_bytes_) return 0;
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  if (auto it = index_.find(key); it != index_.end()) {
    bytes_ -= it->second->bytes ? it->second->bytes->size() : 0;
    it->second->bytes = std::move(bytes);
    it->second->touched = now;
    order_.splice(order_.begin(), order_, it->second);
  } else {
    order_.push_front(Entry{key, std::move(bytes), now});
    index_.emplace(key, order_.begin());
  }
  bytes_ += n;
  std::uint64_t evicted = 0;
  while (bytes_ > max_bytes_) {
    erase_locked(std::prev(order_.end()));
    ++evicted;
  }
  return evicted;
}

void L1::remove(const model::ShardKey& key) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(key); it != index_.end()) erase_locked(it->second);
}

std::uint64_t L1::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void L1::clear() {
  std::lock_guard lock(mutex_);
  order_.clear();
  index_.clear();
  bytes_ = 0;
}

}  // namespace vorn::storage
