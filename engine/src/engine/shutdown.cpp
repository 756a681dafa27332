// Ending the engine in order: tasks stopped, staged writes made durable (or, paused, synced to
// disk), the sync client's tasks stopped, then a last sync cycle on this task.
#include <spdlog/spdlog.h>

#include "engine/state.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

namespace asio = boost::asio;

asio::awaitable<void> Engine::stop_flusher() {
  for (Slot s : {Slot::Flusher, Slot::Streamer, Slot::Pinner, Slot::Checkpointer, Slot::Repairer, Slot::Reclaimer,
                 Slot::Importer, Slot::Sweeper}) {
    co_await s_->stop_slot(s);
  }
  // No pass starts from now on; shutdown waits out those running once it has flushed.
  s_->passes_.close();
  // The reclaimer drops unused downloads on the blocking pool under this lock: wait that out.
  auto guard = co_await s_->upkeep_lock_->lock();
}

namespace {

// Stops the sync client even when shutdown itself is abandoned part-way (its caller stopped
// waiting): its cycle task must not run on into a store that is being torn down.
struct StopsSyncOnExit {
  std::shared_ptr<sync::Syncer> sync;
  asio::any_io_executor executor;
  bool stopped = false;
  ~StopsSyncOnExit() {
    if (sync && !stopped) {
      runtime::spawn(
          executor, [](std::shared_ptr<sync::Syncer> s) -> asio::awaitable<void> { co_await s->stop(); }(sync),
          "sync stop");
    }
  }
};

}  // namespace

bool Engine::State::parked_for_good(const meta::NodeId& id) const {
  SharedStaged cell = staging_->get(id);
  if (!cell) return false;
  std::lock_guard lock(cell->mutex);
  return cell->staged.parked && cell->staged.parked->permanent;
}

asio::awaitable<EngineResult<void>> Engine::shutdown() {
  StopsSyncOnExit stop_sync{s_->sync_, s_->executor_};
  co_await stop_flusher();
  const bool was_paused = paused();
  std::optional<EngineError> failure;
  if (was_paused) {
    if (auto r = sync_all(); !r) {
      failure = std::move(r.error());
    } else if (auto c = try_checkpoint(); !c) {
      failure = std::move(c.error());
    }
  } else {
    for (const auto& id : s_->staging_->dirty()) {
      // A file parked for good fails every attempt until someone acts on it; its failure is
      // known already and must not cost every shutdown its last sync cycle.
      const bool parked_for_good = s_->parked_for_good(id);
      auto r = co_await finalize(id, false);
      if (!r && !failure && !parked_for_good) failure = std::move(r.error());
    }
    if (auto c = try_checkpoint(); !c && !failure) failure = std::move(c.error());
  }
  // A stream pass or a rules refresh still running holds the engine: it ends before shutdown does.
  co_await s_->passes_.wait();
  // Disk copies of chunks the last reads fetched are still being written beside them.
  if (s_->cache_) co_await s_->cache_->writes_settled();
  if (s_->sync_) {
    // The client is stopped on every path, so its cycle task never outlives the engine's stores;
    // the last cycle then runs here alone. A failed flush or a paused drive skips it.
    stop_sync.stopped = true;
    co_await s_->sync_->stop();
    if (!failure && !was_paused) {
      auto cycled = co_await s_->sync_->last_cycle();
      if (!cycled) spdlog::warn("final sync did not complete; outbox kept error={}", cycled.error().text());
    }
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return EngineResult<void>{};
}

}  // namespace vorn::engine
