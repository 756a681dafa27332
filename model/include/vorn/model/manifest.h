// Manifests: what the bytes of one file version are.
//
// A manifest lists the chunks in file order (plain offset, plain length, hash of the stored
// chunk), with how the file was cut, the total length and the optional sealing. The chunk list is
// immutable and shared by every copy of a manifest, so copying is constant time and safe across
// threads.
#pragma once

#include <cstdint>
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

struct ChunkRef {
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  ContentHash hash;
  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

using ChunkList = std::shared_ptr<const std::vector<ChunkRef>>;

// The shared immutable list holding `chunks` (sized to exactly their number).
ChunkList chunks_in(std::vector<ChunkRef> chunks);

struct ManifestError {
  struct UnsupportedVersion { std::uint16_t found; };
  struct Sealing { std::uint16_t found; bool named; };
  struct NotContiguous { std::uint64_t index; std::uint64_t offset; std::uint64_t expected; };
  struct EmptyChunk { std::uint64_t index; };
  struct LengthMismatch { std::uint64_t declared; std::uint64_t actual; };
  std::variant<UnsupportedVersion, Sealing, NotContiguous, EmptyChunk, LengthMismatch> v;

  std::string text() const;
  std::string debug() const;
  friend bool operator==(const ManifestError& a, const ManifestError& b) { return a.debug() == b.debug(); }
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

  // The unsealed manifest over contiguous, non-empty chunks; len is their total.
  static std::expected<Manifest, ManifestError> make(std::uint32_t chunk_size, std::vector<ChunkRef> chunks);
  std::expected<void, ManifestError> validate() const;
  // The index of the chunk holding byte `offset`, or none past the end.
  std::optional<std::uint64_t> chunk_index_at(std::uint64_t offset) const;
  const std::vector<ChunkRef>& chunk_list() const { return *chunks; }

  friend bool operator==(const Manifest& a, const Manifest& b);
  static const ChunkList& empty_chunks();
};

}  // namespace vorn::model

namespace vorn::codec {
template <>
struct Codec<model::ChunkRef> {
  static void write(CborWriter& w, const model::ChunkRef& c);
  static void write(JsonWriter& w, const model::ChunkRef& c);
  static Result<model::ChunkRef> read(Val v, Ctx ctx);
};
template <>
struct Codec<model::Manifest> {
  static void write(CborWriter& w, const model::Manifest& m);
  static void write(JsonWriter& w, const model::Manifest& m);
  static Result<model::Manifest> read(Val v, Ctx ctx);
};
}  // namespace vorn::codec
