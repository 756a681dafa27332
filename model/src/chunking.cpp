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
  const std::uint64_t count = len / size + (len % size != 0 ? 1 : 0);
  std::vector<ChunkSpan> spans;
  spans.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t offset = i * size;
    const std::uint64_t left = len - offset;
    spans.push_back(ChunkSpan{offset, static_cast<std::uint32_t>(left < size ? left : size)});
  }
  return spans;
}

}  // namespace vorn::model

namespace vorn::codec {

namespace {

constexpr std::string_view scheme_names[] = {"fixed"};
constexpr std::string_view scheme_expecting = "internally tagged enum ChunkingScheme";

constexpr auto fixed_desc = describe_struct<model::ChunkingScheme::Fixed>(
    "struct variant ChunkingScheme::Fixed", field("size", &model::ChunkingScheme::Fixed::size));

}  // namespace

void Codec<model::ChunkingScheme>::write(CborWriter& w, const model::ChunkingScheme& s) {
  w.map(2);
  w.text("kind");
  w.text(scheme_names[0]);
  w.text("size");
  w.uint(s.fixed.size);
}

void Codec<model::ChunkingScheme>::write(JsonWriter& w, const model::ChunkingScheme& s) {
  w.begin_object();
  w.key("kind");
  w.text(scheme_names[0]);
  w.key("size");
  w.uint(s.fixed.size);
  w.end_object();
}

Result<model::ChunkingScheme> Codec<model::ChunkingScheme>::read(Val v, Ctx ctx) {
  // The kind may come anywhere in the map, so the rest is taken in whole first and the body is
  // read from it with the lenient rules of a buffered record.
  // Unlike the records, the scheme takes its variant's index from JSON as well.
  auto tagged = read_tagged(v, ctx, "kind", scheme_names, std::size(scheme_names), scheme_expecting, true);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  auto body = read_struct_body(tagged->body, ctx.inside_record(), fixed_desc);
  if (!body) return std::unexpected(std::move(body.error()));
  return model::ChunkingScheme{*body};
}

}  // namespace vorn::codec
