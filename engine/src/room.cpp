// This Mac's disk: free space and the local time's offset from UTC.
#include <sys/statvfs.h>

#include <ctime>
#include <limits>

#include "vorn/engine/engine.h"

namespace vorn::engine {

std::optional<std::uint64_t> local_free_bytes(const std::filesystem::path& folder) {
  struct statvfs s {};
  if (::statvfs(folder.c_str(), &s) != 0) return std::nullopt;
  const std::uint64_t blocks = s.f_bavail, size = s.f_frsize ? s.f_frsize : s.f_bsize;
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * size;
}

std::int64_t local_utc_offset(std::uint64_t at_ms) {
  const std::time_t t = static_cast<std::time_t>(at_ms / 1000);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace vorn::engine
