// Manifests: what the bytes of one file version are.
//
// A manifest lists the chunks in file order (plain offset, plain length, hash of the stored
// chunk), with how the file was cut, the total length and the optional sealing. The chunk list is
// immutable and shared by every copy of a manifest, so copying is constant time and safe across
// threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn/codec/record.h"
#include "vorn/model/chunking.h"
#include "vorn/model/hash.h"
#include "vorn/model/seal.h"

namespace vorn::model {

// One chunk of a file version: where its plain bytes sit in the file, how many there are, and the
// hash of the chunk as stored (sealed when the manifest is sealed), which names its object.
struct ChunkRef {
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  ContentHash hash;
  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

using ChunkList = std::shared_ptr<const std::vector<ChunkRef>>;

// The shared immutable list holding `chunks`, its storage sized to exactly their number. The
// reference count is atomic, so copies may be made and dropped on any thread.
ChunkList chunks_in(std::vector<ChunkRef> chunks);

struct [[nodiscard]] ManifestError {
  struct UnsupportedVersion {
    std::uint16_t found;
    friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
  };
  struct Sealing {
    std::uint16_t found; bool named;
    friend bool operator==(const Sealing&, const Sealing&) = default;
  };
  struct NotContiguous {
    std::uint64_t index; std::uint64_t offset; std::uint64_t expected;
    friend bool operator==(const NotContiguous&, const NotContiguous&) = default;
  };
  struct EmptyChunk {
    std::uint64_t index;
    friend bool operator==(const EmptyChunk&, const EmptyChunk&) = default;
  };
  struct LengthMismatch {
    std::uint64_t declared; std::uint64_t actual;
    friend bool operator==(const LengthMismatch&, const LengthMismatch&) = default;
  };
  std::variant<UnsupportedVersion, Sealing, NotContiguous, EmptyChunk, LengthMismatch> v;

  std::string text() const;
  // The variant and its fields by name: "NotContiguous { index: 1, offset: 5, expected: 4 }".
  std::string debug() const;
  friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

// The highest format version this build reads.
inline constexpr std::uint16_t manifest_format_max = 2;

struct Manifest {
  std::uint16_t format_version = 1;
  HashAlgorithm algorithm = HashAlgorithm::Sha256;
  ChunkingScheme chunking;
  std::uint64_t len = 0;
  ChunkList chunks = empty_chunks();
  std::optional<Sealing> sealing;

  // The unsealed manifest (format 1, fixed chunks of `chunk_size`, 0 included) over contiguous,
  // non-empty chunks; len is their total, saturating at 2^64 - 1. Fails with EmptyChunk or
  // NotContiguous for the first chunk that breaks the rule; the list is dropped then.
  [[nodiscard]] static std::expected<Manifest, ManifestError> make(std::uint32_t chunk_size, std::vector<ChunkRef> chunks);
  // Format and sealing first, then the chunk walk of `make`, then the total against `len`.
  // Readers never call it: a manifest read from disk or a peer is valid only once this says so.
  [[nodiscard]] std::expected<void, ManifestError> validate() const;
  // The index of the chunk holding byte `offset` (the last one starting at or before it, by
  // binary search), or none at or past `len`, or when no chunk starts at or before it (only in a
  // manifest that fails `validate`).
  std::optional<std::uint64_t> chunk_index_at(std::uint64_t offset) const;
  const std::vector<ChunkRef>& chunk_list() const { return *chunks; }

  // By format, chunking, length, chunks (the same shared list is equal at once) and sealing (both
  // absent, or both present with the same key version).
  friend bool operator==(const Manifest& a, const Manifest& b);
  // One shared empty list, so default manifests allocate nothing.
  static const ChunkList& empty_chunks();
};

}  // namespace vorn::model

namespace vorn::codec {
template <>
struct Codec<model::ChunkRef> {
  static void write(CborWriter& w, const model::ChunkRef& c);
  static void write(JsonWriter& w, const model::ChunkRef& c);
  [[nodiscard]] static Result<model::ChunkRef> read(Val v, Ctx ctx);
};
// "chunks": an array of chunk references, moved into shared storage once read.
template <>
struct Codec<model::ChunkList> {
  static void write(CborWriter& w, const model::ChunkList& c);
  static void write(JsonWriter& w, const model::ChunkList& c);
  [[nodiscard]] static Result<model::ChunkList> read(Val v, Ctx ctx);
};
// 5 entries unsealed, 6 sealed with "sealing" last; "sealing" absent or null reads as none.
template <>
struct Codec<model::Manifest> {
  static void write(CborWriter& w, const model::Manifest& m);
  static void write(JsonWriter& w, const model::Manifest& m);
  [[nodiscard]] static Result<model::Manifest> read(Val v, Ctx ctx);
};
}  // namespace vorn::codec
