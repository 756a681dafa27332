// What the volume reports of its space, the bandwidth limits, clearing the cache on request, the
// engine's statistics and the account service's allowance.
#include <spdlog/spdlog.h>

#include <limits>
#include <string>

#include "vorn/engine/engine.h"

namespace vorn::engine {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

Space Engine::space() const {
  Space s;
  s.files = with_meta([](const meta::MetaStore& m) { return static_cast<std::uint64_t>(m.tree().node_count()); });
  s.used_bytes = used_bytes();
  s.total_bytes = allowance_->pool();
  s.unused_bytes = saturating_sub(allowance_->capacity(), s.used_bytes);
  const auto cache = cache_on_staging_disk();
  const std::uint64_t evictable = cache ? cache->evictable_bytes() : 0;
  if (auto local = local_free_bytes(staging_->dir())) {
    const std::uint64_t room = saturating_sub(saturating_add(*local, evictable), config_.local_reserve);
    s.free_bytes = std::min(s.unused_bytes, room);
  } else {
    s.free_bytes = s.unused_bytes;
  }
  return s;
}

EngineResult<void> Engine::set_bandwidth(std::uint64_t up_bps, std::uint64_t down_bps) {
  {
    std::lock_guard lock(local_mutex_);
    for (auto [key, value] : {std::pair{max_upload_bps_key, up_bps}, std::pair{max_download_bps_key, down_bps}}) {
      if (auto r = local_->set_setting(key, std::to_string(value)); !r) {
        return std::unexpected(EngineError::io_other(r.error().text()));
      }
    }
  }
  // Applied only once both are stored, so a restart starts with what is running now.
  limits_->set(up_bps, down_bps);
  return {};
}

void Engine::clear_cache_with(bool include_pinned) {
  if (cache_) {
    cache_->clear_with(include_pinned);
    // Kept-downloaded files lost their bytes too: the pinner fetches them again.
    if (include_pinned) pins_changed_->notify_one();
  }

  std::uint64_t dropped = 0;
  for (const auto& id : staging_->ids()) {
    SharedStaged cell = staging_->get(id);
    if (!cell) continue;
    bool clean = false;
    {
      std::lock_guard lock(cell->mutex);
      clean = !cell->staged.dirty() && !cell->staged.retired;
    }
    if (!clean) continue;
    // Only a copy whose bytes the store holds may go; "meta" is taken after the record's mutex
    // was let go, never inside it.
    const bool durable = with_meta([&](const meta::MetaStore& m) {
      auto node = m.tree().get(id);
      if (!node) return false;
      const meta::Content* content = (*node)->content();
      return content != nullptr && content->state == model::WriteState::ContentDurable;
    });
    if (!durable) continue;
    // A write that arrived meanwhile makes the record dirty again, and the removal keeps it.
    if (auto r = staging_->remove_if_clean(id); r && *r == Removal::Removed) ++dropped;
  }

  spdlog::info("cache cleared include_pinned={} staged_copies_dropped={}", include_pinned, dropped);
  if (auto root = item_view(meta::NodeId::ROOT)) states_->push(meta::NodeId::ROOT, *root, true);
}

std::optional<storage::CacheStats> Engine::cache_stats() const {
  if (!cache_) return std::nullopt;
  return cache_->stats();
}

storage::metered::Sample Engine::remote_stats() const { return counters_->sample(); }

std::optional<std::filesystem::path> Engine::cache_dir() const {
  if (!cache_) return std::nullopt;
  return cache_->dir();
}

void Engine::apply_allowance(std::uint64_t /*capacity*/, std::uint64_t pool, std::uint64_t used_elsewhere,
                             bool view_only) {
  // The drive's capacity follows from the pool and its other drives' use; the account service's
  // own figure for it is not needed.
  allowance_->update_pooled(pool, used_elsewhere);
  const bool was_view_only = allowance_->view_only();
  allowance_->set_view_only(view_only);
  if (was_view_only && !view_only) {
    if (auto n = unpark(std::nullopt); n != 0) spdlog::info("writes resumed: retrying what was parked count={}", n);
  }
}

}  // namespace vorn::engine
