/*
 * Cuts a length into equal spans with a shorter last one where needed, and reads and writes the
 * scheme that records the size. Splitting data uses only its length, so both split forms give the
 * same spans. The writers and the reader share one description of the record, so a name changed
 * there changes what is written and what is accepted together.
 */
#include "vorn/base/check.h"
#include "vorn/model/chunking.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vorn::model {

namespace {

constexpr std::string_view zero_size_text = "chunk size must be non-zero";


}  // namespace

FixedChunker FixedChunker::make(std::uint32_t size) {
  // A zero size would make every split divide by zero: a programming error, never input.
  VORN_CHECK(size != 0, zero_size_text);
  return FixedChunker(size);
}

std::vector<ChunkSpan> FixedChunker::split(std::span<const std::uint8_t> data) const {
  return split_len(data.size());
}

std::vector<ChunkSpan> FixedChunker::split_len(std::uint64_t len) const {
  VORN_CHECK(size_ != 0, zero_size_text);
  const std::uint64_t size = size_;
  // Rounds up without adding to len, which could overflow near 2^64. For len 10 and size 4 this is
  // 2 + 1 = 3, giving spans (0, 4), (4, 4) and (8, 2); len 0 gives none.
  const std::uint64_t count = len / size + (len % size != 0 ? 1 : 0);
  std::vector<ChunkSpan> spans;
  spans.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t offset = i * size;
    const std::uint64_t left = len - offset;
    // The smaller of the two never exceeds size, which came from 32 bits, so the cast loses
    // nothing.
    spans.push_back(ChunkSpan{offset, static_cast<std::uint32_t>(left < size ? left : size)});
  }
  return spans;
}

}  // namespace vorn::model

namespace vorn::codec {

namespace {

constexpr auto fixed_desc = describe_struct<model::ChunkingScheme::Fixed>(
    "struct variant ChunkingScheme::Fixed", field("size", &model::ChunkingScheme::Fixed::size));

// Unlike the records, the scheme takes its kind's index from JSON as well.
constexpr auto scheme_desc =
    describe_tagged("kind", "internally tagged enum ChunkingScheme", &model::ChunkingScheme::fixed,
                    std::array<std::string_view, 1>{"fixed"}, TagRules{.json_index = true}, fixed_desc);

}  // namespace

void Codec<model::ChunkingScheme>::write(CborWriter& w, const model::ChunkingScheme& s) {
  write_tagged_record(w, s, scheme_desc);
}
void Codec<model::ChunkingScheme>::write(JsonWriter& w, const model::ChunkingScheme& s) {
  write_tagged_record(w, s, scheme_desc);
}
Result<model::ChunkingScheme> Codec<model::ChunkingScheme>::read(Val v, Ctx ctx) {
  return read_tagged_record(v, ctx, scheme_desc);
}

}  // namespace vorn::codec
