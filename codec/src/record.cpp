#include "vorn/base/utf8.h"
#include "vorn/base/try.h"
#include "vorn/codec/record.h"

#include <string>

namespace vorn::codec {

__extension__ typedef unsigned __int128 u128;

namespace {

// Identifiers read straight from CBOR must be definite strings of at most this many bytes.
constexpr std::uint32_t max_identifier_bytes = 4096;

// The largest n for which -1 - n is still a signed 128-bit number.
constexpr u128 i128_max = (static_cast<u128>(1) << 127) - 1;

bool is_string(Val v) { return v.kind() == Kind::Text || v.kind() == Kind::Bytes; }

std::string u128_text(u128 n) {
  if (n == 0) return "0";
  std::string d;
  while (n) {
    d.insert(d.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  return d;
}

// The value of a big number's byte string, when it fits 128 bits.
std::optional<u128> big_value(std::span<const std::uint8_t> b) {
  u128 n = 0;
  std::size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  if (b.size() - i > 16) return std::nullopt;
  for (; i < b.size(); ++i) n = (n << 8) | b[i];
  return n;
}

}  // namespace

Val skip_tags(Val v, Ctx ctx) {
  if (ctx.strict_cbor())
    while (v.kind() == Kind::Tag) v = v.tagged();
  return v;
}

Result<void> check_collectable(Val v) {
  const Tape& t = v.tape();
  const std::uint32_t end = v.item().next;
  for (std::uint32_t i = v.index(); i < end; ++i) {
    const Item& it = t.at(i);
    if (it.kind == Kind::Tag) {
      const Item& inner = t.at(i + 1);
      if ((it.u == 2 || it.u == 3) && inner.kind == Kind::Bytes && inner.size <= 16) {
        auto n = *big_value({reinterpret_cast<const std::uint8_t*>(inner.p), inner.size});
        if (it.u == 2)
          return std::unexpected(Error("invalid type: integer `" + u128_text(n) + "` as u128, expected any value"));
        if (n > i128_max) return std::unexpected(Error("integer too large", ErrorKind::TooLarge));
        return std::unexpected(Error("invalid type: integer `-" + u128_text(n + 1) + "` as i128, expected any value"));
      }
      return std::unexpected(Error(std::string(tag_refusal)));
    }
    if (it.kind == Kind::Nint && it.u > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(Error("invalid type: integer `-" + u128_text(static_cast<u128>(it.u) + 1) +
                                   "` as i128, expected any value"));
    }
  }
  return {};
}

Result<std::uint64_t> read_uint(Val v, Ctx ctx, std::uint64_t max, std::string_view type_name) {
  if (ctx.strict_cbor()) {
    while (v.kind() == Kind::Tag) {
      Val inner = v.tagged();
      if ((v.uint() == 2 || v.uint() == 3) && inner.kind() == Kind::Bytes) {
        auto n = big_value(inner.bytes());
        if (!n || *n > UINT64_MAX) return std::unexpected(Error("integer too large", ErrorKind::TooLarge).at(v));
        if (v.uint() == 3) return std::unexpected(Error("unexpected negative integer").at(v));
        auto u = static_cast<std::uint64_t>(*n);
        if (u > max) return std::unexpected(invalid_value(describe_uint(u), type_name).at(v));
        return u;
      }
      v = inner;
    }
    if (v.kind() == Kind::Uint) {
      if (v.uint() > max) return std::unexpected(invalid_value(describe_uint(v.uint()), type_name).at(v));
      return v.uint();
    }
    if (v.kind() == Kind::Nint) return std::unexpected(Error("unexpected negative integer").at(v));
    return std::unexpected(invalid_type(v, ctx, "integer"));
  }
  if (v.kind() == Kind::Uint) {
    if (v.uint() > max) return std::unexpected(invalid_value(describe_uint(v.uint()), type_name).at(v));
    return v.uint();
  }
  if (v.kind() == Kind::Nint) return std::unexpected(invalid_value(describe(v, ctx), type_name).at(v));
  return std::unexpected(invalid_type(v, ctx, type_name));
}

Result<std::string_view> read_text(Val v, Ctx ctx) {
  v = skip_tags(v, ctx);
  if (v.kind() == Kind::Text) return v.text();
  if (ctx.strict_cbor()) return std::unexpected(invalid_type(v, ctx, "string"));
  if (v.kind() == Kind::Bytes) {
    if (base::utf8::valid(v.text())) return v.text();
    return std::unexpected(invalid_value("byte array", "a string").at(v));
  }
  return std::unexpected(invalid_type(v, ctx, "a string"));
}

Result<bool> read_bool(Val v, Ctx ctx) {
  v = skip_tags(v, ctx);
  if (v.kind() == Kind::Bool) return v.boolean();
  return std::unexpected(invalid_type(v, ctx, ctx.strict_cbor() ? "bool" : "a boolean"));
}

static std::size_t match_name(std::string_view s, const std::string_view* names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (names[i] == s) return i;
  return npos;
}

Result<std::size_t> field_index(Val key, Ctx ctx, const std::string_view* names, std::size_t count) {
  if (ctx.strict_cbor()) {
    key = skip_tags(key, ctx);
    if (is_string(key) && !key.item().flag && key.size() <= max_identifier_bytes)
      return match_name(key.text(), names, count);
    return std::unexpected(invalid_type(key, ctx, "str or bytes"));
  }
  if (is_string(key)) return match_name(key.text(), names, count);
  if (key.kind() == Kind::Uint && ctx.positional_keys()) return key.uint() < count ? key.uint() : npos;
  return std::unexpected(invalid_type(key, ctx, "field identifier"));
}

Result<std::size_t> variant_index(Val v, Ctx ctx, const std::string_view* names, std::size_t count,
                                  std::string_view expect, bool json_index) {
  const bool strict = ctx.strict_cbor();
  v = skip_tags(v, ctx);
  if (is_string(v) && (!strict || (!v.item().flag && v.size() <= max_identifier_bytes))) {
    auto i = match_name(v.text(), names, count);
    if (i == npos) return std::unexpected(unknown_variant(base::utf8::lossy(v.text()), one_of(names, count)).at(v));
    return i;
  }
  if ((ctx.buffered || (json_index && ctx.format == Format::Json)) && v.kind() == Kind::Uint) {
    if (v.uint() < count) return static_cast<std::size_t>(v.uint());
    return std::unexpected(
        invalid_value(describe_uint(v.uint()), "variant index 0 <= i < " + std::to_string(count)).at(v));
  }
  return std::unexpected(invalid_type(v, ctx, strict ? std::string_view("str or bytes") : expect));
}

Result<std::vector<std::uint8_t>> read_byte_seq(Val v, Ctx ctx) {
  v = skip_tags(v, ctx);
  if (v.kind() != Kind::Array) return std::unexpected(invalid_type(v, ctx, ctx.strict_cbor() ? "array" : "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  Val e = v.first();
  for (std::uint32_t i = 0; i < v.size(); ++i, e = e.after()) {
    VORN_TRY(auto b, read_uint(e, ctx, 255, "u8"));
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

void write_byte_seq(CborWriter& w, std::span<const std::uint8_t> b) {
  w.array(b.size());
  for (auto x : b) w.uint(x);
}

void write_byte_seq(JsonWriter& w, std::span<const std::uint8_t> b) {
  w.begin_array();
  for (auto x : b) w.uint(x);
  w.end_array();
}

Result<void> expect_array(Val v, Ctx ctx, std::string_view expect) {
  if (v.kind() == Kind::Array) return {};
  return std::unexpected(invalid_type(v, ctx, ctx.strict_cbor() ? std::string_view("array") : expect));
}

Result<std::size_t> read_unit_enum(Val v, Ctx ctx, const std::string_view* names, std::size_t count) {
  v = skip_tags(v, ctx);
  if (v.kind() == Kind::Text) {
    auto i = match_name(v.text(), names, count);
    if (i == npos) return std::unexpected(unknown_variant(v.text(), one_of(names, count)).at(v));
    return i;
  }
  if (!ctx.unit_variant_maps()) return std::unexpected(invalid_type(v, ctx, ctx.strict_cbor() ? "enum" : "a string"));
  if (v.kind() != Kind::Map) return std::unexpected(invalid_type(v, ctx, "string or map"));
  if (v.size() != 1) return std::unexpected(invalid_value("map", "map with a single key").at(v));
  Val key = v.first();
  auto i = variant_index(key, ctx, names, count);
  if (!i) return i;
  Val value = key.after();
  const bool empty = (value.kind() == Kind::Null && value.format() == Format::Json) ||
                     (value.kind() == Kind::Map && value.size() == 0);
  if (!empty) return std::unexpected(invalid_type(value, ctx, "unit variant"));
  return i;
}

Result<Tagged> read_tagged(Val v, Ctx ctx, std::string_view tag, const std::string_view* names,
                           std::size_t count, std::string_view expecting, bool json_index) {
  // What is not the tag's value is collected in whole; straight from CBOR that is where tags and
  // big numbers are refused (a buffered reader checked them when its own record was collected).
  const bool collect = v.format() == Format::Cbor && !ctx.buffered;
  if (v.kind() == Kind::Tag) {
    // Straight from CBOR, a big number in the record's place is named as the integer it spells.
    Val inner = v.tagged();
    if ((v.uint() == 2 || v.uint() == 3) && inner.kind() == Kind::Bytes && inner.size() <= 16) {
      auto n = *big_value(inner.bytes());
      if (v.uint() == 3 && n > i128_max) return std::unexpected(Error("integer too large", ErrorKind::TooLarge).at(v));
      std::string found = v.uint() == 2 ? "integer `" + u128_text(n) + "` as u128"
                                        : "integer `-" + u128_text(n + 1) + "` as i128";
      return std::unexpected(invalid_type(found, expecting).at(v));
    }
    return std::unexpected(invalid_type("enum", expecting).at(v));
  }
  if (v.kind() == Kind::Nint && v.uint() > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(
        invalid_type("integer `-" + u128_text(static_cast<u128>(v.uint()) + 1) + "` as i128", expecting).at(v));
  if (v.kind() == Kind::Map) {
    std::optional<std::size_t> variant;
    std::uint32_t tag_key = 0;
    Val k = v.first();
    for (std::uint32_t i = 0; i < v.size(); ++i) {
      Val value = k.after();
      Val next = value.after();
      if (k.kind() == Kind::Tag) return std::unexpected(Error(std::string(tag_refusal)).at(k));
      if (is_string(k) && k.text() == tag) {
        if (variant) return std::unexpected(duplicate_field(tag).at(k));
        VORN_TRY(auto idx, variant_index(value, ctx, names, count, "variant identifier", json_index));
        variant = idx;
        tag_key = k.index();
      } else if (collect) {
        VORN_TRY(check_collectable(k));
        VORN_TRY(check_collectable(value));
      }
      k = next;
    }
    if (!variant) return std::unexpected(missing_field(tag).at(v));
    return Tagged{*variant, Body{v, tag_key, 0}};
  }
  if (v.kind() == Kind::Array) {
    if (v.size() == 0) return std::unexpected(missing_field(tag).at(v));
    Val first = v.first();
    VORN_TRY(auto idx, variant_index(first, ctx, names, count, "variant identifier", json_index));
    if (collect) {
      Val e = first.after();
      for (std::uint32_t i = 1; i < v.size(); ++i, e = e.after())
        VORN_TRY(check_collectable(e));
    }
    return Tagged{idx, Body{v, std::numeric_limits<std::uint32_t>::max(), 1}};
  }
  return std::unexpected(invalid_type(v, ctx, expecting));
}

}  // namespace vorn::codec
