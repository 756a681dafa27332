// The chunk sweeper: on a drive no other device shares, retired versions are forgotten once their
// hold has passed, and chunks no version has used for the chunk hold are deleted from the store.
// The metadata store counts the references and says what is old enough; this file schedules the
// sweeps, keeps what the local Trash and sparse staged files still read, and deletes.
#include <spdlog/spdlog.h>

#include <chrono>
#include <set>
#include <vector>

#include "engine/state.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

namespace asio = boost::asio;

namespace {

std::uint64_t whole_ms(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

asio::awaitable<void> Engine::State::sweeper_task(std::weak_ptr<Engine> weak, Duration period) {
  const std::shared_ptr<runtime::Clock> clock = clock_of(weak);
  if (!clock) co_return;
  // The first tick is the start itself: the first sweep comes one period after it.
  auto next = clock->now();
  for (;;) {
    next += period;
    co_await clock->sleep_until(next);
    auto e = weak.lock();
    if (!e) co_return;
    // A stalled store stays stalled until the daemon starts again.
    if (e->s_->health_.is_stalled()) co_return;
    auto swept = co_await e->sweep();
    if (!swept) spdlog::error("sweep failed; will retry event=sweep_failed error={}", swept.error().text());
  }
}

asio::awaitable<EngineResult<void>> Engine::sweep() {
  const std::uint64_t now = s_->now_ms();
  const std::uint64_t version_hold = whole_ms(s_->config_.version_retention);
  const std::uint64_t chunk_hold = whole_ms(s_->config_.unreferenced_grace);
  auto planned = s_->with_meta_mut([&](meta::MetaStore& m) {
    // Taken under the lock, so no item leaves the Trash or a staged file its source between the
    // keep set and the plan.
    std::set<meta::VersionId> keep;
    if (s_->trash_) keep = s_->trash_->held_versions();
    for (const meta::VersionId& v : s_->staging_->sparse_sources()) keep.insert(v);
    return m.sweep_holding(now, version_hold, chunk_hold, keep);
  });
  if (!planned) co_return std::unexpected(EngineError::from_store(std::move(planned.error())));
  // A drive another device shares may still need what this one no longer does.
  if (s_->sync_ || !s_->config_.sweep) co_return EngineResult<void>{};

  std::vector<model::ShardKey> deleted;
  for (const model::ShardKey& key : planned->deletable) {
    // Held until the delete returns: a version recorded from here on that uses the chunk finds it
    // unsent, and its put (or its check of the store) waits for the delete to end, so the chunk is
    // sent again after it rather than lost to it.
    Claim claim = co_await s_->sent_->claim_for_delete(key);
    auto refs = s_->with_meta([&](const meta::MetaStore& m) { return m.chunk_refs(key); });
    if (!refs) co_return std::unexpected(EngineError::from_store(std::move(refs.error())));
    if (*refs > 0) {
      spdlog::debug("referenced again since the sweep; keeping it key={} referenced={}", key.path(), *refs);
      continue;
    }
    auto gone = co_await s_->store_->delete_(key);
    if (!gone) {
      spdlog::warn("could not delete an unreferenced chunk; will retry key={} error={}", key.path(),
                   gone.error().text());
      continue;
    }
    deleted.push_back(key);
  }
  if (deleted.empty()) co_return EngineResult<void>{};

  for (const model::ShardKey& key : deleted) {
    auto refs = s_->with_meta([&](const meta::MetaStore& m) { return m.chunk_refs(key); });
    if (refs && *refs > 0) spdlog::error("a chunk was referenced again while it was being deleted key={}", key.path());
  }
  // The store drops only the rows still at zero: a chunk referenced again keeps its row.
  auto forgot = s_->with_meta_mut([&](meta::MetaStore& m) { return m.forget(deleted); });
  if (!forgot) co_return std::unexpected(EngineError::from_store(std::move(forgot.error())));
  s_->swept_chunks_.fetch_add(deleted.size(), std::memory_order_relaxed);
  spdlog::info("garbage collected chunks={} versions_forgotten={}", deleted.size(), planned->versions_forgotten);
  co_return EngineResult<void>{};
}

EngineResult<meta::LedgerStats> Engine::ledger_stats() const {
  auto stats = s_->with_meta([](const meta::MetaStore& m) { return m.ledger_stats(); });
  if (!stats) return std::unexpected(EngineError::from_store(std::move(stats.error())));
  return *stats;
}

std::uint64_t Engine::chunks_deleted() const { return s_->swept_chunks_.load(std::memory_order_relaxed); }

}  // namespace vorn::engine
