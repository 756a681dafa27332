// Typed records over the codec: one description of a record's fields serves its CBOR writer, its
// JSON writer and its readers in every mode.
//
// A type takes part by specialising `Codec<T>` with
//   static void write(CborWriter&, const T&);
//   static void write(JsonWriter&, const T&);
//   static Result<T> read(Val, Ctx);
// Structures do that in a line or two through `StructDesc` (fields in declaration order, each with
// its name, member, when it may be absent and how it is written when empty); enumerations without
// data through `UnitEnum`; enumerations that name their kind by a key inside them through
// `read_tagged` and `TagBody`.
//
// Readers never return partial values: a structure is assembled from its fields only when all of
// them were read.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/base/check.h"
#include "vorn/base/secret.h"
#include "vorn/base/try.h"
#include "vorn/codec/cbor.h"
#include "vorn/codec/error.h"
#include "vorn/codec/json.h"
#include "vorn/codec/value.h"

namespace vorn::codec {

template <class T>
struct Codec;

// Types with a CBOR form; some (nodes, ledger rows) have no JSON form at all.
template <class T>
concept CborEncodable = requires(CborWriter& c, const T& v, Val val, Ctx ctx) {
  Codec<T>::write(c, v);
  { Codec<T>::read(val, ctx) } -> std::same_as<Result<T>>;
};

template <class T>
concept Encodable = CborEncodable<T> && requires(JsonWriter& j, const T& v) { Codec<T>::write(j, v); };

// ---- Shared value rules ------------------------------------------------------------------------

// In strict CBOR, tags in front of a value are skipped; elsewhere they never reach a reader
// (buffered values were checked when collected, JSON has none).
Val skip_tags(Val v, Ctx ctx);

// Checks a value that is being taken in whole as part of a tagged record: tags and big numbers
// anywhere inside refuse it.
[[nodiscard]] Result<void> check_collectable(Val v);

// Reads an unsigned integer that must fit `max`; `type_name` is "u8", "u16", "u32" or "u64".
[[nodiscard]] Result<std::uint64_t> read_uint(Val v, Ctx ctx, std::uint64_t max, std::string_view type_name);
// Reads a text string; buffered and JSON readers also take a CBOR byte string of valid UTF-8.
[[nodiscard]] Result<std::string_view> read_text(Val v, Ctx ctx);
[[nodiscard]] Result<bool> read_bool(Val v, Ctx ctx);

// Matches a key against field names; returns the field index, `npos` for an unknown key, or an
// error for a key that cannot name a field.
inline constexpr std::size_t npos = static_cast<std::size_t>(-1);
[[nodiscard]] Result<std::size_t> field_index(Val key, Ctx ctx, const std::string_view* names, std::size_t count);

// Reads a variant identifier: a name (text, or bytes in CBOR), or inside buffered records its
// index; `json_index` also takes the index straight from JSON. Straight from CBOR a wrong type is
// refused as "str or bytes", elsewhere as `expect`.
[[nodiscard]] Result<std::size_t> variant_index(Val v, Ctx ctx, const std::string_view* names, std::size_t count,
                                  std::string_view expect = "variant identifier", bool json_index = false);

// ---- Primitive codecs --------------------------------------------------------------------------

template <class U>
  requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
struct Codec<U> {
  static constexpr std::string_view type_name() {
    if constexpr (sizeof(U) == 1) return "u8";
    else if constexpr (sizeof(U) == 2) return "u16";
    else if constexpr (sizeof(U) == 4) return "u32";
    else return "u64";
  }
  static void write(CborWriter& w, U v) { w.uint(v); }
  static void write(JsonWriter& w, U v) { w.uint(v); }
  [[nodiscard]] static Result<U> read(Val v, Ctx ctx) {
    VORN_TRY(auto r, read_uint(v, ctx, std::numeric_limits<U>::max(), type_name()));
    return static_cast<U>(r);
  }
};

template <>
struct Codec<bool> {
  static void write(CborWriter& w, bool v) { w.boolean(v); }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  [[nodiscard]] static Result<bool> read(Val v, Ctx ctx) { return read_bool(v, ctx); }
};

template <>
struct Codec<std::string> {
  static void write(CborWriter& w, const std::string& v) { w.text(v); }
  static void write(JsonWriter& w, const std::string& v) { w.text(v); }
  [[nodiscard]] static Result<std::string> read(Val v, Ctx ctx) {
    VORN_TRY(auto r, read_text(v, ctx));
    return std::string(r);
  }
};

// A secret text (a token, a key) is written as its text, where a record carries it to its peer,
// and read straight into a `Secret`; it has no other text form.
template <>
struct Codec<base::Secret<std::string>> {
  static void write(CborWriter& w, const base::Secret<std::string>& v) { w.text(v.expose()); }
  static void write(JsonWriter& w, const base::Secret<std::string>& v) { w.text(v.expose()); }
  [[nodiscard]] static Result<base::Secret<std::string>> read(Val v, Ctx ctx) {
    VORN_TRY(auto r, read_text(v, ctx));
    return base::Secret<std::string>(std::string(r));
  }
};

// A byte sequence written as a sequence of integers (extended-attribute values): never a CBOR
// byte string, on either side.
struct ByteSeq {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ByteSeq&, const ByteSeq&) = default;
};
[[nodiscard]] Result<std::vector<std::uint8_t>> read_byte_seq(Val v, Ctx ctx);
void write_byte_seq(CborWriter& w, std::span<const std::uint8_t> b);
void write_byte_seq(JsonWriter& w, std::span<const std::uint8_t> b);

