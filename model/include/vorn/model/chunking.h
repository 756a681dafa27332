// Fixed-size chunking: how a file's bytes are cut, and the scheme a manifest records.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vorn/codec/record.h"

namespace vorn::model {

// The engine's chunk size; no option changes it.
inline constexpr std::uint32_t chunk_size_bytes = 8 * 1024 * 1024;

struct ChunkSpan {
  std::uint64_t offset = 0;  // from the start of the data given to split
  std::uint32_t len = 0;     // 1 to the chunker's size
  friend bool operator==(const ChunkSpan&, const ChunkSpan&) = default;
};

class Chunker {
 public:
  virtual ~Chunker() = default;
  // Spans covering `data` in order, without gap or overlap; none for empty data.
  virtual std::vector<ChunkSpan> split(std::span<const std::uint8_t> data) const = 0;
};

class FixedChunker final : public Chunker {
 public:
  // Aborts with "chunk size must be non-zero" for a size of 0.
  static FixedChunker make(std::uint32_t size);
  std::uint32_t size() const { return size_; }
  std::vector<ChunkSpan> split(std::span<const std::uint8_t> data) const override;
  // Reads only the length: the spans for `len` bytes.
  std::vector<ChunkSpan> split_len(std::uint64_t len) const;

 private:
  explicit FixedChunker(std::uint32_t size) : size_(size) {}
  std::uint32_t size_;
};

// How a version's bytes were cut; one kind today.
struct ChunkingScheme {
  struct Fixed {
    std::uint32_t size = 0;
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };
  Fixed fixed;
  static ChunkingScheme make_fixed(std::uint32_t size) { return {Fixed{size}}; }
  friend bool operator==(const ChunkingScheme&, const ChunkingScheme&) = default;
};

}  // namespace vorn::model

namespace vorn::codec {
// Written as {"kind": "fixed", "size": n}. Read from a map tagged "kind" anywhere in it, or from
// the array [name, size]; the body is read with the lenient rules of a buffered record, and the
// kind may be the number 0 in JSON and inside buffered records.
template <>
struct Codec<model::ChunkingScheme> {
  static void write(CborWriter& w, const model::ChunkingScheme& s);
  static void write(JsonWriter& w, const model::ChunkingScheme& s);
  [[nodiscard]] static Result<model::ChunkingScheme> read(Val v, Ctx ctx);
};
}  // namespace vorn::codec
