// Version-ledger entries: one row per file version of a drive.
//
// A `VersionEntry` holds a file version with the name and folder the file had when the version
// was installed, when it was installed, whether and why it stopped being the file's content
// (`Retired`), whether its content failed to reach the chunk store, the log position of the write
// that installed it and the device that recorded it. The metadata store keeps the ledger and
// gives the fields their meaning; here are the values and their CBOR form (the only form).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/base/labels.h"
#include "vorn/codec/record.h"
#include "vorn/meta/ids.h"
#include "vorn/meta/version.h"

namespace vorn::meta {

// Why and since when a version is no longer its file's current content. Tagged by "why".
// (The reasons carry no default member values, which would keep the variant over them from being
// default-constructible; braces zero them.)
struct Retired {
  // Another version took this one's place, or its branch was dropped.
  struct Superseded {
    static constexpr std::string_view label = "superseded";
    std::uint64_t at_ms;
    friend bool operator==(const Superseded&, const Superseded&) = default;
  };
  // The file was removed from `parent` where it was called `name` (what undelete puts back).
  struct Unlinked {
    static constexpr std::string_view label = "unlinked";
    std::uint64_t at_ms;
    NodeId parent;
    std::string name;
    friend bool operator==(const Unlinked&, const Unlinked&) = default;
  };
  // A rebase dropped or rewrote the record that installed it, and the file no longer holds it.
  struct Dropped {
    static constexpr std::string_view label = "dropped";
    std::uint64_t at_ms;
    friend bool operator==(const Dropped&, const Dropped&) = default;
  };
  // The version stands as a branch beside the file's current content.
  struct Branched {
    static constexpr std::string_view label = "branched";
    std::uint64_t at_ms;
    friend bool operator==(const Branched&, const Branched&) = default;
  };
  std::variant<Superseded, Unlinked, Dropped, Branched> v;

  static constexpr std::array<std::string_view, 4> names = base::variant_labels<decltype(v)>;

  // The time of the retirement, whatever the reason.
  std::uint64_t at_ms() const {
    return std::visit([](const auto& r) { return r.at_ms; }, v);
  }
  // The encoded name of the reason: "superseded", "unlinked", "dropped", "branched".
  std::string_view why() const { return base::label_of(v); }

  // Same reason and equal fields.
  friend bool operator==(const Retired&, const Retired&) = default;
};

struct VersionEntry {
  NodeId file;
  FileVersion version;
  std::string name;                // the file's name when the version was installed
  NodeId parent;                   // the folder that held it then (ROOT directly under the root)
  std::uint64_t installed_ms = 0;
  std::optional<Retired> retired;  // absent while the version is the file's current content
  bool content_failed = false;
  std::uint64_t seq = 0;           // log position of the write that installed the entry
  std::optional<DeviceId> by;      // the device that recorded the version, when known

  friend bool operator==(const VersionEntry&, const VersionEntry&) = default;
};

}  // namespace vorn::meta

namespace vorn::codec {

// {"why": <name>, "at_ms": n} or, for "unlinked", {"why", "at_ms", "parent", "name"}. Read as a
// record tagged by "why" from a map (tag anywhere) or an array (tag first).
template <>
struct Codec<meta::Retired> {
  static void write(CborWriter& w, const meta::Retired& r);
  [[nodiscard]] static Result<meta::Retired> read(Val v, Ctx ctx);
};

// A map of 8 entries ("retired" always written, null when absent), 9 with "by" last. Read
// strictly: "file", "version", "name", "parent", "installed_ms" required; "content_failed"
// missing reads as false, "seq" as 0, "retired" and "by" (also null or undefined) as absent.
template <>
struct Codec<meta::VersionEntry> {
  static void write(CborWriter& w, const meta::VersionEntry& e);
  [[nodiscard]] static Result<meta::VersionEntry> read(Val v, Ctx ctx);
};

}  // namespace vorn::codec

namespace vorn::meta {

// A ledger row's stored bytes, and the entry read from the start of `bytes` (bytes after it are
// not looked at).
std::vector<std::uint8_t> encode_entry(const VersionEntry& e);
[[nodiscard]] codec::Result<VersionEntry> decode_entry(std::span<const std::uint8_t> bytes);

// What a pass over the whole ledger decides by: the version's id and the retirement. Reading
// only these (into a tape the caller keeps from row to row) skips the manifest, the names and
// the rest, which a full read would build and throw away for every row. The bytes must still be
// well-formed CBOR and these fields as strict as `decode_entry` takes them; the fields skipped
// are not checked, so a row this reads may still be one `decode_entry` refuses.
struct EntryGlance {
  VersionId version;
  std::optional<Retired> retired;
};
[[nodiscard]] codec::Result<EntryGlance> glance_entry(std::span<const std::uint8_t> bytes, codec::Tape& tape);

}  // namespace vorn::meta
