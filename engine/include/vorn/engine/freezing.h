// Freezing and hashing a staged file: the copy no write changes any more, and the manifest of
// that copy exactly as the upload will store it (every chunk sealed with the drive's current key
// when the drive seals, so each chunk hash is the hash of the stored bytes). Hashing keeps about
// one chunk in memory and runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "vorn/engine/error.h"
#include "vorn/engine/staging/staged.h"
#include "vorn/model/manifest.h"
#include "vorn/model/seal.h"

namespace vorn::engine {

inline constexpr std::string_view no_base_text = "a large file's change cannot find the version it began from";
inline constexpr std::string_view misaligned_text = "a large file's chunk is not where its last version had it";
// How much of the frozen copy hashing reads at a time.
inline constexpr std::size_t hash_piece_bytes = 256 * 1024;

// One freeze: the frozen copy in the staging folder, the write generation it holds, the staged
// file's sparse record as it stood then, and the staged file itself.
struct Frozen {
  std::filesystem::path path;
  std::uint64_t generation = 0;
  std::optional<Sparse> sparse;
  SharedStaged staged;
};

// The manifest of a whole frozen copy: fixed chunks of `chunk_size`, sealed with `cipher` when
// given. `Io` for a file that does not read, `Invalid` with the manifest's refusal.
[[nodiscard]] EngineResult<model::Manifest> hash_file(const std::filesystem::path& path, std::uint32_t chunk_size,
                                                      const model::SharedCipher& cipher);
// The same for a sparse frozen copy: the chunks written here or past the backed part are read and
// sealed, the others keep the base manifest's hashes (`Invalid` when one is not where the base
// had it, or there is no base).
[[nodiscard]] EngineResult<model::Manifest> hash_sparse(const std::filesystem::path& path, std::uint32_t chunk_size,
                                                        const model::SharedCipher& cipher, const Sparse& sparse);


}  // namespace vorn::engine
