/*
 * Turns reference rows and name rows into CBOR and back, with struct descriptions that drive both
 * directions. For a reference row there is also a shorter read of its counts: `glance_ref_row`
 * tries the skimming cursor first and falls back on the full parser when that gives up.
 */
#include "vorn/base/utf8.h"
#include "vorn/base/try.h"
#include "vorn/meta/rows.h"

#include "row_skim.h"

#include <array>

namespace vorn::meta {

namespace {
// Indexed by the value of NameKind, so the order here has to follow the enum. These texts are also
// the written form: changing one makes rows already stored with it unreadable.
constexpr std::array<std::string_view, 3> name_kind_names = {"file", "folder", "symlink"};
}

std::string_view name_of(NameKind k) { return name_kind_names[static_cast<std::size_t>(k)]; }

NameKind name_kind_of(const NodeKind& k) {
  if (k.is_folder()) return NameKind::Folder;
  if (k.is_symlink()) return NameKind::Symlink;
  return NameKind::File;
}

}  // namespace vorn::meta

namespace vorn::codec {

using meta::NameKind;
using meta::NameRow;
using meta::RefRow;

namespace {

constexpr auto ref_row_desc = describe_struct<RefRow>(
    "struct RefRow", field("algorithm", &RefRow::algorithm), field("hash", &RefRow::hash),
    field("count", &RefRow::count), field("zero_since_ms", &RefRow::zero_since_ms, Absent::MapOnly, WriteAs::Always));

// Describes just the two count fields, under the same struct name and with the same field options
// as `ref_row_desc`; a change to either field there belongs here too.
constexpr auto ref_glance_desc = describe_struct<meta::RefGlance>(
    "struct RefRow", field("count", &meta::RefGlance::count),
    field("zero_since_ms", &meta::RefGlance::zero_since_ms, Absent::MapOnly, WriteAs::Always));

constexpr auto name_row_desc =
    describe_struct<NameRow>("struct NameRow", field("parent", &NameRow::parent), field("name", &NameRow::name),
                             field("kind", &NameRow::kind), field("alive", &NameRow::alive));

}  // namespace

void Codec<RefRow>::write(CborWriter& w, const RefRow& r) { write_struct(w, r, ref_row_desc); }
Result<RefRow> Codec<RefRow>::read(Val v, Ctx ctx) { return read_struct(v, ctx, ref_row_desc); }

void Codec<NameKind>::write(CborWriter& w, NameKind k) { w.text(meta::name_of(k)); }

// Accepts a byte string as well as a text, after any tags, and compares it exactly, so "File" is
// refused.
Result<NameKind> Codec<NameKind>::read(Val v, Ctx ctx) {
  Val x = skip_tags(v, ctx);
  if (x.kind() != Kind::Text && x.kind() != Kind::Bytes) return std::unexpected(invalid_type(x, ctx, "enum"));
  constexpr std::array<NameKind, 3> kinds = {NameKind::File, NameKind::Folder, NameKind::Symlink};
  for (NameKind k : kinds)
    if (meta::name_of(k) == x.text()) return k;
  const std::array<std::string_view, 3> names = {"file", "folder", "symlink"};
  // Bytes that are not UTF-8 are shown with the replacement character instead.
  const std::string shown = base::utf8::valid(x.text()) ? std::string(x.text()) : std::string("\xEF\xBF\xBD");
  // A name that is not valid UTF-8 is shown as one U+FFFD for the whole of it, not one per bad
  // byte.
  return std::unexpected(unknown_variant(shown, one_of(names.data(), names.size())).at(x));
}

void Codec<NameRow>::write(CborWriter& w, const NameRow& r) { write_struct(w, r, name_row_desc); }
Result<NameRow> Codec<NameRow>::read(Val v, Ctx ctx) { return read_struct(v, ctx, name_row_desc); }

}  // namespace vorn::codec

namespace vorn::meta {

std::vector<std::uint8_t> encode_row(const RefRow& r) { return codec::to_cbor(r); }
std::vector<std::uint8_t> encode_row(const NameRow& r) { return codec::to_cbor(r); }
codec::Result<RefRow> decode_ref_row(std::span<const std::uint8_t> bytes) { return codec::from_cbor<RefRow>(bytes); }
codec::Result<NameRow> decode_name_row(std::span<const std::uint8_t> bytes) { return codec::from_cbor<NameRow>(bytes); }

}  // namespace vorn::meta

namespace vorn::meta {

// The tape is the caller's, so one can be passed again for row after row; the fields are read from
// its root after parsing.
codec::Result<RefGlance> skim::ref_row_parsed(std::span<const std::uint8_t> bytes, codec::Tape& tape) {
  VORN_TRY(codec::parse_cbor(bytes, tape));
  return codec::read_struct(tape.root(), codec::Ctx{codec::Format::Cbor, false}, codec::ref_glance_desc);
}

codec::Result<RefGlance> glance_ref_row(std::span<const std::uint8_t> bytes, codec::Tape& tape) {
  // No answer here means "not in the plain form", not "bad row"; the full parser decides that and
  // supplies the error. The tape is not touched when the quick look succeeds.
  if (auto quick = skim::ref_row(bytes)) return *quick;
  return skim::ref_row_parsed(bytes, tape);
}

}  // namespace vorn::meta
