// The one-line hooks every change calls: waking the checkpointer, the flusher and the sync client.
#include "vorn/engine/engine.h"

namespace vorn::engine {

FlushTiming Engine::flush_timing() const { return FlushTiming::from(config_); }

void Engine::wake_flusher() {
  const std::uint64_t v = flusher_version_.fetch_add(1, std::memory_order_acq_rel) + 1;
  flusher_signal_.send(v);
}

void Engine::nudge() {
  checkpoint_signal_->notify_one();
  wake_flusher();
  if (sync_) sync_->nudge();
}

void Engine::flush_soon(const meta::NodeId& node) {
  if (SharedStaged cell = staging_->get(node)) {
    std::lock_guard lock(cell->mutex);
    cell->staged.due_now = true;
  }
}

void Engine::note_left_here(const meta::NodeId& node) {
  if (SharedStaged cell = staging_->get(node)) {
    std::lock_guard lock(cell->mutex);
    cell->staged.left_here = true;
  }
}

void Engine::set_paused(bool paused) {
  paused_.store(paused, std::memory_order_relaxed);
  if (sync_) sync_->set_paused(paused);
}

}  // namespace vorn::engine
