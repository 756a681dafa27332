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

#include "engine/state.h"
#include "vorn/base/arith.h"
#include "vorn/base/try.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

// Decides whether a change may go ahead and reports the figures behind that decision. A data write
// passes the view-only flag, then the local disk, then the drive's capacity; when the disk is
// short, cached downloads on the same volume are given back before the write is refused. The
// free-space and usage figures are kept as short-lived samples, each under its own mutex, and
// reused only while far from their limit, so bursts of writes stay cheap and a nearly full disk is
// measured afresh.
std::optional<std::uint64_t> local_free_bytes(const std::filesystem::path& folder) {
  struct statvfs s {};
  if (::statvfs(folder.c_str(), &s) != 0) return std::nullopt;
  const std::uint64_t blocks = s.f_bavail, size = s.f_frsize ? s.f_frsize : s.f_bsize;
  return base::saturating_mul(blocks, size);
}

// Seconds east of UTC at the given moment, not now, so daylight saving follows the date asked
// about. A time that cannot be converted gives 0, which is UTC.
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

// Freeing downloads helps staging only when both folders lie on one volume, hence the device
// comparison. A folder that cannot be examined counts as being elsewhere.
std::shared_ptr<storage::Cache> Engine::cache_on_staging_disk() const {
  if (!s_->cache_) return nullptr;
  struct stat a {}, b {};
  if (::stat(s_->cache_->dir().c_str(), &a) != 0 || ::stat(s_->staging_->dir().c_str(), &b) != 0) return nullptr;
  return a.st_dev == b.st_dev ? s_->cache_ : nullptr;
}

EngineResult<void> Engine::ensure_local_space(std::uint64_t extra) {
  std::uint64_t free = 0;
  {
    std::lock_guard lock(s_->space_mutex_);
    const auto now = s_->clock_->now();
    // With a reserve of 1 GiB, a sample serves only if it is under 50 ms old and showed at least 3
    // GiB free; closer to the limit the disk is asked on each call.
    if (s_->space_sample_ && now - s_->space_sample_->first < sample_life &&
        s_->space_sample_->second >= base::saturating_add(s_->config_.local_reserve, plenty)) {
      free = s_->space_sample_->second;
    } else {
      // A volume that cannot be measured counts as having endless room, so a failed statvfs never
      // refuses a write.
      free = local_free_bytes(s_->staging_->dir()).value_or(std::numeric_limits<std::uint64_t>::max());
      s_->space_sample_.emplace(now, free);
    }
  }
  // Saturating, because a huge `extra` would otherwise wrap round to a small need and pass.
  const std::uint64_t need = base::saturating_add(extra, s_->config_.local_reserve);
  if (free >= need) {
    // The exchange returns the previous state, so the message is logged once when the shortage
    // ends and not on every write.
    if (s_->local_space_low_.exchange(false)) {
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
        std::lock_guard lock(s_->space_mutex_);
        // The sample predates the reclaim and would understate the room, so the next call must
        // measure again.
        s_->space_sample_.reset();
      }
      // Judged by what the cache says it freed, without a new measurement: 300 MB short and 300 MB
      // freed passes, while 200 MB freed is refused.
      const bool still_short = freed < short_by;
      const bool was_low = s_->local_space_low_.exchange(still_short);
      if (!still_short) {
        if (was_low) spdlog::info("this Mac's disk has room again event=local_space_ok free_bytes={}", free + freed);
        return {};
      }
      if (!was_low) {
        spdlog::warn(
            "this Mac's disk is nearly full: changes that need room are refused until some is freed "
            "event=local_space_low free_bytes={} reserve_bytes={}",
            free, s_->config_.local_reserve);
      }
      return std::unexpected(EngineError{EngineError::NoSpace{std::string(no_space_text)}});
    }
  }
  // Reached when no cache shares the disk or it had nothing to give back.
  if (!s_->local_space_low_.exchange(true)) {
    spdlog::warn(
        "this Mac's disk is nearly full: changes that need room are refused until some is freed "
        "event=local_space_low free_bytes={} reserve_bytes={}",
        free, s_->config_.local_reserve);
  }
  return std::unexpected(EngineError{EngineError::NoSpace{std::string(no_space_text)}});
}

