// Chunk-reference and name-history rows, as the metadata store keeps them in two of its tables.
//
// `RefRow` counts the recorded file versions that use one stored chunk and notes since when none
// does, so a sweep can delete the chunk once nothing has used it for a holding time. `NameRow` is
// one naming event of a node (created, restored, moved or renamed, removed), read back to tell
// where a node stood at a past time. Both are plain values with public fields and a CBOR form
// (their only one); nothing here validates them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/codec/record.h"
#include "vorn/meta/ids.h"
#include "vorn/meta/node.h"
#include "vorn/model/hash.h"

namespace vorn::meta {

struct RefRow {
  model::HashAlgorithm algorithm = model::HashAlgorithm::Sha256;
  model::ContentHash hash;  // of the chunk's stored bytes; with `algorithm`, its shard key
  std::uint64_t count = 0;  // recorded file versions that use the chunk
  std::optional<std::uint64_t> zero_since_ms;  // when `count` fell to 0; absent while above 0
  friend bool operator==(const RefRow&, const RefRow&) = default;
};

// Not the order of `NodeKind`.
enum class NameKind : std::uint8_t { File, Folder, Symlink };
// "file", "folder", "symlink"
std::string_view name_of(NameKind k);
// The `NameKind` of the same name.
NameKind name_kind_of(const NodeKind& k);

struct NameRow {
  NodeId parent;     // the folder holding the node from this event on (for a removal, the one it left)
  std::string name;  // its name there (for a removal, the name it had)
  NameKind kind = NameKind::File;
  bool alive = true;  // false for a removal
  friend bool operator==(const NameRow&, const NameRow&) = default;
};

std::vector<std::uint8_t> encode_row(const RefRow& r);
std::vector<std::uint8_t> encode_row(const NameRow& r);
[[nodiscard]] codec::Result<RefRow> decode_ref_row(std::span<const std::uint8_t> bytes);
[[nodiscard]] codec::Result<NameRow> decode_name_row(std::span<const std::uint8_t> bytes);

// The counts of a reference row alone, for a pass over every row that needs the chunk's hash
// only for the few it picks: read into a tape the caller keeps from row to row, with the other
// fields skipped unchecked (as `glance_entry` does for ledger rows).
struct RefGlance {
  std::uint64_t count = 0;
  std::optional<std::uint64_t> zero_since_ms;
};
[[nodiscard]] codec::Result<RefGlance> glance_ref_row(std::span<const std::uint8_t> bytes, codec::Tape& tape);

}  // namespace vorn::meta

namespace vorn::codec {

// A map of 4 entries: "algorithm", "hash", "count", "zero_since_ms" (null when absent; a missing
// key reads as absent too).
template <>
struct Codec<meta::RefRow> {
  static void write(CborWriter& w, const meta::RefRow& r);
  [[nodiscard]] static Result<meta::RefRow> read(Val v, Ctx ctx);
};

// The text "file", "folder" or "symlink" (a byte string of those bytes is read too).
template <>
struct Codec<meta::NameKind> {
  static void write(CborWriter& w, meta::NameKind k);
  [[nodiscard]] static Result<meta::NameKind> read(Val v, Ctx ctx);
};

// A map of 4 entries, all required: "parent", "name", "kind", "alive".
template <>
struct Codec<meta::NameRow> {
  static void write(CborWriter& w, const meta::NameRow& r);
  [[nodiscard]] static Result<meta::NameRow> read(Val v, Ctx ctx);
};

}  // namespace vorn::codec
