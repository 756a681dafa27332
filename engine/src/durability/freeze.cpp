// Freezing a staged file into a copy no write changes, completing a sparse one whose base cannot
// lend its chunks, and hashing the copy as the upload will store it.
#include <fcntl.h>
#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "engine/state.h"
#include "vorn/base/arith.h"
#include "vorn/engine/engine.h"
#include "vorn/engine/freezing.h"
#include "vorn/model/encoder.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/files.h"

namespace vorn::engine {

namespace asio = boost::asio;

namespace {

// Both routes to a manifest must agree on how sealing is marked, because base_lends later compares
// the key version stamped here with the cipher of the next save. Without a cipher the sealing
// field is left as make set it.
EngineResult<model::Manifest> finish_manifest(std::uint32_t chunk_size, std::vector<model::ChunkRef> chunks,
                                              const model::SharedCipher& cipher) {
  auto m = model::Manifest::make(chunk_size, std::move(chunks));
  if (!m) return std::unexpected(EngineError{EngineError::Invalid{m.error().text()}});
  if (cipher) {
    m->format_version = 2;
    m->sealing = model::Sealing{model::SealScheme::Aes256GcmV1, cipher->version()};
  }
  return std::move(*m);
}

EngineResult<platform::UniqueFd> open_frozen(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(EngineError::io_errno(errno));
  return fd;
}

// Whether the chunks of `base` can stand unchanged in a version sealed with `cipher` and cut at
// `chunk_size`.
bool base_lends(const model::Manifest& base, const model::SharedCipher& cipher, std::uint32_t chunk_size,
                const Sparse& sparse) {
  // A sealed base fits only a cipher of the same key version, and an unsealed base only a save
  // without a cipher. A base sealed at key version 3 lends nothing to a cipher at version 4.
  const bool sealing_fits = cipher ? base.sealing && base.sealing->key_version == cipher->version() : !base.sealing;
  return sealing_fits && base.chunking.fixed.size == chunk_size && sparse.chunk == chunk_size;
}

}  // namespace

// The file goes through the encoder one buffer at a time, so memory does not grow with its length.
// An empty file leaves the loop on the first read, and finish alone decides its manifest.
EngineResult<model::Manifest> hash_file(const std::filesystem::path& path, std::uint32_t chunk_size,
                                        const model::SharedCipher& cipher) {
  VORN_TRY(auto fd, open_frozen(path));
  auto encoder = model::StreamEncoder::make(model::FixedChunker::make(chunk_size));
  if (cipher) encoder.with_cipher(cipher);
  base::Bytes buf(hash_piece_bytes);
  for (std::uint64_t at = 0;;) {
    auto got = platform::pread_full(fd.get(), buf, at);
    if (!got) return std::unexpected(EngineError::io(got.error()));
    if (*got == 0) break;
    // The sealed bytes are dropped at once: only the hashes in the chunk list are kept.
    (void)encoder.push(std::span<const std::uint8_t>(buf.data(), *got));
    at += *got;
    // A piece shorter than the buffer is taken as the end of the file. A length that is an exact
    // multiple of the buffer takes one more round and ends on the zero read above.
    if (*got < buf.size()) break;
  }
  auto finished = std::move(encoder).finish();
  if (!finished) return std::unexpected(EngineError{EngineError::Invalid{finished.error().text()}});
  return std::move(finished->first);
}

// Chunks held locally are hashed from the file, and the others take their reference from the
// source manifest. Key versions are not compared here, so chunks the base cannot lend must have
// been copied in first, which is what copy_in_unreusable does.
EngineResult<model::Manifest> hash_sparse(const std::filesystem::path& path, std::uint32_t chunk_size,
                                          const model::SharedCipher& cipher, const Sparse& sparse) {
  VORN_TRY(auto fd, open_frozen(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(EngineError::io_errno(errno));
  const auto file_len = static_cast<std::uint64_t>(st.st_size);
  if (!sparse.source_manifest) return std::unexpected(EngineError{EngineError::Invalid{std::string(no_base_text)}});
  const model::Manifest& base = *sparse.source_manifest;
  std::vector<model::ChunkRef> chunks;
  base::Bytes buf;
  for (std::uint64_t o = 0; o < file_len; o += chunk_size) {
    const std::uint64_t t = o / chunk_size;
    // The last chunk takes what is left: 10 bytes cut at 4 give lengths 4, 4 and 2.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk_size, file_len - o));
    // A chunk that starts at or past the end of the source has no counterpart there, so the file's
    // own bytes count even if it was not marked present.
    const bool fresh = base::saturating_mul(t, sparse.chunk) >= sparse.source_len || sparse.is_present(t);
    if (fresh) {
      buf.assign(n, 0);
      auto got = platform::pread_full(fd.get(), buf, o);
      if (!got) return std::unexpected(EngineError::io(got.error()));
      // The file ended before the length fstat gave. Going on would hash the zeros that assign
      // left in the rest of the buffer.
      if (*got != n) return std::unexpected(EngineError::io_errno(EIO));
      auto encoded = model::EncodedChunk::of(cipher.get(), std::move(buf));
      chunks.push_back({o, n, encoded.key.hash});
      buf = {};
      continue;
    }
    const auto& list = base.chunk_list();
    // A base chunk stands in only for exactly the same byte range. With chunks of 4, a base of 10
    // bytes ends in a chunk of 2; if the file has grown to 12, that chunk needs 4 bytes and is
    // refused unless it is present locally.
    if (t >= list.size() || list[t].offset != o || list[t].len != n || sparse.chunk != chunk_size) {
      return std::unexpected(EngineError{EngineError::Invalid{std::string(misaligned_text)}});
    }
    chunks.push_back(list[t]);
  }
  return finish_manifest(chunk_size, std::move(chunks), cipher);
}

asio::awaitable<EngineResult<void>> Engine::copy_in_unreusable(meta::NodeId id, model::SharedCipher cipher) {
  SharedStaged cell = s_->staging_->get(id);
  if (!cell) co_return EngineResult<void>{};
  // The indexes are gathered here so that the mutex is released before the co_await below; a
  // coroutine may resume on another thread, and a std::mutex must be unlocked by the one that
  // locked it.
  std::vector<std::uint64_t> keep;
  {
    std::lock_guard lock(cell->mutex);
    const Staged& s = cell->staged;
    if (!s.sparse || !s.dirty()) co_return EngineResult<void>{};
    const Sparse& sparse = *s.sparse;
    if (!sparse.source_manifest)
      co_return std::unexpected(EngineError{EngineError::Invalid{std::string(no_base_text)}});
    const model::Manifest& base = *sparse.source_manifest;
    const std::uint32_t chunk_size = s_->config_.chunk_size;
    const bool reusable = base_lends(base, cipher, chunk_size, sparse);
    const auto& list = base.chunk_list();
    for (const std::uint64_t i : sparse.all_missing()) {
      const std::uint64_t start = base::saturating_mul(i, std::uint64_t{chunk_size});
      // With chunks of 4 and a size of 10, chunk 2 starts at 8 and gets min(12, 10) - 8 = 2 bytes;
      // chunk 3 starts past the end and gets 0.
      const std::uint64_t size =
          start >= s.size ? 0 : std::min(base::saturating_add(start, std::uint64_t{chunk_size}), s.size) - start;
      if (!reusable) {
        keep.push_back(i);
      } else if (start >= s.size) {
        // hash_sparse stops at the end of the file, so it does not ask the base for a chunk that
        // lies wholly past it.
        continue;
      } else if (i >= list.size() || list[i].offset != start || list[i].len != size) {
        // This is the same range test that hash_sparse makes, so a chunk it would refuse is copied
        // in beforehand. The two tests have to change together.
        keep.push_back(i);
      }
    }
  }
  if (keep.empty()) co_return EngineResult<void>{};
  spdlog::debug("copying in what a save cannot take from the version it began from id={} chunks={}", id.text(),
                keep.size());
  co_return co_await copy_in(std::move(cell), std::move(keep));
}

// An empty optional means there was nothing staged or nothing dirty, which is not an error. The
// cell's mutex is held throughout, so the size and sparse state handed on belong to the same
// moment as the frozen copy.
EngineResult<std::optional<Frozen>> Engine::freeze_if_dirty(const meta::NodeId& id) {
  SharedStaged cell = s_->staging_->get(id);
  if (!cell) return std::optional<Frozen>{};
  std::lock_guard lock(cell->mutex);
  Staged& s = cell->staged;
  if (!s.dirty()) return std::optional<Frozen>{};
  VORN_TRY(auto frozen, s_->staging_->freeze(id, s));
  s.frozen_size = s.size;
  return std::optional<Frozen>(Frozen{frozen.first, frozen.second, s.sparse, cell});
}

}  // namespace vorn::engine