std::uint64_t Engine::used_bytes() const {
  const std::uint64_t tree = s_->with_meta([](const meta::MetaStore& s) { return s.tree().total_len(); });
  return base::saturating_add(tree, s_->staging_->dirty_summary().second);
}

// `Move` needs only a drive that is not view-only, and `Data` must pass every check. Any other
// kind skips the disk and is not refused for a full drive.
EngineResult<void> Engine::ensure_writable_for(WriteKind kind) {
  auto view_only = [] { return EngineError{EngineError::ReadOnly{std::string(message(ReadOnly::ViewOnly))}}; };
  if (s_->allowance_->view_only()) return std::unexpected(view_only());
  if (kind == WriteKind::Move) return {};
  if (kind == WriteKind::Data) {
    VORN_TRY(ensure_local_space(0));
  }
  const std::uint64_t capacity = s_->allowance_->capacity();
  std::uint64_t used = 0;
  {
    std::lock_guard lock(s_->used_mutex_);
    const auto now = s_->clock_->now();
    // The `<= capacity` test must come before the subtraction, which would wrap and look like
    // plenty once usage exceeds capacity. With a capacity of 10 GiB and 9 GiB used, only 1 GiB is
    // left, so usage is counted again.
    const bool fresh = s_->used_sample_ && now - s_->used_sample_->first < sample_life &&
                       s_->used_sample_->second <= capacity && capacity - s_->used_sample_->second >= plenty;
    if (!fresh) s_->used_sample_.emplace(now, used_bytes());
    used = s_->used_sample_->second;
  }
  // Asked again because counting may wait for the "meta" lock, and `apply_allowance` can make the
  // drive view-only meanwhile.
  if (s_->allowance_->view_only()) return std::unexpected(view_only());
  if (used >= capacity && kind == WriteKind::Data) {
    return std::unexpected(EngineError{EngineError::NoSpace{std::string(message(ReadOnly::Full))}});
  }
  return {};
}

Space Engine::space() const {
  Space s;
  s.files = s_->with_meta([](const meta::MetaStore& m) { return static_cast<std::uint64_t>(m.tree().node_count()); });
  s.used_bytes = used_bytes();
  s.total_bytes = s_->allowance_->pool();
  s.unused_bytes = base::saturating_sub(s_->allowance_->capacity(), s.used_bytes);
  const auto cache = cache_on_staging_disk();
  const std::uint64_t evictable = cache ? cache->evictable_bytes() : 0;
  if (auto local = local_free_bytes(s_->staging_->dir())) {
    // Evictable downloads count as room because `ensure_local_space` can give them back. They are
    // added before the reserve is taken off: 5 GiB free, 20 evictable and a reserve of 10 give 15,
    // where subtracting first would stop at 0 and give 20.
    const std::uint64_t room = base::saturating_sub(base::saturating_add(*local, evictable), s_->config_.local_reserve);
    s.free_bytes = std::min(s.unused_bytes, room);
  } else {
    s.free_bytes = s.unused_bytes;
  }
  return s;
}

EngineResult<void> Engine::set_bandwidth(std::uint64_t up_bps, std::uint64_t down_bps) {
  {
    std::lock_guard lock(s_->local_mutex_);
    for (auto [key, value] : {std::pair{max_upload_bps_key, up_bps}, std::pair{max_download_bps_key, down_bps}}) {
      if (auto r = s_->local_->set_setting(key, std::to_string(value)); !r) {
        return std::unexpected(EngineError::io_other(r.error().text()));
      }
    }
  }
  // Applied only once both are stored, so a restart starts with what is running now.
  s_->limits_->set(up_bps, down_bps);
  return {};
}