// Optional values: null reads as none (CBOR undefined too); none writes as null. Whether a field
// holding one is left out when empty is the field's business (`WriteAs`).
template <class T>
struct Codec<std::optional<T>> {
  static void write(CborWriter& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
  [[nodiscard]] static Result<std::optional<T>> read(Val v, Ctx ctx) {
    Val x = skip_tags(v, ctx);
    if (x.is_null()) return std::optional<T>{};
    VORN_TRY(auto r, Codec<T>::read(v, ctx));
    return std::optional<T>(std::move(r));
  }
};

// Sequences.
[[nodiscard]] Result<void> expect_array(Val v, Ctx ctx, std::string_view expect = "a sequence");

template <class T>
struct Codec<std::vector<T>> {
  static void write(CborWriter& w, const std::vector<T>& v) {
    w.array(v.size());
    for (const auto& x : v) Codec<T>::write(w, x);
  }
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& x : v) Codec<T>::write(w, x);
    w.end_array();
  }
  [[nodiscard]] static Result<std::vector<T>> read(Val v, Ctx ctx) {
    Val a = skip_tags(v, ctx);
    VORN_TRY(expect_array(a, ctx));
    std::vector<T> out;
    out.reserve(a.size());
    Val e = a.first();
    for (std::uint32_t i = 0; i < a.size(); ++i, e = e.after()) {
      VORN_TRY(auto r, Codec<T>::read(e, ctx));
      out.push_back(std::move(r));
    }
    return out;
  }
};

// ---- Structures --------------------------------------------------------------------------------

// When a field may be missing from what is read.
enum class Absent : std::uint8_t {
  Refuse,    // required: "missing field `{}`" from a map, "invalid length" from an array
  MapOnly,   // an optional field: none when left out of a map; an array must still hold it
  Anywhere,  // takes its empty value (the member type's default) when left out of either form
};

// When a field is left out of what is written.
enum class WriteAs : std::uint8_t {
  Always,
  OmitIfNone,   // an empty optional is left out (else written as null)
  OmitIfEmpty,  // a value equal to the type's empty value (M{}) is left out
};

// One field of a structure: its name, its member, and the codec of its value (the member type's
// own unless a field reads and writes its value by other rules).
template <class T, class M, class C = Codec<M>>
struct Field {
  std::string_view name;
  M T::*member;
  Absent absent = Absent::Refuse;
  WriteAs write = WriteAs::Always;
  using Type = M;
  using With = C;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, Absent absent = Absent::Refuse,
                            WriteAs write = WriteAs::Always) {
  return {name, member, absent, write};
}

template <class C, class T, class M>
constexpr Field<T, M, C> field_via(std::string_view name, M T::*member, Absent absent = Absent::Refuse,
                                   WriteAs write = WriteAs::Always) {
  return {name, member, absent, write};
}

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

// What a structure's reader reads from: a whole map or array, or what is left of a tagged record
// once its tag is taken out (a map without the tag's pair, an array after the tag element).
struct Body {
  Val container;
  std::uint32_t skip_key = std::numeric_limits<std::uint32_t>::max();  // key index to leave out
  std::uint32_t skip_front = 0;                                          // elements to leave out
};

