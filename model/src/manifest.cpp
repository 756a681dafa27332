/*
 * Builds, checks, searches, compares and encodes manifests, each of which describes a run of bytes
 * as a list of chunks laid end to end. make and validate share one walk over the chunks: make
 * takes the length from it, validate compares it with the declared length. chunk_index_at relies
 * on the order that walk enforces. Chunk lists are held through shared pointers to const vectors,
 * so copies of a manifest share one list, and the functions here dereference that pointer without
 * a null test.
 */
#include "vorn/model/manifest.h"

#include "vorn/base/overloaded.h"
#include "vorn/base/try.h"

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>

namespace vorn::model {

namespace {

std::string num(std::uint64_t n) { return std::to_string(n); }

// The walk shared by `make` and `validate`: every chunk non-empty (tested first) and starting
// where the one before it ends. Gives the total, saturating so it never wraps.
std::expected<std::uint64_t, ManifestError> walk_chunks(const std::vector<ChunkRef>& chunks) {
  // Also the offset the next chunk must have: lengths 10 and 20 need offsets 0 and 10 and give 30.
  // A second chunk at 12 is refused as NotContiguous with index 1, offset 12, expected 10.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkRef& c = chunks[i];
    if (c.len == 0) return std::unexpected(ManifestError{ManifestError::EmptyChunk{i}});
    if (c.offset != total) return std::unexpected(ManifestError{ManifestError::NotContiguous{i, c.offset, total}});
    // The room left is compared before adding, since a sum that had already wrapped would look
    // like a small valid total.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - total;
    total = c.len > room ? std::numeric_limits<std::uint64_t>::max() : total + c.len;
  }
  return total;
}

}  // namespace

ChunkList chunks_in(std::vector<ChunkRef> chunks) {
  // Lists read from a record were reserved to their exact size already; others are trimmed so
  // that a long-lived manifest holds no slack.
  if (chunks.capacity() != chunks.size()) chunks.shrink_to_fit();
  return std::make_shared<const std::vector<ChunkRef>>(std::move(chunks));
}

std::string ManifestError::text() const {
  // The visit needs an arm for each alternative, so a new kind of error does not compile until
  // both text and debug handle it.
  return std::visit(
      Overloaded{
          [](const UnsupportedVersion& e) {
            return "manifest format version " + num(e.found) + " is not supported (this build reads 1 to " +
                   num(manifest_format_max) + ")";
          },
          [](const Sealing& e) {
            return "a format " + num(e.found) + " manifest " + (e.named ? "names a key" : "names no key");
          },
          [](const NotContiguous& e) {
            return "chunk " + num(e.index) + " starts at " + num(e.offset) + ", expected " + num(e.expected);
          },
          [](const EmptyChunk& e) { return "chunk " + num(e.index) + " is empty"; },
          [](const LengthMismatch& e) {
            return "chunks total " + num(e.actual) + " bytes, manifest declares " + num(e.declared);
          },
      },
      v);
}

std::string ManifestError::debug() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedVersion& e) { return "UnsupportedVersion { found: " + num(e.found) + " }"; },
          [](const Sealing& e) {
            return "Sealing { found: " + num(e.found) + ", named: " + (e.named ? "true" : "false") + " }";
          },
          [](const NotContiguous& e) {
            return "NotContiguous { index: " + num(e.index) + ", offset: " + num(e.offset) +
                   ", expected: " + num(e.expected) + " }";
          },
          [](const EmptyChunk& e) { return "EmptyChunk { index: " + num(e.index) + " }"; },
          [](const LengthMismatch& e) {
            return "LengthMismatch { declared: " + num(e.declared) + ", actual: " + num(e.actual) + " }";
          },
      },
      v);
}

const ChunkList& Manifest::empty_chunks() {
  // One list serves the empty manifests made or decoded here, which saves an allocation for each
  // and lets operator== settle two of them by pointer.
  static const ChunkList empty = std::make_shared<const std::vector<ChunkRef>>();
  return empty;
}

std::expected<Manifest, ManifestError> Manifest::make(std::uint32_t chunk_size, std::vector<ChunkRef> chunks) {
  // The walk reads the chunks before they are moved into the manifest below, and a bad list
  // returns its error before anything is built.
  VORN_TRY(auto total, walk_chunks(chunks));
  Manifest m;
  // Format 1 goes with having no sealing. Whoever adds a sealing to the result must also set
  // format 2, or validate refuses it.
  m.format_version = 1;
  m.algorithm = HashAlgorithm::Sha256;
  m.chunking = ChunkingScheme::make_fixed(chunk_size);
  m.len = total;
  m.chunks = chunks.empty() ? empty_chunks() : chunks_in(std::move(chunks));
  return m;
}

