// The chunk cache's settings, as the engine configuration carries them to the cache.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vorn::storage {

struct CacheOptions {
  std::filesystem::path dir;
  std::uint64_t l1_max_bytes = 64ull << 20;     // memory tier
  std::uint64_t l2_max_bytes = 20ull << 30;     // disk tier; 0 keeps only what Keep Downloaded asks for
  std::uint64_t min_free_bytes = 1ull << 30;    // free space the disk tier leaves on its volume
  bool track_held_back = false;                 // also keep out of what the system holds back from caches
  friend bool operator==(const CacheOptions&, const CacheOptions&) = default;
};

}  // namespace vorn::storage
