/*
 * Turns file versions, branches and bases into debug text, and maps them to and from encoded
 * values. FileVersion and Branch go through one field description each, which the generic struct
 * writer and reader share, so the two directions cannot drift apart. Base is coded by hand because
 * its shape varies: bare text when it carries no id, a one-entry map when it does. Its reader
 * settles the variant from the text or the map key, then hands map entries to a helper that checks
 * the payload.
 */
#include "vorn/meta/version.h"

#include <array>

#include "vorn/base/try.h"

namespace vorn::meta {

std::string FileVersion::debug() const {
  return "FileVersion { id: " + id.debug() + ", len: " + std::to_string(manifest.len) +
         ", chunks: " + std::to_string(manifest.chunk_list().size()) + ", txn: " + txn.text() +
         ", committed_ms: " + std::to_string(committed_ms) + " }";
}

// Both the unknown and the empty base give nullopt, so callers that must tell them apart need
// name() or the is_ tests. The Base writers use this result to choose between map and text.
std::optional<VersionId> Base::version_id() const {
  if (const auto* ver = std::get_if<Version>(&v)) return ver->id;
  return std::nullopt;
}

std::string_view Base::name() const {
  return base::label_of(v);
}

std::string Base::debug() const {
  if (is_unknown()) return "Unknown";
  if (is_empty()) return "Empty";
  // std::get throws on any other alternative, so the two tests above have to come first.
  return "Version(" + std::get<Version>(v).id.debug() + ")";
}

std::string Branch::debug() const {
  // A set name is quoted and an unset one is not, so a person called none prints as "none" in
  // quotes and stays distinct.
  return "Branch { version: " + version.debug() + ", state: " + std::string(model::name_of(state)) +
         ", base: " + base.debug() + ", device: " + device.debug() + ", who: " +
         (who ? "\"" + *who + "\"" : std::string("none")) + ", at_ms: " + std::to_string(at_ms) + " }";
}

}  // namespace vorn::meta

namespace vorn::codec {

using meta::Base;
using meta::Branch;
using meta::FileVersion;

namespace {

constexpr auto file_version_desc =
    describe_struct<FileVersion>("struct FileVersion", field("id", &FileVersion::id),
                                 field("manifest", &FileVersion::manifest), field("txn", &FileVersion::txn),
                                 field("committed_ms", &FileVersion::committed_ms));

// An unset who is left out on writing, so the reader has to accept a map without it.
constexpr auto branch_desc = describe_struct<Branch>(
    "struct Branch", field("version", &Branch::version), field("state", &Branch::state),
    field("base", &Branch::base), field("device", &Branch::device),
    field("who", &Branch::who, Absent::MapOnly, WriteAs::OmitIfNone), field("at_ms", &Branch::at_ms));

// The position is the variant's index in the reader: 0 unknown, 1 empty, 2 version. Reordering
// this list means changing version_index and the comparisons with 0, and the names must match what
// name() and the writers emit.
constexpr std::array<std::string_view, 3> base_names = {"unknown", "empty", "version"};
constexpr std::size_t version_index = 2;

// Reports a bare "version" text, which names the variant but has no place for its id.
Error unit_as_newtype(Val at) { return invalid_type("unit variant", "newtype variant").at(at); }

// The map form's one entry, its variant already known.
Result<Base> base_from_entry(std::size_t variant, Val key, Val value, Ctx ctx) {
  if (variant == version_index) {
    VORN_TRY(auto id, Codec<meta::VersionId>::read(value, ctx));
    return Base::version(id);
  }
  // Strict CBOR accepts unknown and empty as bare text alone, so {"empty": {}} stops here, with
  // the error placed at the key.
  if (ctx.strict_cbor()) return std::unexpected(invalid_type("newtype variant", "unit variant").at(key));
  // Lenient readers take a unit variant as a map to nothing: an empty map, or JSON null.
  const bool empty = (value.kind() == Kind::Null && value.format() == Format::Json) ||
                     (value.kind() == Kind::Map && value.size() == 0);
  // A lenient reader takes {"empty": {}} in either format and {"empty": null} in JSON, but refuses
  // {"empty": 3} and a CBOR null.
  if (!empty) return std::unexpected(invalid_type(value, ctx, "unit variant"));
  // Index 2 has already returned above, so anything but 0 means empty.
  return variant == 0 ? Base::unknown() : Base::empty();
}

}  // namespace

void Codec<FileVersion>::write(CborWriter& w, const FileVersion& v) { write_struct(w, v, file_version_desc); }
void Codec<FileVersion>::write(JsonWriter& w, const FileVersion& v) { write_struct(w, v, file_version_desc); }
Result<FileVersion> Codec<FileVersion>::read(Val v, Ctx ctx) { return read_struct(v, ctx, file_version_desc); }

void Codec<Base>::write(CborWriter& w, const Base& b) {
  if (auto id = b.version_id()) {
    // The entry count is given up front, which yields the definite one-entry map that a strict
    // reader insists on.
    w.map(1);
    w.text("version");
    Codec<meta::VersionId>::write(w, *id);
    return;
  }
  w.text(b.name());
}

void Codec<Base>::write(JsonWriter& w, const Base& b) {
  if (auto id = b.version_id()) {
    w.begin_object();
    w.key("version");
    Codec<meta::VersionId>::write(w, *id);
    w.end_object();
    return;
  }
  w.text(b.name());
}

Result<Base> Codec<Base>::read(Val v, Ctx ctx) {
  const bool strict = ctx.strict_cbor();
  Val x = skip_tags(v, ctx);
  if (x.kind() == Kind::Text) {
    VORN_TRY(auto idx, variant_index(x, ctx, base_names.data(), base_names.size()));
    // The text form cannot carry an id, so "version" is an error here although it is a known name.
    if (idx == version_index) return std::unexpected(unit_as_newtype(x));
    return idx == 0 ? Base::unknown() : Base::empty();
  }
  if (x.kind() == Kind::Map) {
    // Strict readers take only the definite one-entry map that the writer produces.
    if (x.size() != 1 || (strict && x.item().flag))
      return std::unexpected(invalid_value("map", "map with a single key").at(x));
    // The size check guarantees one entry, so first() is its key and key.after() its value.
    Val key = x.first();
    VORN_TRY(auto idx, variant_index(key, ctx, base_names.data(), base_names.size()));
    return base_from_entry(idx, key, key.after(), ctx);
  }
  return std::unexpected(invalid_type(x, ctx, strict ? "enum" : "string or map"));
}

void Codec<Branch>::write(CborWriter& w, const Branch& b) { write_struct(w, b, branch_desc); }
Result<Branch> Codec<Branch>::read(Val v, Ctx ctx) { return read_struct(v, ctx, branch_desc); }

}  // namespace vorn::codec
