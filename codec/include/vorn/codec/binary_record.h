// Fixed-layout binary records: one description of a record's fields, in wire order, serves both
// its reader and its writer, as `record.h` does for CBOR and JSON.
//
// A description is a `Layout` built once (a `constexpr` value): the record's name and its
// fields, each a member of the structure (or a member of a member, as a path of member
// pointers) with the name a refusal reports. Field kinds:
//   `le<&T::m>("m")`             an unsigned little-endian integer of the member's width, or a
//                                `std::array<std::uint8_t, N>` taken as N raw bytes;
//   `bytes<&T::buf, &T::len>`    a variable part right after what precedes it, `len` bytes long
//                                (`Floor` says whether an empty part still occupies one byte);
//   `array<&T::v, &T::count>`    `count` little-endian integers of the vector's element type;
//   `skip_to<&T::off, &T::len>`  the padding up to a part's offset, counted from `base` bytes
//                                before the record (a header's size), when the part is not empty
//                                and its offset lies ahead;
//   `nested<&T::part>(layout)`   a member that is itself a record, laid out in place (a block of
//                                fields several records share); a refusal names its field.
//
// What it guarantees:
// - Reading takes the fields front to back; the first field the input cannot hold refuses the
//   record with that field's name (`ShortRecord`), and nothing after it is read. Lengths and
//   counts are checked against the input before anything is copied, so an announced length
//   never reserves memory the input does not hold. Bytes after the last field are ignored.
// - Reading into an existing value reuses the capacity of its variable parts.
// - Writing appends exactly the fields as held, in order: it computes no length or offset and
//   adds no padding (`skip_to` writes nothing), grows `out` once and cannot fail. Only
//   `write_aligned_list` pads, between the records of a list.
// - Neither side allocates beyond the variable parts themselves.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "vorn/base/endian.h"

namespace vorn::codec::binary {

// The refusal of a reader: the input ends before `field` of `record`.
struct ShortRecord {
  std::string_view record;
  std::string_view field;
  bool operator==(const ShortRecord&) const = default;
};

// The member a path of member pointers reaches: `at<&A::b, &B::c>(a)` is `a.b.c`.
template <auto First, auto... Rest, class T>
constexpr decltype(auto) at(T& value) {
  if constexpr (sizeof...(Rest) == 0) {
    return (value.*First);
  } else {
    return at<Rest...>(value.*First);
  }
}

template <class T>
concept ByteArray = requires { std::tuple_size<T>::value; } && std::same_as<typename T::value_type, std::uint8_t>;

template <class T>
concept FixedValue = (std::unsigned_integral<T> && !std::same_as<T, bool>) || ByteArray<T>;

// Whether an empty variable part still takes one byte of the input (SMB2's READ and WRITE
// buffers): not at all, with that byte kept in the value, or with it consumed but not kept.
enum class Floor : std::uint8_t { None, OneByteKept, OneByteSkipped };

template <auto... Path>
struct Le {
  std::string_view name;
};
template <auto... Path>
constexpr Le<Path...> le(std::string_view name) {
  return {name};
}

template <auto Member, auto Length, Floor F = Floor::None>
struct Bytes {
  std::string_view name;
};
template <auto Member, auto Length, Floor F = Floor::None>
constexpr Bytes<Member, Length, F> bytes(std::string_view name) {
  return {name};
}

template <auto Member, auto Count>
struct Array {
  std::string_view name;
};
template <auto Member, auto Count>
constexpr Array<Member, Count> array(std::string_view name) {
  return {name};
}

template <auto Offset, auto Length>
struct SkipTo {
  std::string_view name;
  std::size_t base;
};
template <auto Offset, auto Length>
constexpr SkipTo<Offset, Length> skip_to(std::string_view name, std::size_t base) {
  return {name, base};
}

template <auto Member, class L>
struct Nested {
  L layout;
};
template <auto Member, class L>
constexpr Nested<Member, L> nested(const L& layout) {
  return {layout};
}

template <class T, class... Fs>
struct Layout {
  std::string_view name;
  std::tuple<Fs...> fields;
};
template <class T, class... Fs>
constexpr Layout<T, Fs...> layout(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>{fields...}};
}

