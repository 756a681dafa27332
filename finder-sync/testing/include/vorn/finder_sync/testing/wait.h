// Test support of the Finder extension: waiting for work that runs on runtime threads, and a
// recorder of what reaches a callback.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorn/finder_sync/badge.h"

namespace vorn::finder_sync::testing {

// Polls `done` until it holds; false after 20 s, which only a hang reaches (the guard keeps a
// broken test from stalling CI; nothing is asserted about how long the work took).
inline bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// (url, badge, force) triples in the order they arrived.
struct BadgeEvent {
  std::string url;
  std::optional<Badge> badge;
  bool force = false;
  friend bool operator==(const BadgeEvent&, const BadgeEvent&) = default;
};

class BadgeRecorder {
 public:
  void add(BadgeEvent e) {
    std::lock_guard g(mutex_);
    events_.push_back(std::move(e));
  }
  std::vector<BadgeEvent> events() const {
    std::lock_guard g(mutex_);
    return events_;
  }
  std::size_t size() const {
    std::lock_guard g(mutex_);
    return events_.size();
  }
  void clear() {
    std::lock_guard g(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<BadgeEvent> events_;
};

}  // namespace vorn::finder_sync::testing
