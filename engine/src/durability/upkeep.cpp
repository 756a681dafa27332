// What decides when a staged file is due, and the small steps through which the engine steers the
// flusher and keeps the staging folder tidy.
#include <spdlog/spdlog.h>

#include "engine/state.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

FlushTiming Engine::flush_timing() const { return FlushTiming::from(s_->config_); }

void Engine::flush_soon(const meta::NodeId& node) {
  if (SharedStaged cell = s_->staging_->get(node)) {
    std::lock_guard lock(cell->mutex);
    cell->staged.due_now = true;
  }
}

void Engine::wake_flusher() {
  // A wake the flusher has not taken yet serves this call too: its pass starts after it.
  if (!s_->flusher_wake_.claim()) return;
  const std::uint64_t v = s_->flusher_version_.fetch_add(1, std::memory_order_acq_rel) + 1;
  s_->flusher_signal_.send(v);
}

bool Engine::quiet() const {
  if (s_->staging_->dirty_summary().first != 0) return false;
  return metadata_in_flight() == 0;
}

void Engine::prune_orphans() {
  for (const auto& id : s_->staging_->ids()) {
    const bool held = s_->with_meta([&](const meta::MetaStore& s) { return s.tree().get(id).has_value(); });
    if (held) continue;
    // A dirty one stays: its bytes are finalized and come back as a recovered file.
    auto removed = s_->staging_->remove_if_clean(id);
    if (!removed) {
      spdlog::warn("could not remove staging for a deleted node id={} error={}", id.text(), removed.error().text());
    } else if (*removed == Removal::Removed) {
      spdlog::debug("staging for a node deleted elsewhere was clean; removed id={}", id.text());
    }
  }
}

bool Engine::unlinked_here(const meta::NodeId& id) const {
  SharedStaged cell = s_->staging_->get(id);
  if (!cell) return true;
  std::lock_guard lock(cell->mutex);
  return cell->staged.left_here;
}

void Engine::note_left_here(const meta::NodeId& node) {
  if (SharedStaged cell = s_->staging_->get(node)) {
    std::lock_guard lock(cell->mutex);
    cell->staged.left_here = true;
  }
}

}  // namespace vorn::engine
