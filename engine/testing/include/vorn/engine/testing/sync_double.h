// A sync client that records what the engine asks of it, in the order it was asked.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorn/engine/engine.h"
#include "vorn/sync/syncer.h"

namespace vorn::engine::testing {

class SyncDouble final : public sync::Syncer {
 public:
  void observe(std::shared_ptr<sync::ChangeObserver> o) override { observer = std::move(o); }
  void nudge() override { ++nudges; }
  void pause(bool p) override {
    ++pauses;
    paused = p;
  }
  std::uint64_t retry_held() override { return 0; }
  std::uint64_t unpark_all() override {
    note("unpark_all");
    return parked.exchange(0);
  }
  void note_conflict() override { ++conflicts; }
  sync::SyncerStats stats() const override {
    sync::SyncerStats s;
    s.conflicts = static_cast<std::uint64_t>(conflicts.load());
    s.paused = paused;
    return s;
  }
  sync::Stuck stuck() const override {
    std::lock_guard lock(mutex_);
    return stuck_;
  }
  // None until `features` is set, as before a first head answer.
  std::optional<bool> server_supports(std::string_view feature) const override {
    std::lock_guard lock(mutex_);
    if (!features) return std::nullopt;
    return features->contains(std::string(feature));
  }
  std::optional<std::uint64_t> unreachable_since_ms() const override {
    const std::int64_t at = unreachable_at.load();
    if (at < 0) return std::nullopt;
    return static_cast<std::uint64_t>(at);
  }
  boost::asio::awaitable<void> stop() override {
    ++stops;
    note("stop");
    co_return;
  }
  boost::asio::awaitable<std::expected<std::uint64_t, sync::SyncError>> last_cycle() override {
    ++cycles;
    note("last_cycle");
    if (cycle_fails) co_return std::unexpected(sync::SyncError::status(503, "sync server unreachable"));
    co_return std::uint64_t{0};
  }

  // A starter that hands out this double (and keeps what the engine configured).
  static SyncStarter starter(std::shared_ptr<SyncDouble> d) {
    return [d](std::shared_ptr<MetaCell> cell, sync::SyncConfig c, std::shared_ptr<sync::ChangeSignal> signal)
               -> boost::asio::awaitable<std::expected<std::shared_ptr<sync::Syncer>, sync::SyncError>> {
      d->meta = std::move(cell);
      d->config = std::move(c);
      d->signal = std::move(signal);
      co_return std::shared_ptr<sync::Syncer>(d);
    };
  }

  // The outbox records the client parked or holds for room, by sequence number.
  void set_stuck(sync::Stuck s) {
    std::lock_guard lock(mutex_);
    stuck_ = std::move(s);
  }
  void set_features(std::optional<std::set<std::string>> f) {
    std::lock_guard lock(mutex_);
    features = std::move(f);
  }
  // The calls that order matters for (stop, last_cycle, unpark_all), as made.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::shared_ptr<sync::ChangeObserver> observer;
  std::shared_ptr<MetaCell> meta;
  sync::SyncConfig config;
  std::shared_ptr<sync::ChangeSignal> signal;
  std::atomic<int> nudges{0}, cycles{0}, stops{0}, conflicts{0}, pauses{0};
  // Since when (the engine's clock, ms) the server has been unreachable; negative: reachable.
  std::atomic<std::int64_t> unreachable_at{-1};
  std::atomic<std::uint64_t> parked{0};
  std::atomic<bool> paused{false}, cycle_fails{false};

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::optional<std::set<std::string>> features = std::set<std::string>{"symlink"};
  std::vector<std::string> calls_;
  sync::Stuck stuck_;
};

}  // namespace vorn::engine::testing