template <class T, class... Fs>
struct StructDesc {
  std::string_view expecting;  // "struct Manifest", "struct variant WalRecord::Rename"
  std::tuple<Fs...> fields;
  static constexpr std::size_t count = sizeof...(Fs);

  std::array<std::string_view, sizeof...(Fs)> names() const {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(Fs)>{f.name...}; },
                      fields);
  }
};

template <class T, class... Fs>
constexpr StructDesc<T, Fs...> describe_struct(std::string_view expecting, Fs... fs) {
  return {expecting, std::tuple<Fs...>{fs...}};
}

namespace detail {

template <class F>
bool writes_field(const F& f, const auto& value) {
  using M = typename F::Type;
  if constexpr (is_optional<M>::value) {
    if (f.write == WriteAs::OmitIfNone && !(value.*(f.member))) return false;
  }
  if constexpr (std::equality_comparable<M> && std::is_default_constructible_v<M>) {
    if (f.write == WriteAs::OmitIfEmpty && value.*(f.member) == M{}) return false;
  }
  return true;
}

template <class W, class T, class... Fs>
void write_struct_fields(W& w, const T& value, const StructDesc<T, Fs...>& d) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!writes_field(f, value)) return;
              w.key(f.name);
              std::decay_t<decltype(f)>::With::write(w, value.*(f.member));
            }(),
            ...);
      },
      d.fields);
}

template <class Slots, std::size_t I = 0, class T, class... Fs>
[[nodiscard]] Result<void> read_slot(Slots& slots, std::size_t index, Val v, Ctx ctx, const StructDesc<T, Fs...>& d) {
  if constexpr (I < sizeof...(Fs)) {
    if (index == I) {
      using C = typename std::tuple_element_t<I, std::tuple<Fs...>>::With;
      VORN_TRY(auto r, C::read(v, ctx));
      std::get<I>(slots).emplace(std::move(r));
      return {};
    }
    return read_slot<Slots, I + 1>(slots, index, v, ctx, d);
  } else {
    (void)slots, (void)index, (void)v, (void)ctx, (void)d;
    return {};
  }
}

template <class Slots, std::size_t I = 0>
bool slot_filled(const Slots& slots, std::size_t index) {
  if constexpr (I < std::tuple_size_v<Slots>) {
    if (index == I) return std::get<I>(slots).has_value();
    return slot_filled<Slots, I + 1>(slots, index);
  } else {
    (void)slots, (void)index;
    return false;
  }
}

// Fills the empty slots of fields that may be absent; returns the first required field missing.
template <class T, class... Fs, class Slots>
std::optional<std::string_view> fill_defaults(Slots& slots, const StructDesc<T, Fs...>& d, bool from_map,
                                              std::size_t from = 0, std::size_t* missing_at = nullptr) {
  std::optional<std::string_view> missing;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        auto visit = [&](const auto& fd, auto& slot) {
          const std::size_t at = i++;
          if (missing || at < from || slot.has_value()) return;
          using M = typename std::decay_t<decltype(fd)>::Type;
          const bool may = fd.absent == Absent::Anywhere || (from_map && fd.absent == Absent::MapOnly);
          // A field that may be absent but whose type has no empty value is as missing as a
          // required one.
          bool filled = false;
          if constexpr (std::is_default_constructible_v<M>) {
            if (may) {
              slot.emplace(M{});
              filled = true;
            }
          }
          if (!filled) {
            missing = fd.name;
            if (missing_at) *missing_at = at;
          }
        };
        std::apply([&](auto&... s) { (visit(f, s), ...); }, slots);
      },
      d.fields);
  return missing;
}

template <class T, class Slots>
T assemble(Slots&& slots) {
  return std::apply([](auto&&... s) { return T{std::move(*s)...}; }, std::move(slots));
}

}  // namespace detail

// Writes the fields as further pairs of a map whose head the caller wrote (tagged records).
template <class T, class... Fs>
std::size_t struct_pair_count(const T& value, const StructDesc<T, Fs...>& d) {
  std::size_t n = 0;
  std::apply([&](const auto&... f) { ((n += detail::writes_field(f, value) ? std::size_t{1} : 0u), ...); },
             d.fields);
  return n;
}
template <class T, class... Fs>
void write_struct_pairs(CborWriter& w, const T& value, const StructDesc<T, Fs...>& d) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!detail::writes_field(f, value)) return;
              w.text(f.name);
              std::decay_t<decltype(f)>::With::write(w, value.*(f.member));
            }(),
            ...);
      },
      d.fields);
}
template <class T, class... Fs>
void write_struct_pairs(JsonWriter& w, const T& value, const StructDesc<T, Fs...>& d) {
  detail::write_struct_fields(w, value, d);
}

