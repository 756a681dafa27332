/*
 * Holds the wire forms of the sync messages: refusal codes to and from text, the push body, and
 * the CBOR and JSON codecs. One constexpr description per struct lists its keys, and the macro
 * below builds both writers and the reader from it, so the two formats cannot drift apart.
 * `RefusalCode` has its own codec because it travels as plain text.
 */
#include "vorn/sync/wire.h"

#include <algorithm>

#include "vorn/base/quote.h"

namespace vorn::sync {

// The match is exact, and an unknown code keeps its text, so `text()` gives back what was
// received: "quota" stays "quota".
RefusalCode RefusalCode::of(std::string_view code) {
  if (code == "storage_full") return {StorageFull{}};
  if (code == "view_only") return {ViewOnly{}};
  return {Unknown{std::string(code)}};
}

std::string RefusalCode::text() const {
  if (std::holds_alternative<StorageFull>(v)) return "storage_full";
  if (std::holds_alternative<ViewOnly>(v)) return "view_only";
  // `std::get` throws on another alternative, so a newly added code needs its own test above this
  // line, here and in `debug()`.
  return std::get<Unknown>(v).code;
}

std::string RefusalCode::debug() const {
  if (std::holds_alternative<StorageFull>(v)) return "StorageFull";
  if (std::holds_alternative<ViewOnly>(v)) return "ViewOnly";
  return "Unknown(" + base::debug_quoted(std::get<Unknown>(v).code) + ")";
}

bool wire::Head::has(std::string_view feature) const {
  return std::find(features.begin(), features.end(), feature) != features.end();
}

std::string wire::push_body(std::uint64_t local_seq, const meta::WalRecord& record) {
  return codec::to_json(Push{local_seq, record});
}

}  // namespace vorn::sync

namespace vorn::codec {
namespace {

using namespace vorn::sync;

constexpr auto push_desc = describe_struct<Push>("struct Push", field("local_seq", &Push::local_seq),
                                                 field("record", &Push::record));
constexpr auto accepted_desc = describe_struct<Accepted>("struct Accepted", field("gseq", &Accepted::gseq),
                                                         field("duplicate", &Accepted::duplicate));
constexpr auto refused_desc = describe_struct<Refused>(
    "struct Refused", field("head", &Refused::head), field("reason", &Refused::reason),
    field("code", &Refused::code, Absent::Anywhere, WriteAs::OmitIfNone));
// `gseq` is the one key a head must carry. The others may be absent, and the optional ones are
// left out when empty, which is why the pull tests each of them before use.
constexpr auto head_desc = describe_struct<wire::Head>(
    "struct Head", field("gseq", &wire::Head::gseq), field("features", &wire::Head::features, Absent::Anywhere),
    field("device", &wire::Head::device, Absent::Anywhere, WriteAs::OmitIfNone),
    field("device_name", &wire::Head::device_name, Absent::Anywhere, WriteAs::OmitIfNone),
    field("last_local", &wire::Head::last_local, Absent::Anywhere, WriteAs::OmitIfNone),
    field("incarnation", &wire::Head::incarnation, Absent::Anywhere, WriteAs::OmitIfNone),
    field("trusted_through", &wire::Head::trusted_through, Absent::Anywhere, WriteAs::OmitIfNone));
constexpr auto page_desc = describe_struct<Page>(
    "struct Page", field("records", &Page::records), field("head", &Page::head),
    field("incarnation", &Page::incarnation, Absent::Anywhere, WriteAs::OmitIfNone));
constexpr auto moved_desc = describe_struct<Moved>("struct Moved", field("head", &Moved::head));

}  // namespace

// Both writers and the reader take the same description, so a key added there reaches all three.
#define VORN_SYNC_STRUCT_CODEC(T, desc)                                                 \
  void Codec<T>::write(CborWriter& w, const T& v) { write_struct(w, v, desc); }         \
  void Codec<T>::write(JsonWriter& w, const T& v) { write_struct(w, v, desc); }         \
  Result<T> Codec<T>::read(Val v, Ctx ctx) { return read_struct(v, ctx, desc); }
VORN_SYNC_STRUCT_CODEC(Push, push_desc)
VORN_SYNC_STRUCT_CODEC(Accepted, accepted_desc)
VORN_SYNC_STRUCT_CODEC(Refused, refused_desc)
VORN_SYNC_STRUCT_CODEC(wire::Head, head_desc)
VORN_SYNC_STRUCT_CODEC(Page, page_desc)
VORN_SYNC_STRUCT_CODEC(Moved, moved_desc)
#undef VORN_SYNC_STRUCT_CODEC

// A code is any string; also a one-member object naming it with null, as enumerations may come.
void Codec<RefusalCode>::write(CborWriter& w, const RefusalCode& c) { w.text(c.text()); }
void Codec<RefusalCode>::write(JsonWriter& w, const RefusalCode& c) { w.text(c.text()); }
// "view_only" and {"view_only":null} both read as `ViewOnly`, while {"view_only":1} is refused for
// its value.
Result<RefusalCode> Codec<RefusalCode>::read(Val v, Ctx ctx) {
  v = skip_tags(v, ctx);
  if (v.kind() == Kind::Text) return RefusalCode::of(v.text());
  if (v.kind() != Kind::Map) return std::unexpected(invalid_type(v, ctx, "string or map"));
  // Tested before `first()` is used, so an empty map is refused here, as is one with two keys.
  if (v.size() != 1) return std::unexpected(invalid_value("map", "map with a single key").at(v));
  VORN_TRY(auto code, read_text(v.first(), ctx));
  // The value is the item that follows the key in the encoded data.
  const Val value = v.first().after();
  if (!value.is_null()) return std::unexpected(invalid_type(value, ctx, "unit variant"));
  return RefusalCode::of(code);
}

}  // namespace vorn::codec
