// The record of chunk keys sent recently, bounded by what was sent within `keep`.
#include "vorn/engine/sent_keys.h"

namespace vorn::engine {

bool SentKeys::contains(const model::ShardKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = sent_.find(key);
  return it != sent_.end() && clock_->now() - it->second < keep;
}

void SentKeys::note(const model::ShardKey& key) {
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  // Old entries go when the record grows, so it stays bounded by what was sent within `keep`.
  if (sent_.size() >= 4096) std::erase_if(sent_, [&](const auto& kv) { return now - kv.second >= keep; });
  sent_[key] = now;
}

}  // namespace vorn::engine
