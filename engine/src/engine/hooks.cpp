// The one-line hooks every change calls: waking the checkpointer, the flusher and the sync client.
#include "engine/state.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

FlushTiming Engine::flush_timing() const { return FlushTiming::from(s_->config_); }

bool Engine::paused() const { return s_->paused_.load(std::memory_order_relaxed); }

std::uint64_t Engine::finalizing() const { return s_->finalizing_.load(std::memory_order_acquire); }

const std::shared_ptr<ChangeLog>& Engine::changes() const { return s_->changes_; }

const std::shared_ptr<StateLog>& Engine::states() const { return s_->states_; }

void Engine::wake_flusher() {
  const std::uint64_t v = s_->flusher_version_.fetch_add(1, std::memory_order_acq_rel) + 1;
  s_->flusher_signal_.send(v);
}

void Engine::nudge() {
  s_->checkpoint_signal_->notify_one();
  wake_flusher();
  if (s_->sync_) s_->sync_->nudge();
}

void Engine::flush_soon(const meta::NodeId& node) {
  if (SharedStaged cell = s_->staging_->get(node)) {
    std::lock_guard lock(cell->mutex);
    cell->staged.due_now = true;
  }
}

void Engine::note_left_here(const meta::NodeId& node) {
  if (SharedStaged cell = s_->staging_->get(node)) {
    std::lock_guard lock(cell->mutex);
    cell->staged.left_here = true;
  }
}

void Engine::set_paused(bool paused) {
  s_->paused_.store(paused, std::memory_order_relaxed);
  if (s_->sync_) s_->sync_->pause(paused);
}

}  // namespace vorn::engine
