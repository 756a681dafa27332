// The hooks through which the daemon and the engine's own tasks reach the sync client without
// knowing whether there is one: each answers a neutral value and does nothing on the sync side
// without a client. The three flags change by swapping, so of two equal calls only one acts.
#include <spdlog/spdlog.h>

#include "engine/state.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

namespace {
// How long the sync server may stay unreachable before the badges call this Mac offline.
constexpr std::uint64_t offline_after_ms = 30'000;
}  // namespace

void Engine::nudge() {
  s_->ask_checkpoint();
  wake_flusher();
  if (s_->sync_) s_->sync_->nudge();
}

bool Engine::paused() const { return s_->paused_.load(std::memory_order_acquire); }

void Engine::set_paused(bool paused) {
  if (s_->paused_.exchange(paused, std::memory_order_acq_rel) == paused) return;
  spdlog::info("syncing paused or resumed by the person paused={}", paused);
  if (s_->sync_) s_->sync_->pause(paused);
  if (paused) return;
  // Work held back while paused starts again.
  s_->pins_changed_->notify_one();
  wake_flusher();
}

void Engine::set_network(bool up) {
  const bool was_down = s_->network_down_.exchange(!up, std::memory_order_acq_rel);
  if (up) {
    if (s_->sync_) s_->sync_->nudge();
    if (auto node = s_->staging_->probe_transient(s_->config_.park_after)) {
      spdlog::info("the network is back: trying a set-aside upload now id={}", node->text());
    }
    // The rules pass need not wait out an attempt the network made fail.
    if (was_down && s_->local_only_) s_->local_only_->set_failure(std::nullopt);
  }
  note_connection();
}

void Engine::note_connection() {
  bool offline = s_->network_down_.load(std::memory_order_acquire);
  if (!offline && s_->sync_) {
    if (auto since = s_->sync_->unreachable_since_ms()) {
      const std::uint64_t now = s_->now_ms();
      offline = (now > *since ? now - *since : 0) > offline_after_ms;
    }
  }
  if (s_->offline_.exchange(offline, std::memory_order_acq_rel) == offline) return;
  spdlog::info("the connection changed: every badge follows offline={}", offline);
  if (auto view = item_view(meta::NodeId{})) s_->states_->push(meta::NodeId{}, *view, true);
}

std::uint64_t Engine::retry_held() { return s_->sync_ ? s_->sync_->retry_held() : 0; }

std::uint64_t Engine::metadata_in_flight() const {
  if (!s_->sync_) return 0;
  return s_->with_meta([](const meta::MetaStore& m) { return static_cast<std::uint64_t>(m.pending().size()); });
}

std::optional<sync::SyncerStats> Engine::sync_stats() const {
  if (!s_->sync_) return std::nullopt;
  return s_->sync_->stats();
}

}  // namespace vorn::engine
