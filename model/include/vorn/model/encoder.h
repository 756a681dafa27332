// Chunk encoding and the stream encoder: from a file's bytes to the chunks to store and the
// manifest that lists them. Deterministic: the same bytes, chunk size and cipher always give the
// same stored bytes, keys, chunk references and manifest.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorn/model/chunking.h"
#include "vorn/model/hash.h"
#include "vorn/model/manifest.h"
#include "vorn/model/seal.h"

namespace vorn::model {

struct EncodedChunk {
  SharedBytes stored;  // sealed when a cipher was given, else the plain bytes themselves
  ShardKey key;        // the key of `stored`
  std::uint32_t plain_len = 0;

  // Takes over `plain`; without a cipher the buffer becomes `stored` uncopied. With one, a buffer
  // that has room for 60 more bytes (reserve plain_len + sealed_overhead_bytes) is sealed where it
  // lies and becomes `stored`; otherwise the sealed form is a new buffer and `plain` is released.
  static EncodedChunk of(const DriveCipher* cipher, Bytes plain);
};

// One pass over one file's bytes. Owned by one task at a time; takes no lock.
//
// Each chunk's bytes are copied once, from the pushed pieces into the encoder's buffer, which has
// room for the sealed form and is handed on as the chunk's stored bytes (sealed where it lies).
// A push that holds a whole chunk and more while nothing is buffered seals that chunk straight
// from the caller's bytes.
class StreamEncoder {
 public:
  static StreamEncoder make(FixedChunker chunker);
  void with_cipher(SharedCipher cipher);
  // The chunks the new bytes completed, each key at most once over the encoder's life.
  std::vector<EncodedChunk> push(std::span<const std::uint8_t> data);
  // The chunks this call cut that were not handed back before; with `flush`, everything left.
  std::vector<EncodedChunk> drain(bool flush);
  // The manifest (sealed when a cipher is held) and the last chunks to store.
  [[nodiscard]] std::expected<std::pair<Manifest, std::vector<EncodedChunk>>, ManifestError> finish() &&;

 private:
  explicit StreamEncoder(FixedChunker chunker);
  std::vector<ChunkRef> chunks_;
  Bytes buffer_;
  std::unordered_set<ShardKey, ShardKeyHash> seen_;
  SharedCipher cipher_;
  std::uint64_t offset_ = 0;
  std::uint64_t chunk_size_;
  FixedChunker chunker_;
};

}  // namespace vorn::model
