/*
 * Opens the engine's private state to the tests: the accessors go through the engine's `s_`
 * pointer and hand out references to its parts, or small values worked out from them. Accessors
 * that look into a slot, the readers or the presence set hold the mutex kept with that data, and
 * the atomic counters are loaded with acquire order. The setters plant hooks and task handles in
 * the same state, so a test changes the live engine and not a copy.
 */
#include "vorn/engine/testing/engine_probe.h"

#include "engine/state.h"

namespace vorn::engine {

const EngineConfig& EngineProbe::config(const Engine& e) { return e.s_->config_; }
// The reference points into the engine's state and must not outlive it; a caller that needs the
// part for longer copies the shared pointer.
const std::shared_ptr<MetaCell>& EngineProbe::meta(const Engine& e) { return e.s_->meta_; }
Staging& EngineProbe::staging(Engine& e) { return *e.s_->staging_; }
const storage::SharedStore& EngineProbe::store(const Engine& e) { return e.s_->store_; }
const std::shared_ptr<storage::Cache>& EngineProbe::cache(const Engine& e) { return e.s_->cache_; }
const std::shared_ptr<Keys>& EngineProbe::keys(const Engine& e) { return e.s_->keys_; }
const std::shared_ptr<Allowance>& EngineProbe::allowance(const Engine& e) { return e.s_->allowance_; }
const std::shared_ptr<sync::Syncer>& EngineProbe::syncer(const Engine& e) { return e.s_->sync_; }
const std::shared_ptr<Pins>& EngineProbe::pins(const Engine& e) { return e.s_->pins_; }
Metrics& EngineProbe::metrics(Engine& e) { return e.s_->metrics_; }
MetaHealth& EngineProbe::health(Engine& e) { return e.s_->health_; }
SentKeys& EngineProbe::sent(Engine& e) { return *e.s_->sent_; }
runtime::Semaphore& EngineProbe::upload_slots(Engine& e) { return *e.s_->upload_slots_; }
const std::shared_ptr<runtime::Clock>& EngineProbe::clock(const Engine& e) { return e.s_->clock_; }
std::uint64_t EngineProbe::now_ms(const Engine& e) { return e.s_->now_ms(); }
// A plain pointer that may be null and stays owned by the engine.
LocalOnly* EngineProbe::local_only(Engine& e) { return e.s_->local_only_.get(); }
LocalTrash& EngineProbe::trash(Engine& e) { return *e.s_->trash_; }

// Nothing locks here, so plant the hook before starting the work that should run it.
void EngineProbe::set_before_hash(Engine& e, std::function<void()> hook) { e.s_->before_hash_ = std::move(hook); }
void EngineProbe::set_after_staged(Engine& e, std::function<void(const meta::NodeId&)> hook) {
  e.s_->after_staged_ = std::move(hook);
}
std::uint64_t EngineProbe::checkpoint_waiters(const Engine& e) {
  return e.s_->checkpoint_waiters_.load(std::memory_order_acquire);
}
bool EngineProbe::imports_done(const Engine& e) { return e.s_->imports_->is_empty(); }
// The result of the send is dropped, so a test must watch for the effect of the pass itself.
void EngineProbe::checkpointer_pass(Engine& e) { (void)e.s_->checkpointed_.send(1); }

void EngineProbe::set_slot(Engine& e, Slot slot, runtime::TaskHandle handle) {
  e.s_->set_slot(slot, std::move(handle));
}
boost::asio::awaitable<void> EngineProbe::stop_slot(Engine& e, Slot slot) { return e.s_->stop_slot(slot); }
bool EngineProbe::slot_filled(const Engine& e, Slot slot) { return e.s_->slot_filled(slot); }
// False for an empty slot as well as for a task still running; `slot_filled` tells the two apart.
bool EngineProbe::slot_finished(const Engine& e, Slot slot) {
  const auto& s = e.s_->slots_[static_cast<std::size_t>(slot)];
  std::lock_guard lock(s.mutex);
  return s.handle && s.handle->finished();
}

std::pair<bool, std::uint64_t> EngineProbe::reads_on(Engine& e, const meta::NodeId& id, std::uint64_t start,
                                                     std::uint64_t end) {
  return e.s_->reads_on(id, start, end);
}
std::size_t EngineProbe::streams_of(const Engine& e, const meta::NodeId& id) {
  std::lock_guard lock(e.s_->readers_mutex_);
  auto it = e.s_->readers_.find(id);
  return it == e.s_->readers_.end() ? 0 : it->second.size();
}
// Counts the nodes that have an entry, not their streams: one node with two streams gives 1 here
// and 2 from `streams_of`.
std::size_t EngineProbe::readers(const Engine& e) {
  std::lock_guard lock(e.s_->readers_mutex_);
  return e.s_->readers_.size();
}
bool EngineProbe::present(const Engine& e, const meta::NodeId& id) {
  std::lock_guard lock(e.s_->presence_mutex_);
  return e.s_->presence_.contains(id);
}

std::uint64_t EngineProbe::streamer_passes(const Engine& e) {
  return e.s_->streamer_passes_.load(std::memory_order_acquire);
}
std::uint64_t EngineProbe::stream_tasks(const Engine& e) { return e.s_->stream_tasks_.load(std::memory_order_acquire); }

bool EngineProbe::passes_closed(const Engine& e) { return e.s_->passes_.is_closed(); }
std::size_t EngineProbe::passes_running(const Engine& e) { return e.s_->passes_.holders(); }

}  // namespace vorn::engine
