/*
 * Builds an engine configuration whose directories hang off one root, rejects the zero settings
 * the engine can't accept, and converts option values into the units the configuration uses.
 * `make` does not call `check`, so a caller that changes fields afterwards has to run it
 * separately. The conversions clamp to the nearest representable value and never report an error.
 */
#include "vorn/engine/config.h"

#include <cmath>
#include <limits>

namespace vorn::engine {

EngineConfig EngineConfig::make(std::filesystem::path root) {
  EngineConfig c;
  c.trash_dir = root / "trash";
  c.cache = storage::CacheOptions{.dir = root / "cache"};
  // Moved last, because the trash and cache paths above are still built from `root`.
  c.root = std::move(root);
  c.keys = Keys::plain();
  return c;
}

std::optional<EngineError> EngineConfig::check() const {
  if (chunk_size == 0) return EngineError{EngineError::Invalid{"a chunk size of 0"}};
  if (flush_poll == Duration::zero()) return EngineError{EngineError::Invalid{"a flush poll of 0"}};
  return std::nullopt;
}

namespace options {

std::uint64_t mib_to_bytes(std::uint64_t mib) {
  // Compared before shifting, since a shift would silently drop the high bits: 3 gives 3145728,
  // while 2^44 or more gives the maximum.
  return mib > (std::numeric_limits<std::uint64_t>::max() >> 20) ? std::numeric_limits<std::uint64_t>::max()
                                                                 : mib << 20;
}

std::uint64_t gib_to_bytes(double gib) {
  // Clamped before the cast: converting NaN or a double past the range is undefined.
  if (!(gib > 0)) return 0;
  const double bytes = gib * 1024.0 * 1024.0 * 1024.0;
  // The literal is 2^64, the first double that no longer fits.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

Duration from_ms(std::uint64_t ms) {
  const auto max_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, max_ms)));
}

std::uint32_t park_after(std::int64_t n) {
  if (n < 1) return 1;
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n);
}

}  // namespace options
}  // namespace vorn::engine
