#include "vorn/model/encoder.h"

#include <algorithm>
#include <memory>

#include "vorn/base/try.h"

namespace vorn::model {

namespace {

// A chunk sealed straight from where its plain bytes lie, which spares the copy into a buffer
// of their own that sealing would only read and release.
EncodedChunk sealed_from(const DriveCipher& cipher, std::span<const std::uint8_t> plain) {
  auto stored = std::make_shared<const Bytes>(cipher.seal(plain));
  ShardKey key = ShardKey::for_stored_bytes(*stored);
  return EncodedChunk{std::move(stored), key, static_cast<std::uint32_t>(plain.size())};
}

// Keeps the reference of a chunk just cut and hands the chunk on unless its key was handed back
// before.
void take(EncodedChunk chunk, std::vector<ChunkRef>& refs, std::uint64_t& offset,
          std::unordered_set<ShardKey, ShardKeyHash>& seen, std::vector<EncodedChunk>& out) {
  refs.push_back(ChunkRef{offset, chunk.plain_len, chunk.key.hash});
  offset += chunk.plain_len;
  if (seen.insert(chunk.key).second) out.push_back(std::move(chunk));
}

}  // namespace

EncodedChunk EncodedChunk::of(const DriveCipher* cipher, Bytes plain) {
  const auto plain_len = static_cast<std::uint32_t>(plain.size());
  // Sealed where it lies when the buffer has room for the 60 bytes more: the plain buffer is
  // then the stored one, and no second chunk-sized buffer is ever held.
  if (cipher != nullptr) cipher->seal_in_place(plain);
  auto stored = std::make_shared<const Bytes>(std::move(plain));
  ShardKey key = ShardKey::for_stored_bytes(*stored);
  return EncodedChunk{std::move(stored), key, plain_len};
}

StreamEncoder::StreamEncoder(FixedChunker chunker) : chunk_size_(chunker.size()), chunker_(chunker) {
  buffer_.reserve(static_cast<std::size_t>(chunk_size_) + sealed_overhead_bytes);
}

StreamEncoder StreamEncoder::make(FixedChunker chunker) { return StreamEncoder(chunker); }

void StreamEncoder::with_cipher(SharedCipher cipher) { cipher_ = std::move(cipher); }

std::vector<EncodedChunk> StreamEncoder::push(std::span<const std::uint8_t> data) {
  // The same cut as appending everything and draining without flush: every full chunk that more
  // bytes follow is cut, and what is left (1 to chunk_size bytes) stays. Going chunk by chunk keeps
  // the buffer within the room reserved for it, so it is never reallocated and copied; a full
  // buffer becomes the chunk's stored bytes (sealed where it lies) and the next one is reserved
  // when bytes arrive for it.
  std::vector<EncodedChunk> out;
  const auto size = static_cast<std::size_t>(chunk_size_);
  while (!data.empty()) {
    if (buffer_.size() == size) {
      take(EncodedChunk::of(cipher_.get(), std::exchange(buffer_, Bytes())), chunks_, offset_, seen_, out);
      continue;
    }
    if (buffer_.empty() && cipher_ && data.size() > size) {
      // A whole chunk with more bytes after it and nothing held: sealed straight from the input.
      take(sealed_from(*cipher_, data.first(size)), chunks_, offset_, seen_, out);
      data = data.subspan(size);
      continue;
    }
    if (buffer_.capacity() < size + sealed_overhead_bytes) buffer_.reserve(size + sealed_overhead_bytes);
    const std::size_t n = std::min(size - buffer_.size(), data.size());
    buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
  }
  return out;
}

std::vector<EncodedChunk> StreamEncoder::drain(bool flush) {
  std::vector<EncodedChunk> out;
  const std::vector<ChunkSpan> spans = chunker_.split(buffer_);
  const std::size_t cut = flush ? spans.size() : (spans.empty() ? 0 : spans.size() - 1);
  if (cut == 0) return out;
  if (cut == spans.size() && spans.size() == 1) {
    // The whole buffer is the one chunk: it becomes the stored bytes.
    take(EncodedChunk::of(cipher_.get(), std::exchange(buffer_, Bytes())), chunks_, offset_, seen_, out);
    return out;
  }
  // More than one chunk held: push never leaves that, but drain keeps to its contract on its own.
  const std::span<const std::uint8_t> held(buffer_);
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < cut; ++i) {
    const auto piece = held.subspan(static_cast<std::size_t>(spans[i].offset), spans[i].len);
    if (cipher_) take(sealed_from(*cipher_, piece), chunks_, offset_, seen_, out);
    else take(EncodedChunk::of(nullptr, Bytes(piece.begin(), piece.end())), chunks_, offset_, seen_, out);
    consumed += spans[i].len;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
  return out;
}

std::expected<std::pair<Manifest, std::vector<EncodedChunk>>, ManifestError> StreamEncoder::finish() && {
  std::vector<EncodedChunk> last = drain(true);
  VORN_TRY(auto manifest, Manifest::make(chunker_.size(), std::move(chunks_)));
  if (cipher_) {
    manifest.format_version = 2;
    manifest.sealing = Sealing{SealScheme::Aes256GcmV1, cipher_->version()};
  }
  // The buffer, the key set and this encoder's share of the cipher end with the encoder.
  return std::pair{std::move(manifest), std::move(last)};
}

}  // namespace vorn::model