template <class T, class... Fs>
void write_struct(CborWriter& w, const T& value, const StructDesc<T, Fs...>& d) {
  w.map(struct_pair_count(value, d));
  write_struct_pairs(w, value, d);
}

template <class T, class... Fs>
void write_struct(JsonWriter& w, const T& value, const StructDesc<T, Fs...>& d) {
  w.begin_object();
  detail::write_struct_fields(w, value, d);
  w.end_object();
}

// Reads a structure's fields from a body: map pairs by name (or position, where allowed), or array
// elements in field order.
template <class T, class... Fs>
[[nodiscard]] Result<T> read_struct_body(const Body& body, Ctx ctx, const StructDesc<T, Fs...>& d) {
  using Slots = std::tuple<std::optional<typename Fs::Type>...>;
  Slots slots;
  const Val c = body.container;
  if (c.kind() == Kind::Map) {
    // A kind without fields takes no notice of what else the map holds.
    if constexpr (sizeof...(Fs) == 0) return T{};
    const auto names = d.names();
    Val k = c.first();
    for (std::uint32_t i = 0; i < c.size(); ++i) {
      Val value = k.after();
      Val next = value.after();
      if (k.index() != body.skip_key) {
        VORN_TRY(auto idx, field_index(k, ctx, names.data(), names.size()));
        if (idx != npos) {
          if (detail::slot_filled(slots, idx)) return std::unexpected(duplicate_field(names[idx]).at(k));
          VORN_TRY(detail::read_slot(slots, idx, value, ctx, d));
        }
      }
      k = next;
    }
    if (auto missing = detail::fill_defaults(slots, d, true)) return std::unexpected(missing_field(*missing).at(c));
    return detail::assemble<T>(std::move(slots));
  }
  // Array form: fields by position.
  const std::uint32_t total = c.size() - body.skip_front;
  Val e = c.first();
  for (std::uint32_t i = 0; i < body.skip_front; ++i) e = e.after();
  std::uint32_t taken = 0;
  for (std::size_t idx = 0; idx < sizeof...(Fs) && taken < total; ++idx, ++taken, e = e.after()) {
    VORN_TRY(detail::read_slot(slots, idx, e, ctx, d));
  }
  std::size_t missing_at = 0;
  if (detail::fill_defaults(slots, d, false, taken, &missing_at))
    return std::unexpected(invalid_length(missing_at, with_elements(d.expecting, sizeof...(Fs))).at(c));
  if (taken < total) return std::unexpected(invalid_length(total, in_sequence(sizeof...(Fs))).at(c));
  return detail::assemble<T>(std::move(slots));
}

// Reads a whole structure: a map, or where allowed an array.
template <class T, class... Fs>
[[nodiscard]] Result<T> read_struct(Val v, Ctx ctx, const StructDesc<T, Fs...>& d) {
  Val x = skip_tags(v, ctx);
  if (x.kind() == Kind::Map || (x.kind() == Kind::Array && ctx.structs_as_arrays()))
    return read_struct_body(Body{x}, ctx, d);
  return std::unexpected(invalid_type(x, ctx, ctx.strict_cbor() ? std::string_view("map") : d.expecting));
}

// ---- Enumerations without data -----------------------------------------------------------------

// Reads an enumeration value written as its name: a text (strict readers), or in buffered ones a
// one-entry map whose key names the value and whose value is empty (null in JSON, an empty map).
[[nodiscard]] Result<std::size_t> read_unit_enum(Val v, Ctx ctx, const std::string_view* names, std::size_t count);

template <class E, std::size_t N>
struct UnitEnum {
  std::array<std::string_view, N> names;
  std::string_view name(E e) const { return names[static_cast<std::size_t>(e)]; }
  void write(CborWriter& w, E e) const { w.text(name(e)); }
  void write(JsonWriter& w, E e) const { w.text(name(e)); }
  [[nodiscard]] Result<E> read(Val v, Ctx ctx) const {
    VORN_TRY(auto r, read_unit_enum(v, ctx, names.data(), N));
    return static_cast<E>(r);
  }
};

