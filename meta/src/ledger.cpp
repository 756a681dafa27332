/*
 * Maps version entries and their retirement reasons to and from CBOR through constexpr
 * descriptors, which the Codec methods hand to the shared struct readers and writers. A glance is
 * the cheaper read of the same row: it takes the version's id and the retired part only, first by
 * a skim over the raw bytes and, if that gives nothing, from a parsed tape.
 */
#include "vorn/meta/ledger.h"

#include "row_skim.h"

#include "vorn/base/try.h"

namespace vorn::codec {

using meta::Retired;
using meta::VersionEntry;

namespace {

constexpr auto superseded_desc = describe_struct<Retired::Superseded>(
    "struct variant Retired::Superseded", field("at_ms", &Retired::Superseded::at_ms));
// Unlinking also records the parent and the name; the other three reasons carry only their time.
constexpr auto unlinked_desc = describe_struct<Retired::Unlinked>(
    "struct variant Retired::Unlinked", field("at_ms", &Retired::Unlinked::at_ms),
    field("parent", &Retired::Unlinked::parent), field("name", &Retired::Unlinked::name));
constexpr auto dropped_desc =
    describe_struct<Retired::Dropped>("struct variant Retired::Dropped", field("at_ms", &Retired::Dropped::at_ms));
constexpr auto branched_desc = describe_struct<Retired::Branched>("struct variant Retired::Branched",
                                                                  field("at_ms", &Retired::Branched::at_ms));

constexpr auto retired_desc =
    describe_tagged("why", "internally tagged enum Retired", &Retired::v, Retired::names, TagRules{}, superseded_desc,
                    unlinked_desc, dropped_desc, branched_desc);

// An entry that is not retired still gets its "retired" key, while "by" is left out when unset.
constexpr auto entry_desc = describe_struct<VersionEntry>(
    "struct VersionEntry", field("file", &VersionEntry::file), field("version", &VersionEntry::version),
    field("name", &VersionEntry::name), field("parent", &VersionEntry::parent),
    field("installed_ms", &VersionEntry::installed_ms),
    field("retired", &VersionEntry::retired, Absent::MapOnly, WriteAs::Always),
    field("content_failed", &VersionEntry::content_failed, Absent::Anywhere),
    field("seq", &VersionEntry::seq, Absent::Anywhere),
    field("by", &VersionEntry::by, Absent::MapOnly, WriteAs::OmitIfNone));

// The version's id alone, for `glance_entry`.
struct IdOnly {
  meta::VersionId id;
};
constexpr auto id_only_desc = describe_struct<IdOnly>("struct FileVersion", field("id", &IdOnly::id));

// Reads a file version's id from the whole version, skipping its other fields.
struct IdOfVersion {
  static Result<meta::VersionId> read(Val v, Ctx ctx) {
    // A missing or malformed id fails the whole glance; damage in the skipped fields is not
    // reported by this struct read.
    VORN_TRY(auto r, read_struct(v, ctx, id_only_desc));
    return r.id;
  }
};

// Other keys of the row are skipped as unknown ones are.
constexpr auto glance_desc = describe_struct<meta::EntryGlance>(
    "struct VersionEntry", field_via<IdOfVersion>("version", &meta::EntryGlance::version),
    field("retired", &meta::EntryGlance::retired, Absent::MapOnly, WriteAs::Always));

}  // namespace

// Writing and reading use one descriptor, so a key renamed there changes both at once, and rows
// already stored keep the old key.
void Codec<Retired>::write(CborWriter& w, const Retired& r) { write_tagged_record(w, r, retired_desc); }
Result<Retired> Codec<Retired>::read(Val v, Ctx ctx) { return read_tagged_record(v, ctx, retired_desc); }

void Codec<VersionEntry>::write(CborWriter& w, const VersionEntry& e) { write_struct(w, e, entry_desc); }
Result<VersionEntry> Codec<VersionEntry>::read(Val v, Ctx ctx) { return read_struct(v, ctx, entry_desc); }

}  // namespace vorn::codec

namespace vorn::meta {

std::vector<std::uint8_t> encode_entry(const VersionEntry& e) { return codec::to_cbor(e); }

codec::Result<VersionEntry> decode_entry(std::span<const std::uint8_t> bytes) {
  return codec::from_cbor<VersionEntry>(bytes);
}

codec::Result<EntryGlance> skim::entry_parsed(std::span<const std::uint8_t> bytes, codec::Tape& tape) {
  // The tape has to be filled before its root is read, and a parse error returns here.
  VORN_TRY(codec::parse_cbor(bytes, tape));
  return codec::read_struct(tape.root(), codec::Ctx{codec::Format::Cbor, false}, codec::glance_desc);
}

// The tape is untouched when the skim succeeds, so callers must not expect to find this row in it
// afterwards.
codec::Result<EntryGlance> glance_entry(std::span<const std::uint8_t> bytes, codec::Tape& tape) {
  // Rows as this system writes them are read without building a tape; the rest the long way.
  if (auto quick = skim::entry(bytes)) return std::move(*quick);
  // An empty skim is no error in itself. Malformed rows end up here too, and the error the caller
  // sees comes from this full read.
  return skim::entry_parsed(bytes, tape);
}

}  // namespace vorn::meta
