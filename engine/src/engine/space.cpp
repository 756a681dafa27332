// Room for a change and what the volume reports of its space: the drive's allowance and this
// Mac's disk, whose free-space reserve keeps files still waiting to be uploaded safe from a full
// disk; the bandwidth limits, clearing the cache on request, the engine's statistics and the
// account service's allowance.
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <ctime>
#include <limits>
#include <string>

#include "vorn/base/arith.h"
#include "vorn/base/try.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

std::optional<std::uint64_t> local_free_bytes(const std::filesystem::path& folder) {
  struct statvfs s {};
  if (::statvfs(folder.c_str(), &s) != 0) return std::nullopt;
  const std::uint64_t blocks = s.f_bavail, size = s.f_frsize ? s.f_frsize : s.f_bsize;
  return base::saturating_mul(blocks, size);
}

std::int64_t local_utc_offset(std::uint64_t at_ms) {
  const std::time_t t = static_cast<std::time_t>(at_ms / 1000);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

namespace {

constexpr std::uint64_t plenty = std::uint64_t{1} << 31;  // 2 GiB: samples serve while this much is left
constexpr auto sample_life = std::chrono::milliseconds(50);

constexpr std::string_view no_space_text =
    "This Mac's disk is nearly full. Vorn keeps some space free so the files it is still uploading stay safe: "
    "free some space, and nothing written so far is lost.";

}  // namespace

std::shared_ptr<storage::Cache> Engine::cache_on_staging_disk() const {
  if (!cache_) return nullptr;
  struct stat a {}, b {};
  if (::stat(cache_->dir().c_str(), &a) != 0 || ::stat(staging_->dir().c_str(), &b) != 0) return nullptr;
  return a.st_dev == b.st_dev ? cache_ : nullptr;
}

EngineResult<void> Engine::ensure_local_space(std::uint64_t extra) {
  std::uint64_t free = 0;
  {
    std::lock_guard lock(space_mutex_);
    const auto now = clock_->now();
    if (space_sample_ && now - space_sample_->first < sample_life &&
        space_sample_->second >= base::saturating_add(config_.local_reserve, plenty)) {
      free = space_sample_->second;
    } else {
      free = local_free_bytes(staging_->dir()).value_or(std::numeric_limits<std::uint64_t>::max());
      space_sample_.emplace(now, free);
    }
  }
  const std::uint64_t need = base::saturating_add(extra, config_.local_reserve);
  if (free >= need) {
    if (local_space_low_.exchange(false)) {
      spdlog::info("this Mac's disk has room again event=local_space_ok free_bytes={}", free);
    }
    return {};
  }
  if (auto cache = cache_on_staging_disk()) {
    const std::uint64_t short_by = need - free;
    const std::uint64_t freed = cache->reclaim_bytes(short_by);
    if (freed > 0) {
      spdlog::info(
          "gave back downloads Vorn can fetch again, to make room for a change event=cache_reclaimed_for_write "
          "freed_bytes={} short_bytes={}",
          freed, short_by);
      {
        std::lock_guard lock(space_mutex_);
        space_sample_.reset();
      }
      const bool still_short = freed < short_by;
      const bool was_low = local_space_low_.exchange(still_short);
      if (!still_short) {
        if (was_low) spdlog::info("this Mac's disk has room again event=local_space_ok free_bytes={}", free + freed);
        return {};
      }
      if (!was_low) {
        spdlog::warn(
            "this Mac's disk is nearly full: changes that need room are refused until some is freed "
            "event=local_space_low free_bytes={} reserve_bytes={}",
            free, config_.local_reserve);
      }
      return std::unexpected(EngineError{EngineError::NoSpace{std::string(no_space_text)}});
    }
  }
  if (!local_space_low_.exchange(true)) {
    spdlog::warn(
        "this Mac's disk is nearly full: changes that need room are refused until some is freed "
        "event=local_space_low free_bytes={} reserve_bytes={}",
        free, config_.local_reserve);
  }
  return std::unexpected(EngineError{EngineError::NoSpace{std::string(no_space_text)}});
}

std::uint64_t Engine::used_bytes() const {
  const std::uint64_t tree = with_meta([](const meta::MetaStore& s) { return s.tree().total_len(); });
  return base::saturating_add(tree, staging_->dirty_summary().second);
}

EngineResult<void> Engine::ensure_writable_for(WriteKind kind) {
  auto view_only = [] { return EngineError{EngineError::ReadOnly{std::string(message(ReadOnly::ViewOnly))}}; };
  if (allowance_->view_only()) return std::unexpected(view_only());
  if (kind == WriteKind::Move) return {};
  if (kind == WriteKind::Data) {
    VORN_TRY(ensure_local_space(0));
  }
  const std::uint64_t capacity = allowance_->capacity();
  std::uint64_t used = 0;
  {
    std::lock_guard lock(used_mutex_);
    const auto now = clock_->now();
    const bool fresh = used_sample_ && now - used_sample_->first < sample_life &&
                       used_sample_->second <= capacity && capacity - used_sample_->second >= plenty;
    if (!fresh) used_sample_.emplace(now, used_bytes());
    used = used_sample_->second;
  }
  if (allowance_->view_only()) return std::unexpected(view_only());
  if (used >= capacity && kind == WriteKind::Data) {
    return std::unexpected(EngineError{EngineError::NoSpace{std::string(message(ReadOnly::Full))}});
  }
  return {};
}

Space Engine::space() const {
  Space s;
  s.files = with_meta([](const meta::MetaStore& m) { return static_cast<std::uint64_t>(m.tree().node_count()); });
  s.used_bytes = used_bytes();
  s.total_bytes = allowance_->pool();
  s.unused_bytes = base::saturating_sub(allowance_->capacity(), s.used_bytes);
  const auto cache = cache_on_staging_disk();
  const std::uint64_t evictable = cache ? cache->evictable_bytes() : 0;
  if (auto local = local_free_bytes(staging_->dir())) {
    const std::uint64_t room = base::saturating_sub(base::saturating_add(*local, evictable), config_.local_reserve);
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
