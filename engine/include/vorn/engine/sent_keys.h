// `SentKeys`: the chunk keys sent to the store within the last `keep`, by the clock it is given.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "vorn/model/hash.h"
#include "vorn/runtime/clock.h"

namespace vorn::engine {

class SentKeys {
 public:
  static constexpr std::chrono::seconds keep{600};
  explicit SentKeys(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}
  bool contains(const model::ShardKey& key) const;
  void note(const model::ShardKey& key);

 private:
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mutex_;  // "sent"
  std::unordered_map<model::ShardKey, runtime::Clock::Instant> sent_;
};

}  // namespace vorn::engine
