// `EngineConfig`: everything that opens one drive's engine. A plain value: `make` fills in the
// defaults for a drive root, the daemon adjusts it from its options, and `Engine::open` takes it
// by value. Nothing reads it after open.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/engine/keys.h"
#include "vorn/storage/cache_options.h"
#include "vorn/sync/config.h"

namespace vorn::engine {

using Duration = std::chrono::nanoseconds;

struct LocalOnlyConfig {
  std::filesystem::path mirror_dir;
  std::vector<std::string> patterns;  // gitignore syntax, in the order given
  friend bool operator==(const LocalOnlyConfig&, const LocalOnlyConfig&) = default;
};

struct EngineConfig {
  std::filesystem::path root;  // holds meta.db, local.db, staging/ and imports/
  std::filesystem::path trash_dir;
  std::optional<storage::CacheOptions> cache;  // none: no chunk cache, read-ahead, pinner or reclaimer
  std::optional<vorn::sync::SyncConfig> sync;  // none: a local-only tree without a sync client
  std::optional<LocalOnlyConfig> local_only;
  Duration flush_after = std::chrono::milliseconds(750);
  Duration large_file_quiet = std::chrono::seconds(10);
  Duration longest_wait = std::chrono::seconds(300);
  Duration flush_poll = std::chrono::milliseconds(100);  // must not be zero
  Duration version_retention = std::chrono::days(30);
  Duration unreferenced_grace = std::chrono::days(1);
  Duration sweep_every = std::chrono::seconds(600);  // zero: no sweeper
  bool sweep = true;
  Duration retry_parked_every = std::chrono::seconds(60);
  Duration remote_checkpoint_every = std::chrono::seconds(1);
  std::shared_ptr<Keys> keys;
  std::uint64_t readahead_bytes = 8ull << 20;     // 0: no read-ahead
  std::uint64_t large_file_bytes = 8ull << 20;    // 0: no streamer
  std::uint64_t sparse_from_bytes = 64ull << 20;  // 0: never sparse
  std::uint64_t default_capacity = 1ull << 40;
  std::uint64_t local_reserve = 512ull << 20;
  std::uint32_t chunk_size = 8u << 20;  // must not be zero
  std::uint32_t park_after = 8;
  bool durable_commits = false;
  bool paused = false;

  // The defaults for a drive root: the Trash in <root>/trash, a cache in <root>/cache, plain keys.
  static EngineConfig make(std::filesystem::path root);

  // The configuration's own refusal, checked before open touches the disk: "a chunk size of 0",
  // then "a flush poll of 0".
  [[nodiscard]] std::optional<EngineError> check() const;
};

// The daemon's option conversions.
namespace options {

std::uint64_t mib_to_bytes(std::uint64_t mib);  // saturating
// Decimal GiB, fractions allowed: truncated; negative or NaN gives 0, past the range the largest.
std::uint64_t gib_to_bytes(double gib);
Duration from_ms(std::uint64_t ms);
std::uint32_t park_after(std::int64_t n);  // at least 1

}  // namespace options

}  // namespace vorn::engine