// Clears the chunk cache, then drops staged copies whose content is durable. Dirty or retired
// copies stay, as does a copy whose node is gone from the tree or has no content.
void Engine::clear_cache_with(bool include_pinned) {
  if (s_->cache_) {
    s_->cache_->clear_with(include_pinned);
    // Kept-downloaded files lost their bytes too: the pinner fetches them again.
    if (include_pinned) s_->pins_changed_->notify_one();
  }

  std::uint64_t dropped = 0;
  for (const auto& id : s_->staging_->ids()) {
    SharedStaged cell = s_->staging_->get(id);
    // The ids were listed earlier, so a record may have gone by now.
    if (!cell) continue;
    bool clean = false;
    {
      std::lock_guard lock(cell->mutex);
      clean = !cell->staged.dirty() && !cell->staged.retired;
    }
    if (!clean) continue;
    // Only a copy whose bytes the store holds may go; "meta" is taken after the record's mutex
    // was let go, never inside it.
    const bool durable = s_->with_meta([&](const meta::MetaStore& m) {
      auto node = m.tree().get(id);
      if (!node) return false;
      const meta::Content* content = (*node)->content();
      return content != nullptr && content->state == model::WriteState::ContentDurable;
    });
    if (!durable) continue;
    // A write that arrived meanwhile makes the record dirty again, and the removal keeps it.
    if (auto r = s_->staging_->remove_if_clean(id); r && *r == Removal::Removed) ++dropped;
  }

  spdlog::info("cache cleared include_pinned={} staged_copies_dropped={}", include_pinned, dropped);
  if (auto root = item_view(meta::NodeId::ROOT)) s_->states_->push(meta::NodeId::ROOT, *root, true);
}

std::optional<storage::CacheStats> Engine::cache_stats() const {
  if (!s_->cache_) return std::nullopt;
  return s_->cache_->stats();
}

storage::metered::Sample Engine::remote_stats() const { return s_->counters_->sample(); }

// Relaxed is enough: the flag stands alone and no other data is read on the strength of it.
bool Engine::local_space_low() const { return s_->local_space_low_.load(std::memory_order_relaxed); }

// `Data` is the strictest kind, so success here covers the others too.
EngineResult<void> Engine::ensure_writable() { return ensure_writable_for(WriteKind::Data); }

storage::LimitsSample Engine::bandwidth() const { return s_->limits_->sample(); }

MetricsSample Engine::io_stats() const { return s_->metrics_.sample(); }

bool Engine::staging_recreated() const { return s_->staging_->recreated(); }

std::optional<std::filesystem::path> Engine::cache_dir() const {
  if (!s_->cache_) return std::nullopt;
  return s_->cache_->dir();
}

void Engine::apply_allowance(std::uint64_t /*capacity*/, std::uint64_t pool, std::uint64_t used_elsewhere,
                             bool view_only) {
  // The drive's capacity follows from the pool and its other drives' use; the account service's
  // own figure for it is not needed.
  s_->allowance_->update_pooled(pool, used_elsewhere);
  // Read before the new value is set, since only the change from view-only to writable unparks
  // anything. The flag is lifted first, so that retried writes do not meet the old state.
  const bool was_view_only = s_->allowance_->view_only();
  s_->allowance_->set_view_only(view_only);
  if (was_view_only && !view_only) {
    if (auto n = unpark(std::nullopt); n != 0) spdlog::info("writes resumed: retrying what was parked count={}", n);
  }
}

// Capacity here is the whole pool, not the drive's own share that `ensure_writable_for` compares
// against.
StorageSample Engine::storage_sample() const {
  return StorageSample{.capacity_bytes = s_->allowance_->pool(),
                       .used_bytes = s_->allowance_->organization_used(used_bytes()),
                       .view_only = s_->allowance_->view_only()};
}

Duration Engine::version_retention() const { return s_->config_.version_retention; }

std::uint32_t Engine::chunk_size() const { return s_->config_.chunk_size; }

std::optional<std::filesystem::path> Engine::local_only_dir() const {
  if (!s_->config_.local_only) return std::nullopt;
  return s_->config_.local_only->mirror_dir;
}

}  // namespace vorn::engine
