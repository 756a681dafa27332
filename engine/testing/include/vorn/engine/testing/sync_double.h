// A sync client that records what the engine asks of it.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "vorn/engine/syncer.h"

namespace vorn::engine::testing {

class SyncDouble final : public Syncer {
 public:
  void observe(std::shared_ptr<ChangeObserver> o) override { observer = std::move(o); }
  void nudge() override { ++nudges; }
  bool server_supports(std::string_view feature) const override { return features.contains(std::string(feature)); }
  void set_paused(bool p) override { paused = p; }
  boost::asio::awaitable<std::expected<void, SyncError>> cycle() override {
    ++cycles;
    if (cycle_fails) co_return std::unexpected(SyncError{{SyncError::Failed{"sync server unreachable", true}}});
    co_return std::expected<void, SyncError>{};
  }
  boost::asio::awaitable<void> stop() override {
    ++stops;
    co_return;
  }
  std::uint64_t unreachable_since_ms() const override { return 0; }
  std::uint64_t unpark() override { return 0; }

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
  std::atomic<int> nudges{0}, cycles{0}, stops{0};
  std::atomic<bool> paused{false}, cycle_fails{false};
};

}  // namespace vorn::engine::testing
