// What a change may need of the drive and of this Mac's disk, and what the volume reports of its
// space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorn::engine {

enum class WriteKind : std::uint8_t {
  Data = 0,      // view only, this Mac's room, drive full
  Metadata = 1,  // view only; allowed on a full drive
  Move = 2,      // view only
};

struct Space {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t unused_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t files = 0;
  friend bool operator==(const Space&, const Space&) = default;
};

// The drive's allowance as the statistics report it.
struct StorageSample {
  std::uint64_t capacity_bytes = 0;  // the pooled capacity
  std::uint64_t used_bytes = 0;      // this drive's use plus what the pool's other drives use
  bool view_only = false;
  friend bool operator==(const StorageSample&, const StorageSample&) = default;
};

// Available blocks × block size of the folder's file system (saturating); none when unreadable.
std::optional<std::uint64_t> local_free_bytes(const std::filesystem::path& folder);
// Seconds east of UTC of this Mac's local time at `at_ms`; 0 when the conversion fails.
std::int64_t local_utc_offset(std::uint64_t at_ms);

}  // namespace vorn::engine