// The codec of an enumeration without data, given its names: specialise
//   template <> struct Codec<E> : UnitEnumCodec<E, names_of_e> {};
template <class E, const auto& Names>
struct UnitEnumCodec {
  static void write(CborWriter& w, E e) { Names.write(w, e); }
  static void write(JsonWriter& w, E e) { Names.write(w, e); }
  [[nodiscard]] static Result<E> read(Val v, Ctx ctx) { return Names.read(v, ctx); }
};

// ---- Enumerations tagged from inside -----------------------------------------------------------

// The result of taking a tagged record apart: which variant, and the rest of it.
struct Tagged {
  std::size_t variant;
  Body body;
};

// Finds the tag of a record whose kind is named by the key `tag` inside it (map form), or by its
// first element (array form). Everything but the tag's value is collected on the way, so a CBOR
// tag or big number inside refuses it; `expecting` names the whole ("internally tagged enum X").
[[nodiscard]] Result<Tagged> read_tagged(Val v, Ctx ctx, std::string_view tag, const std::string_view* names,
                           std::size_t count, std::string_view expecting, bool json_index = false);

// ---- Families tagged from inside, described once ------------------------------------------------

template <class V>
struct is_variant : std::false_type {};
template <class... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};

// How a family's tag is read beyond the common rules.
struct TagRules {
  bool json_index = false;  // JSON may name the kind by its index, as buffered records may
  // Straight from CBOR, a text, byte string or null where the record should stand is named the
  // way stored values are named inside a record (string "x", byte array, Option value).
  bool name_scalars_in_full = false;
};

// A family of records whose kind is named by the key `tag` inside each one: the member of the
// family that holds the alternative (a std::variant, or for a family of one kind the value
// itself), the kinds' names, and one structure description per kind in the alternatives' order.
// Writing puts the tag first and then the kind's fields; reading finds the tag anywhere and reads
// the rest with the rules of a buffered record.
template <class F, class Var, class... Ds>
struct TaggedDesc {
  std::string_view tag;
  std::string_view expecting;  // "internally tagged enum WalRecord"
  Var F::*member;
  std::array<std::string_view, sizeof...(Ds)> names;
  TagRules rules;
  std::tuple<Ds...> kinds;
  static constexpr std::size_t count = sizeof...(Ds);
};

template <class F, class Var, class... Ds>
constexpr TaggedDesc<F, Var, Ds...> describe_tagged(std::string_view tag, std::string_view expecting, Var F::*member,
                                                    std::array<std::string_view, sizeof...(Ds)> names, TagRules rules,
                                                    Ds... kinds) {
  if constexpr (is_variant<Var>::value)
    static_assert(std::variant_size_v<Var> == sizeof...(Ds), "one description per alternative");
  else
    static_assert(sizeof...(Ds) == 1, "a family without a variant has one kind");
  return {tag, expecting, member, names, rules, std::tuple<Ds...>{kinds...}};
}

namespace detail {

template <class W, class Rec, class D>
void write_tagged_kind(W& w, std::string_view tag, std::string_view kind, const Rec& rec, const D& desc) {
  if constexpr (std::is_same_v<W, CborWriter>) {
    w.map(1 + struct_pair_count(rec, desc));
    w.text(tag);
    w.text(kind);
    write_struct_pairs(w, rec, desc);
  } else {
    w.begin_object();
    w.key(tag);
    w.text(kind);
    write_struct_pairs(w, rec, desc);
    w.end_object();
  }
}

template <std::size_t I = 0, class W, class Var, class TD>
void write_alternative(W& w, const Var& var, const TD& d) {
  if constexpr (I < TD::count) {
    if (var.index() == I) return write_tagged_kind(w, d.tag, d.names[I], std::get<I>(var), std::get<I>(d.kinds));
    write_alternative<I + 1>(w, var, d);
  }
}

template <std::size_t I = 0, class F, class Var, class... Ds>
[[nodiscard]] Result<F> read_alternative(std::size_t kind, const Body& body, Ctx ctx, const TaggedDesc<F, Var, Ds...>& d) {
  if constexpr (I < sizeof...(Ds)) {
    if (kind == I) {
      VORN_TRY(auto r, read_struct_body(body, ctx, std::get<I>(d.kinds)));
      F out{};
      if constexpr (is_variant<Var>::value) out.*(d.member) = Var(std::in_place_index<I>, std::move(r));
      else out.*(d.member) = std::move(r);
      return out;
    }
    return read_alternative<I + 1>(kind, body, ctx, d);
  } else {
    (void)kind, (void)body, (void)ctx, (void)d;
    VORN_FATAL("a tag names a kind past the family's last");
  }
}

}  // namespace detail

