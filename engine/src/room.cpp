// Room for a change: the drive's allowance and this Mac's disk, whose free-space reserve keeps
// files still waiting to be uploaded safe from a full disk.
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <ctime>
#include <limits>

#include "vorn/engine/engine.h"

namespace vorn::engine {

// Decides whether a change may go ahead by weighing free disk space and used allowance against
// their limits. ensure_writable_for is the outer gate: it refuses on a view-only drive, asks
// ensure_local_room about the disk when data is to be written, then compares used bytes with the
// capacity. Each of the two measures is kept for 50 ms under its own mutex and reused only while
// it shows at least `plenty` to spare, so close to a limit it is taken afresh. Sums of bytes
// saturate instead of wrapping.
std::optional<std::uint64_t> local_free_bytes(const std::filesystem::path& folder) {
  struct statvfs s {};
  if (::statvfs(folder.c_str(), &s) != 0) return std::nullopt;
  const std::uint64_t blocks = s.f_bavail, size = s.f_frsize ? s.f_frsize : s.f_bsize;
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * size;
}

// Seconds east of UTC at that very instant, so summer time counts if it was in force then. Falls
// back to 0 when the time cannot be converted.
std::int64_t local_utc_offset(std::uint64_t at_ms) {
  const std::time_t t = static_cast<std::time_t>(at_ms / 1000);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

namespace {

constexpr std::uint64_t plenty = std::uint64_t{1} << 31;  // 2 GiB: samples serve while this much is left
constexpr auto sample_life = std::chrono::milliseconds(50);

// Clamps at the maximum: a wrapped sum would turn a huge need into a small one and let the change
// through.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr std::string_view no_room_text =
    "This Mac's disk is nearly full. Vorn keeps some space free so the files it is still uploading stay safe: "
    "free some space, and nothing written so far is lost.";

}  // namespace

// Compares device numbers, since deleting downloads helps staging only when both folders share a
// filesystem. Gives null without a cache, when either folder cannot be examined, or when the
// devices differ.
std::shared_ptr<storage::Cache> Engine::cache_on_staging_disk() const {
  if (!cache_) return nullptr;
  struct stat a {}, b {};
  if (::stat(cache_->dir().c_str(), &a) != 0 || ::stat(staging_->dir().c_str(), &b) != 0) return nullptr;
  return a.st_dev == b.st_dev ? cache_ : nullptr;
}

// Requires `extra` plus the reserve to be free, and takes back cached downloads before refusing.
// With 8 GiB free, a 10 GiB reserve and 1 GiB extra, the cache is asked for 3 GiB.
EngineResult<void> Engine::ensure_local_room(std::uint64_t extra) {
  std::uint64_t free = 0;
  {
    std::lock_guard lock(room_mutex_);
    const auto now = clock_->now();
    // `extra` plays no part in choosing the sample; the comparison with `need` below still counts
    // it.
    if (room_sample_ && now - room_sample_->first < sample_life &&
        room_sample_->second >= add_sat(config_.local_reserve, plenty)) {
      free = room_sample_->second;
    } else {
      // A failed measure counts as endless room, so an error from statvfs does not block writes.
      free = local_free_bytes(staging_->dir()).value_or(std::numeric_limits<std::uint64_t>::max());
      room_sample_.emplace(now, free);
    }
  }
  const std::uint64_t need = add_sat(extra, config_.local_reserve);
  if (free >= need) {
    // The exchange yields the old state, so a message is logged only when the state flips, not on
    // each change.
    if (local_space_low_.exchange(false)) {
      spdlog::info("this Mac's disk has room again event=local_space_ok free_bytes={}", free);
    }
    return {};
  }
  if (auto cache = cache_on_staging_disk()) {
    // Cannot wrap: free is below need on this path.
    const std::uint64_t short_by = need - free;
    const std::uint64_t freed = cache->reclaim_bytes(short_by);
    if (freed > 0) {
      spdlog::info(
          "gave back downloads Vorn can fetch again, to make room for a change event=cache_reclaimed_for_write "
          "freed_bytes={} short_bytes={}",
          freed, short_by);
      {
        std::lock_guard lock(room_mutex_);
        // The sample predates the reclaim, so the next caller must measure again.
        room_sample_.reset();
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
      return std::unexpected(EngineError{EngineError::NoSpace{std::string(no_room_text)}});
    }
  }
  if (!local_space_low_.exchange(true)) {
    spdlog::warn(
        "this Mac's disk is nearly full: changes that need room are refused until some is freed "
        "event=local_space_low free_bytes={} reserve_bytes={}",
        free, config_.local_reserve);
  }
  return std::unexpected(EngineError{EngineError::NoSpace{std::string(no_room_text)}});
}

// Adds staging's dirty byte count to the tree's total, so changes not yet uploaded already count
// against the allowance.
std::uint64_t Engine::used_bytes() const {
  const std::uint64_t tree = with_meta([](const meta::MetaStore& s) { return s.tree().total_len(); });
  return add_sat(tree, staging_->dirty_summary().second);
}

EngineResult<void> Engine::ensure_writable_for(WriteKind kind) {
  auto view_only = [] { return EngineError{EngineError::ReadOnly{std::string(message(ReadOnly::ViewOnly))}}; };
  if (allowance_->view_only()) return std::unexpected(view_only());
  // A move passes before the disk and the capacity are looked at, so it still works on a full
  // drive.
  if (kind == WriteKind::Move) return {};
  if (kind == WriteKind::Data) {
    if (auto room = ensure_local_room(0); !room) return room;
  }
  const std::uint64_t capacity = allowance_->capacity();
  std::uint64_t used = 0;
  {
    std::lock_guard lock(used_mutex_);
    const auto now = clock_->now();
    // The sample is compared with capacity before the subtraction, which would wrap if usage were
    // above it.
    const bool fresh = used_sample_ && now - used_sample_->first < sample_life &&
                       used_sample_->second <= capacity && capacity - used_sample_->second >= plenty;
    if (!fresh) used_sample_.emplace(now, used_bytes());
    used = used_sample_->second;
  }
  // Asked again because the drive may have turned view-only while usage was being measured.
  if (allowance_->view_only()) return std::unexpected(view_only());
  if (used >= capacity && kind == WriteKind::Data) {
    return std::unexpected(EngineError{EngineError::NoSpace{std::string(message(ReadOnly::Full))}});
  }
  return {};
}

}  // namespace vorn::engine
