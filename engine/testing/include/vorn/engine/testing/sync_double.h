// A sync client that records what the engine asks of it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vorn/engine/syncer.h"

namespace vorn::engine::testing {

class SyncDouble final : public Syncer {
 public:
  void observe(std::shared_ptr<ChangeObserver> o) override { observer = std::move(o); }
  void nudge() override { ++nudges; }
  bool server_supports(std::string_view feature) const override { return features.contains(std::string(feature)); }
  void pause(bool p) override {
    paused = p;
    ++pauses;
  }
  std::uint64_t retry_held() override { return held.exchange(0); }
  SyncerStats stats() const override {
    SyncerStats s;
    s.conflicts = conflicts.load();
    s.paused = paused.load();
    s.unreachable_since_ms = unreachable_since();
    return s;
  }
  void note_conflict() override { ++conflicts; }
  boost::asio::awaitable<std::expected<void, SyncError>> cycle() override {
    ++cycles;
    if (cycle_fails) co_return std::unexpected(SyncError{{SyncError::Failed{"sync server unreachable", true}}});
    co_return std::expected<void, SyncError>{};
  }
  boost::asio::awaitable<void> stop() override {
    ++stops;
    co_return;
  }
  std::optional<std::uint64_t> unreachable_since_ms() const override { return unreachable_since(); }
  std::uint64_t unpark_all() override { return parked_records.exchange(0); }

  // A starter that hands out this double (and keeps what the engine configured).
  static SyncStarter starter(std::shared_ptr<SyncDouble> d) {
    return [d](std::shared_ptr<MetaCell> cell, SyncConfig c)
               -> boost::asio::awaitable<std::expected<std::shared_ptr<Syncer>, SyncError>> {
      d->meta = std::move(cell);
      d->config = std::move(c);
      co_return std::shared_ptr<Syncer>(d);
    };
  }

  std::shared_ptr<ChangeObserver> observer;
  std::shared_ptr<MetaCell> meta;
  SyncConfig config;
  std::set<std::string> features{"symlink"};
  std::atomic<int> nudges{0}, cycles{0}, stops{0}, pauses{0};
  std::atomic<std::uint64_t> held{0}, parked_records{0}, conflicts{0};
  // 0: the server answers; else the time (ms since the epoch) since which it has not.
  std::atomic<std::uint64_t> unreachable_ms{0};
  std::optional<std::uint64_t> unreachable_since() const {
    const std::uint64_t ms = unreachable_ms.load();
    return ms == 0 ? std::nullopt : std::optional<std::uint64_t>(ms);
  }
  std::atomic<bool> paused{false}, cycle_fails{false};
};

}  // namespace vorn::engine::testing