template <class W, class F, class Var, class... Ds>
void write_tagged_record(W& w, const F& value, const TaggedDesc<F, Var, Ds...>& d) {
  const Var& var = value.*(d.member);
  if constexpr (is_variant<Var>::value) detail::write_alternative(w, var, d);
  else detail::write_tagged_kind(w, d.tag, d.names[0], var, std::get<0>(d.kinds));
}

template <class F, class Var, class... Ds>
[[nodiscard]] Result<F> read_tagged_record(Val v, Ctx ctx, const TaggedDesc<F, Var, Ds...>& d) {
  if (d.rules.name_scalars_in_full && ctx.strict_cbor()) {
    switch (v.kind()) {
      case Kind::Text:
      case Kind::Bytes:
      case Kind::Null:
      case Kind::Undefined:
        return std::unexpected(invalid_type(v, ctx.inside_record(), d.expecting));
      default:
        break;
    }
  }
  VORN_TRY(auto t, read_tagged(v, ctx, d.tag, d.names.data(), d.count, d.expecting, d.rules.json_index));
  // The tag may stand after the fields, so what is left is read as a record's insides.
  return detail::read_alternative(t.variant, t.body, ctx.inside_record(), d);
}

// Codecs made from a description, for types whose description is visible where the codec is:
//   template <> struct Codec<T> : StructCodec<T, t_desc> {};
template <class T, const auto& Desc>
struct StructCodec {
  static void write(CborWriter& w, const T& v) { write_struct(w, v, Desc); }
  static void write(JsonWriter& w, const T& v) { write_struct(w, v, Desc); }
  [[nodiscard]] static Result<T> read(Val v, Ctx ctx) { return read_struct(v, ctx, Desc); }
};
template <class T, const auto& Desc>
struct TaggedCodec {
  static void write(CborWriter& w, const T& v) { write_tagged_record(w, v, Desc); }
  static void write(JsonWriter& w, const T& v) { write_tagged_record(w, v, Desc); }
  [[nodiscard]] static Result<T> read(Val v, Ctx ctx) { return read_tagged_record(v, ctx, Desc); }
};

// ---- Top-level entry points ----------------------------------------------------------------------

template <CborEncodable T>
std::vector<std::uint8_t> to_cbor(const T& value) {
  std::vector<std::uint8_t> out;
  CborWriter w(out);
  Codec<T>::write(w, value);
  return out;
}

template <CborEncodable T>
void append_cbor(std::vector<std::uint8_t>& out, const T& value) {
  CborWriter w(out);
  Codec<T>::write(w, value);
}

template <Encodable T>
std::string to_json(const T& value) {
  std::string out;
  JsonWriter w(out);
  Codec<T>::write(w, value);
  return out;
}

// Reads a value straight from CBOR bytes (tags in front of values skipped).
template <CborEncodable T>
[[nodiscard]] Result<T> from_cbor(std::span<const std::uint8_t> bytes, CborLimits limits = {}) {
  Tape tape;
  VORN_TRY(parse_cbor(bytes, tape, limits));
  return Codec<T>::read(tape.root(), Ctx{Format::Cbor, false});
}

// Reads a value from CBOR as a part of a record taken in whole (the lenient forms; tags refused).
template <CborEncodable T>
[[nodiscard]] Result<T> from_cbor_buffered(std::span<const std::uint8_t> bytes, CborLimits limits = {}) {
  Tape tape;
  VORN_TRY(parse_cbor(bytes, tape, limits));
  VORN_TRY(check_collectable(tape.root()));
  return Codec<T>::read(tape.root(), Ctx{Format::Cbor, true});
}

// Reads a value from a JSON text; a refusal's text() names where reading stopped.
Error positioned(Error e, const Tape& tape);
template <Encodable T>
[[nodiscard]] Result<T> from_json(std::string_view text, JsonLimits limits = {}) {
  Tape tape;
  VORN_TRY(parse_json(text, tape, limits));
  auto r = Codec<T>::read(tape.root(), Ctx{Format::Json, false});
  if (!r) return std::unexpected(positioned(std::move(r.error()), tape));
  return r;
}

}  // namespace vorn::codec