namespace detail {

template <class V>
constexpr std::size_t fixed_width() {
  if constexpr (ByteArray<V>) {
    return std::tuple_size<V>::value;
  } else {
    return sizeof(V);
  }
}

template <class V>
void load_fixed(V& v, const std::uint8_t* p) {
  if constexpr (ByteArray<V>) {
    std::memcpy(v.data(), p, v.size());
  } else {
    v = base::load_le<V>(p);
  }
}

template <class V>
void store_fixed(std::uint8_t* p, const V& v) {
  if constexpr (ByteArray<V>) {
    std::memcpy(p, v.data(), v.size());
  } else {
    base::store_le<V>(p, v);
  }
}

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> in) : in_(in) {}
  bool holds(std::size_t n) const { return in_.size() - at_ >= n; }
  const std::uint8_t* here() const { return in_.data() + at_; }
  void advance(std::size_t n) { at_ += n; }
  std::size_t position() const { return at_; }
  std::size_t size() const { return in_.size(); }
  void move_to(std::size_t n) { at_ = n; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

template <class T, class... Fs>
bool read_fields(T& value, Cursor& c, const Layout<T, Fs...>& layout, std::string_view& failed);

// Each reader returns whether the field was read; false ends the record, `failed` naming the
// field that could not be read.
template <class T, auto... Path>
bool read_field(T& v, Cursor& c, const Le<Path...>& f, std::string_view& failed) {
  auto& m = at<Path...>(v);
  using V = std::remove_cvref_t<decltype(m)>;
  static_assert(FixedValue<V>, "le<> takes an unsigned integer or a byte array");
  constexpr std::size_t n = fixed_width<V>();
  if (!c.holds(n)) return (failed = f.name, false);
  load_fixed(m, c.here());
  c.advance(n);
  return true;
}

template <class T, auto Member, auto Length, Floor F>
bool read_field(T& v, Cursor& c, const Bytes<Member, Length, F>& f, std::string_view& failed) {
  const std::size_t length = at<Length>(v);
  const std::size_t take = F == Floor::None ? length : std::max<std::size_t>(length, 1);
  const std::size_t keep = F == Floor::OneByteKept ? take : length;
  if (!c.holds(take)) return (failed = f.name, false);
  auto& out = at<Member>(v);
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(out)>, std::span<const std::uint8_t>>) {
    // A view into the input, which outlives the value (a request's data read in its frame).
    out = std::span<const std::uint8_t>(c.here(), keep);
  } else {
    out.assign(c.here(), c.here() + keep);
  }
  c.advance(take);
  return true;
}

template <class T, auto Member, auto Count>
bool read_field(T& v, Cursor& c, const Array<Member, Count>& f, std::string_view& failed) {
  auto& out = at<Member>(v);
  using E = typename std::remove_cvref_t<decltype(out)>::value_type;
  const std::size_t count = at<Count>(v);
  if (!c.holds(count * sizeof(E))) return (failed = f.name, false);
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = base::load_le<E>(c.here() + i * sizeof(E));
  c.advance(count * sizeof(E));
  return true;
}

template <class T, auto Offset, auto Length>
bool read_field(T& v, Cursor& c, const SkipTo<Offset, Length>& f, std::string_view& failed) {
  const std::size_t offset = at<Offset>(v);
  if (at<Length>(v) == 0 || offset < f.base) return true;
  const std::size_t target = offset - f.base;
  if (target <= c.position()) return true;
  if (target > c.size()) return (failed = f.name, false);
  c.move_to(target);
  return true;
}

template <class T, auto Member, class L>
bool read_field(T& v, Cursor& c, const Nested<Member, L>& f, std::string_view& failed) {
  return read_fields(at<Member>(v), c, f.layout, failed);
}

template <class T, class... Fs>
bool read_fields(T& value, Cursor& c, const Layout<T, Fs...>& layout, std::string_view& failed) {
  return std::apply([&](const auto&... f) { return (read_field(value, c, f, failed) && ...); }, layout.fields);
}

template <class T, class... Fs>
std::size_t record_size(const T& value, const Layout<T, Fs...>& layout);
template <class T, class... Fs>
std::uint8_t* write_fields(const T& value, std::uint8_t* p, const Layout<T, Fs...>& layout);

template <class T, auto... Path>
std::size_t field_size(const T&, const Le<Path...>&) {
  using V = std::remove_cvref_t<decltype(at<Path...>(std::declval<T&>()))>;
  return fixed_width<V>();
}
template <class T, auto Member, auto Length, Floor F>
std::size_t field_size(const T& v, const Bytes<Member, Length, F>&) {
  return at<Member>(v).size();
}
template <class T, auto Member, auto Count>
std::size_t field_size(const T& v, const Array<Member, Count>&) {
  const auto& a = at<Member>(v);
  return a.size() * sizeof(typename std::remove_cvref_t<decltype(a)>::value_type);
}
template <class T, auto Offset, auto Length>
std::size_t field_size(const T&, const SkipTo<Offset, Length>&) {
  return 0;
}
template <class T, auto Member, class L>
std::size_t field_size(const T& v, const Nested<Member, L>& f) {
  return record_size(at<Member>(v), f.layout);
}

