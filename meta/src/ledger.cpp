#include "vorn/meta/ledger.h"

namespace vorn::codec {

using meta::Retired;
using meta::VersionEntry;

namespace {

constexpr std::string_view retired_expecting = "internally tagged enum Retired";

constexpr auto superseded_desc = describe_struct<Retired::Superseded>(
    "struct variant Retired::Superseded", field("at_ms", &Retired::Superseded::at_ms));
constexpr auto unlinked_desc = describe_struct<Retired::Unlinked>(
    "struct variant Retired::Unlinked", field("at_ms", &Retired::Unlinked::at_ms),
    field("parent", &Retired::Unlinked::parent), field("name", &Retired::Unlinked::name));
constexpr auto dropped_desc =
    describe_struct<Retired::Dropped>("struct variant Retired::Dropped", field("at_ms", &Retired::Dropped::at_ms));
constexpr auto branched_desc = describe_struct<Retired::Branched>("struct variant Retired::Branched",
                                                                  field("at_ms", &Retired::Branched::at_ms));

constexpr auto entry_desc = describe_struct<VersionEntry>(
    "struct VersionEntry", field("file", &VersionEntry::file), field("version", &VersionEntry::version),
    field("name", &VersionEntry::name), field("parent", &VersionEntry::parent),
    field("installed_ms", &VersionEntry::installed_ms),
    field("retired", &VersionEntry::retired, Absent::MapOnly, WriteAs::Always),
    field("content_failed", &VersionEntry::content_failed, Absent::Anywhere),
    field("seq", &VersionEntry::seq, Absent::Anywhere),
    field("by", &VersionEntry::by, Absent::MapOnly, WriteAs::OmitIfNone));

template <class R, class D>
Result<Retired> reason_from(const Body& body, Ctx ctx, const D& desc) {
  auto r = read_struct_body(body, ctx, desc);
  if (!r) return std::unexpected(std::move(r.error()));
  return Retired{std::move(*r)};
}

}  // namespace

void Codec<Retired>::write(CborWriter& w, const Retired& r) {
  const auto* u = std::get_if<Retired::Unlinked>(&r.v);
  w.map(u ? 4 : 2);
  w.text("why");
  w.text(r.why());
  w.text("at_ms");
  w.uint(r.at_ms());
  if (u) {
    w.text("parent");
    Codec<meta::NodeId>::write(w, u->parent);
    w.text("name");
    w.text(u->name);
  }
}

Result<Retired> Codec<Retired>::read(Val v, Ctx ctx) {
  auto t = read_tagged(v, ctx, "why", Retired::names.data(), Retired::names.size(), retired_expecting);
  if (!t) return std::unexpected(std::move(t.error()));
  // The reason's fields are read as a tagged record's insides: positions as keys, the parent as
  // bytes or text.
  const Ctx inner = ctx.inside_record();
  switch (t->variant) {
    case 0: return reason_from<Retired::Superseded>(t->body, inner, superseded_desc);
    case 1: return reason_from<Retired::Unlinked>(t->body, inner, unlinked_desc);
    case 2: return reason_from<Retired::Dropped>(t->body, inner, dropped_desc);
    default: return reason_from<Retired::Branched>(t->body, inner, branched_desc);
  }
}

void Codec<VersionEntry>::write(CborWriter& w, const VersionEntry& e) { write_struct(w, e, entry_desc); }
Result<VersionEntry> Codec<VersionEntry>::read(Val v, Ctx ctx) { return read_struct(v, ctx, entry_desc); }

}  // namespace vorn::codec

namespace vorn::meta {

std::vector<std::uint8_t> encode_entry(const VersionEntry& e) { return codec::to_cbor(e); }

codec::Result<VersionEntry> decode_entry(std::span<const std::uint8_t> bytes) {
  return codec::from_cbor<VersionEntry>(bytes);
}

}  // namespace vorn::meta