std::expected<void, ManifestError> Manifest::validate() const {
  // The version decides whether a sealing must be absent (1) or present (2). A new version needs a
  // case here and a matching manifest_format_max, which the error text prints as the highest
  // readable one.
  switch (format_version) {
    case 1:
      if (sealing) return std::unexpected(ManifestError{ManifestError::Sealing{1, true}});
      break;
    case 2:
      if (!sealing) return std::unexpected(ManifestError{ManifestError::Sealing{2, false}});
      break;
    default:
      return std::unexpected(ManifestError{ManifestError::UnsupportedVersion{format_version}});
  }
  VORN_TRY(auto total, walk_chunks(*chunks));
  // The walk proves only that the chunks join up; a list cut short at its end still passes it, and
  // shows up here as a total below len.
  if (total != len) return std::unexpected(ManifestError{ManifestError::LengthMismatch{len, total}});
  return {};
}

std::optional<std::uint64_t> Manifest::chunk_index_at(std::uint64_t offset) const {
  // Covers the empty manifest too, where len is 0 and no offset is valid.
  if (offset >= len) return std::nullopt;
  const auto& list = *chunks;
  // The first chunk starting after `offset`; the one before it is the last starting at or before.
  auto after = std::upper_bound(list.begin(), list.end(), offset,
                                [](std::uint64_t at, const ChunkRef& c) { return at < c.offset; });
  // With chunks at 0, 10 and 30, offsets 10 to 29 all find the chunk at 30 and step back to index
  // 1. Stepping back from the beginning is impossible, which a list that is empty or starts above
  // the offset would ask for. The search needs ascending offsets, so on an unvalidated manifest
  // the chunk found may not hold the offset; plan_read checks that again.
  if (after == list.begin()) return std::nullopt;
  return static_cast<std::uint64_t>(after - list.begin() - 1);
}

bool operator==(const Manifest& a, const Manifest& b) {
  if (a.format_version != b.format_version || a.chunking != b.chunking || a.len != b.len) return false;
  if (a.sealing.has_value() != b.sealing.has_value()) return false;
  // The test above leaves the sealings both present or both absent, so looking at one side is
  // enough before reading the two.
  if (a.sealing && a.sealing->key_version != b.sealing->key_version) return false;
  // Manifests sharing a list are equal here without a look at its chunks; separate lists are
  // compared chunk by chunk.
  if (a.chunks == b.chunks) return true;
  return *a.chunks == *b.chunks;
}

}  // namespace vorn::model

namespace vorn::codec {

namespace {

using model::ChunkRef;
using model::Manifest;

// One description serves both writers and the reader, so a field changed here changes in CBOR and
// JSON alike.
constexpr auto chunk_ref_desc = describe_struct<ChunkRef>(
    "struct ChunkRef", field("offset", &ChunkRef::offset), field("len", &ChunkRef::len),
    field("hash", &ChunkRef::hash));

// The sealing may be left out of either form (a short array of five values is unsealed), and is
// written only when present.
constexpr auto manifest_desc = describe_struct<Manifest>(
    "struct Manifest", field("format_version", &Manifest::format_version),
    field("algorithm", &Manifest::algorithm), field("chunking", &Manifest::chunking), field("len", &Manifest::len),
    field("chunks", &Manifest::chunks), field("sealing", &Manifest::sealing, Absent::Anywhere, WriteAs::OmitIfNone));

}  // namespace

void Codec<ChunkRef>::write(CborWriter& w, const ChunkRef& c) { write_struct(w, c, chunk_ref_desc); }
void Codec<ChunkRef>::write(JsonWriter& w, const ChunkRef& c) { write_struct(w, c, chunk_ref_desc); }
Result<ChunkRef> Codec<ChunkRef>::read(Val v, Ctx ctx) { return read_struct(v, ctx, chunk_ref_desc); }

// The shared pointer leaves no trace in the encoding: the list is written as a plain vector of
// chunks.
void Codec<model::ChunkList>::write(CborWriter& w, const model::ChunkList& c) {
  Codec<std::vector<ChunkRef>>::write(w, *c);
}
void Codec<model::ChunkList>::write(JsonWriter& w, const model::ChunkList& c) {
  Codec<std::vector<ChunkRef>>::write(w, *c);
}
Result<model::ChunkList> Codec<model::ChunkList>::read(Val v, Ctx ctx) {
  VORN_TRY(auto list, Codec<std::vector<ChunkRef>>::read(v, ctx));
  // Same choice as in make, so a decoded empty list is the shared one.
  if (list.empty()) return Manifest::empty_chunks();
  return model::chunks_in(std::move(list));
}

void Codec<Manifest>::write(CborWriter& w, const Manifest& m) { write_struct(w, m, manifest_desc); }
void Codec<Manifest>::write(JsonWriter& w, const Manifest& m) { write_struct(w, m, manifest_desc); }
// The description ties no field to another; whether version, sealing, chunks and len agree is for
// validate to tell.
Result<Manifest> Codec<Manifest>::read(Val v, Ctx ctx) { return read_struct(v, ctx, manifest_desc); }

}  // namespace vorn::codec