// Each writer stores its field at `p` and returns the byte after it.
template <class T, auto... Path>
std::uint8_t* write_field(const T& v, std::uint8_t* p, const Le<Path...>&) {
  const auto& m = at<Path...>(v);
  store_fixed(p, m);
  return p + fixed_width<std::remove_cvref_t<decltype(m)>>();
}
template <class T, auto Member, auto Length, Floor F>
std::uint8_t* write_field(const T& v, std::uint8_t* p, const Bytes<Member, Length, F>&) {
  const auto& b = at<Member>(v);
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  return p + b.size();
}
template <class T, auto Member, auto Count>
std::uint8_t* write_field(const T& v, std::uint8_t* p, const Array<Member, Count>&) {
  const auto& a = at<Member>(v);
  using E = typename std::remove_cvref_t<decltype(a)>::value_type;
  for (const E e : a) {
    base::store_le<E>(p, e);
    p += sizeof(E);
  }
  return p;
}
template <class T, auto Offset, auto Length>
std::uint8_t* write_field(const T&, std::uint8_t* p, const SkipTo<Offset, Length>&) {
  return p;
}
template <class T, auto Member, class L>
std::uint8_t* write_field(const T& v, std::uint8_t* p, const Nested<Member, L>& f) {
  return write_fields(at<Member>(v), p, f.layout);
}

template <class T, class... Fs>
std::size_t record_size(const T& value, const Layout<T, Fs...>& layout) {
  return std::apply([&](const auto&... f) { return (std::size_t{0} + ... + field_size(value, f)); },
                    layout.fields);
}
template <class T, class... Fs>
std::uint8_t* write_fields(const T& value, std::uint8_t* p, const Layout<T, Fs...>& layout) {
  std::apply([&](const auto&... f) { ((p = write_field(value, p, f)), ...); }, layout.fields);
  return p;
}

}  // namespace detail

// Reads `value`'s fields from `in`; on a refusal the fields before the failing one are set.
template <class T, class... Fs>
[[nodiscard]] std::expected<void, ShortRecord> read_into(T& value, std::span<const std::uint8_t> in,
                                                         const Layout<T, Fs...>& layout) {
  detail::Cursor cursor(in);
  std::string_view failed;
  if (!detail::read_fields(value, cursor, layout, failed)) return std::unexpected(ShortRecord{layout.name, failed});
  return {};
}

template <class T, class... Fs>
[[nodiscard]] std::expected<T, ShortRecord> read(std::span<const std::uint8_t> in, const Layout<T, Fs...>& layout) {
  T value{};
  if (auto r = read_into(value, in, layout); !r) return std::unexpected(r.error());
  return value;
}

// The bytes `write` appends for `value`.
template <class T, class... Fs>
std::size_t size_of(const T& value, const Layout<T, Fs...>& layout) {
  return detail::record_size(value, layout);
}

// Stores `value` at the front of `out`, which holds at least `size_of(value)` bytes; returns
// the bytes after it.
template <class T, class... Fs>
std::span<std::uint8_t> write_over(const T& value, std::span<std::uint8_t> out, const Layout<T, Fs...>& layout) {
  const std::size_t n = size_of(value, layout);
  (void)detail::write_fields(value, out.data(), layout);
  return out.subspan(n);
}

// Appends `value` to `out` (a byte vector of any allocator).
template <class T, class Out, class... Fs>
void write(const T& value, Out& out, const Layout<T, Fs...>& layout) {
  const std::size_t start = out.size();
  out.resize(start + size_of(value, layout));
  (void)write_over(value, std::span<std::uint8_t>(out.data() + start, out.size() - start), layout);
}

// Appends each record; every one but the first starts at a multiple of `align` bytes counted
// from where the list starts in `out`, the gap zero-filled. Nothing follows the last one.
template <class T, class Out, class... Fs>
void write_aligned_list(std::span<const T> items, std::size_t align, Out& out, const Layout<T, Fs...>& layout) {
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) {
      const std::size_t used = out.size() - start;
      out.resize(out.size() + (align - used % align) % align, 0);
    }
    write(items[i], out, layout);
  }
}

}  // namespace vorn::codec::binary
