// A store layer for tests that puts faults under the engine: puts and deletes it refuses, puts and
// deletes it holds until the test lets them through, and counts of what reached it. Everything
// else forwards unchanged.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vorn/runtime/sync.h"
#include "vorn/storage/blob_store.h"

namespace vorn::engine::testing {

class FaultStore final : public storage::ForwardingStore {
 public:
  using Pick = std::function<bool(const storage::SharedBytes&)>;

  explicit FaultStore(storage::SharedStore inner) : ForwardingStore(std::move(inner)) {}

  // Puts whose bytes `pick` chooses fail (a permanent refusal when `permanent`).
  void refuse(Pick pick, bool permanent = false) {
    std::lock_guard lock(mutex_);
    refuse_ = std::move(pick);
    permanent_ = permanent;
  }
  // Puts from now on wait until `release` lets them through.
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Lets the held puts that `pick` chooses go, and those it chooses later (every one without a
  // pick; then holding stops).
  void release(const Pick& pick = {}) {
    std::lock_guard lock(mutex_);
    if (!pick) {
      holding_ = false;
      passes_.clear();
    } else {
      passes_.push_back(pick);
    }
    for (auto& h : held_) {
      if (!pick || pick(h.bytes)) h.gate->set();
    }
    std::erase_if(held_, [](const Held& h) { return h.gate->is_set(); });
  }
  // The bytes of the puts waiting now.
  std::vector<storage::SharedBytes> waiting() const {
    std::lock_guard lock(mutex_);
    std::vector<storage::SharedBytes> out;
    for (const auto& h : held_) out.push_back(h.bytes);
    return out;
  }

  storage::Task<void> put(model::ShardKey key, storage::SharedBytes bytes) override {
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    ++puts;
    std::shared_ptr<runtime::Event> gate;
    {
      std::lock_guard lock(mutex_);
      const bool passes = std::any_of(passes_.begin(), passes_.end(), [&](const Pick& p) { return p(bytes); });
      if (holding_ && !passes) {
        gate = std::make_shared<runtime::Event>();
        held_.push_back({bytes, gate});
      }
    }
    if (gate) co_await gate->wait();
    // Decided once let through, so a test may choose a held put's fate before releasing it.
    bool refused = false, permanent = false;
    {
      std::lock_guard lock(mutex_);
      refused = refuse_ && refuse_(bytes);
      permanent = permanent_;
    }
    storage::Result<void> r{};
    if (refused) {
      auto e = storage::ClientError::generic("test", "refused by the test");
      if (permanent) e.kind = storage::ClientError::Kind::PermissionDenied;
      r = std::unexpected(storage::StorageError::backend(std::move(e)));
    } else {
      r = co_await inner_->put(std::move(key), std::move(bytes));
    }
    --in_flight;
    co_return r;
  }

  using PickKey = std::function<bool(const model::ShardKey&)>;
  // Deletes of the keys `pick` chooses fail (none once it is empty).
  void refuse_deletes(PickKey pick) {
    std::lock_guard lock(mutex_);
    refuse_delete_ = std::move(pick);
  }
  // Deletes from now on wait until `release_deletes`, which lets every waiting one go and stops
  // the holding.
  void hold_deletes() {
    std::lock_guard lock(mutex_);
    holding_deletes_ = true;
  }
  void release_deletes() {
    std::lock_guard lock(mutex_);
    holding_deletes_ = false;
    for (auto& [key, gate] : held_deletes_) gate->set();
    held_deletes_.clear();
  }
  // The keys whose deletes wait now.
  std::vector<model::ShardKey> deletes_waiting() const {
    std::lock_guard lock(mutex_);
    std::vector<model::ShardKey> out;
    for (const auto& [key, gate] : held_deletes_) out.push_back(key);
    return out;
  }

  storage::Task<void> delete_(model::ShardKey key) override {
    ++deletes;
    std::shared_ptr<runtime::Event> gate;
    {
      std::lock_guard lock(mutex_);
      if (holding_deletes_) {
        gate = std::make_shared<runtime::Event>();
        held_deletes_.emplace_back(key, gate);
      }
    }
    if (gate) co_await gate->wait();
    bool refused = false;
    {
      std::lock_guard lock(mutex_);
      refused = refuse_delete_ && refuse_delete_(key);
    }
    if (refused) {
      co_return std::unexpected(storage::StorageError::backend(storage::ClientError::generic("test", "refused by the test")));
    }
    co_return co_await inner_->delete_(std::move(key));
  }

  std::atomic<int> puts{0}, in_flight{0}, most{0}, deletes{0};

 private:
  struct Held {
    storage::SharedBytes bytes;
    std::shared_ptr<runtime::Event> gate;
  };
  mutable std::mutex mutex_;
  Pick refuse_;
  bool permanent_ = false;
  bool holding_ = false;
  std::vector<Pick> passes_;
  std::vector<Held> held_;
  PickKey refuse_delete_;
  bool holding_deletes_ = false;
  std::vector<std::pair<model::ShardKey, std::shared_ptr<runtime::Event>>> held_deletes_;
};

// Picks the chunks of a file written with `fill` by the tests' writers (byte 1 of each chunk).
inline FaultStore::Pick filled_with(std::uint8_t fill) {
  return [fill](const storage::SharedBytes& b) { return b && b->size() > 1 && (*b)[1] == fill; };
}

}  // namespace vorn::engine::testing
