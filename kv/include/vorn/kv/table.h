// Typed tables: one SQLite table per `Table<K, V>`, with a key column and a value column whose
// types the key and value kinds fix.
//
// Kinds, and how each is stored:
// - `U64`: an unsigned 64-bit number. As a key: SQLite's INTEGER rowid key, so keys scan in
//   numeric order; keys above 2^63 - 1 are refused with `Error::KeyOutOfRange` (SQLite integers
//   are signed). As a value: an INTEGER holding the same 64 bits (any u64 round-trips).
// - `Text`: a string, stored as TEXT, ordered bytewise (BINARY collation). This layer does not
//   check UTF-8; callers that need it check what they read.
// - `Blob`: a byte string, stored as BLOB, ordered bytewise (memcmp, shorter first on a common
//   prefix). Big-endian numbers inside a blob key therefore sort numerically.
// Each table is a STRICT table (`k` the key, `v` the value, NOT NULL), WITHOUT ROWID unless its
// key is `U64`. A cell of the wrong type (a file damaged or edited by hand) reads as
// `Error::WrongType`, never as a wrong value.
//
// A `Table` is a constant description (a name and two kinds); it holds no connection and no state,
// so one `inline constexpr` object per table is the way to name it. Names are checked at compile
// time to be identifiers ([a-z_][a-z0-9_]*, not starting with "sqlite" or "kv_"), which keeps all
// SQL constant.
//
// Operations run inside a transaction (`Txn&` for reads, `WriteTxn&` for writes) and fail with the
// `Error` SQLite gave; a failed write leaves the transaction open, and it is the caller's choice to
// roll it back (dropping the `WriteTxn` does). After some errors (an I/O error, a full disk) SQLite
// has already rolled the whole transaction back by itself; every later write in it is then refused
// (SQLITE_ABORT, "the transaction was rolled back after an earlier error") rather than committed
// on its own, and `commit` fails. A table that does not exist fails every operation
// but `exists` and `create` with an `Error::Sqlite` (code 1, "no such table: <name>").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn/base/try.h"
#include "vorn/kv/db.h"
#include "vorn/kv/error.h"

namespace vorn::kv {

struct U64 {
  using Value = std::uint64_t;
  using Ref = std::uint64_t;
};
struct Text {
  using Value = std::string;
  using Ref = std::string_view;
};
struct Blob {
  using Value = std::vector<std::uint8_t>;
  using Ref = std::span<const std::uint8_t>;
};

enum class Order : std::uint8_t { Ascending, Descending };

// Keys k with `from` <= k < `to`; an absent bound is open. `prefix` (for Text and Blob) gives every
// key that begins with the given bytes.
template <class K>
struct Range {
  std::optional<typename K::Value> from;
  std::optional<typename K::Value> to;

  static Range all() { return {}; }
  static Range starting_at(typename K::Ref k) { return Range{typename K::Value(k.begin(), k.end()), {}}; }
  static Range prefix(typename K::Ref p)
    requires(!std::is_same_v<K, U64>);
};
template <>
inline Range<U64> Range<U64>::starting_at(std::uint64_t k) {
  return Range{k, {}};
}

namespace detail {

enum class Kind : std::uint8_t { U64, Text, Blob };

template <class K>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<K, U64>) return Kind::U64;
  else if constexpr (std::is_same_v<K, Text>) return Kind::Text;
  else return Kind::Blob;
}

// A borrowed cell: `u` for U64, `p`/`n` for Text and Blob. Valid until the next step of the
// statement that produced it.
struct Cell {
  std::uint64_t u = 0;
  const void* p = nullptr;
  std::size_t n = 0;
};

template <class K>
Cell cell_of(typename K::Ref r) {
  if constexpr (std::is_same_v<K, U64>) return Cell{r, nullptr, 0};
  else return Cell{0, r.data(), r.size()};
}

template <class K>
typename K::Ref ref_of(const Cell& c) {
  if constexpr (std::is_same_v<K, U64>) return c.u;
  else if constexpr (std::is_same_v<K, Text>) return std::string_view(static_cast<const char*>(c.p), c.n);
  else return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(c.p), c.n);
}

template <class K>
typename K::Value value_of(const Cell& c) {
  if constexpr (std::is_same_v<K, U64>) return c.u;
  else {
    auto r = ref_of<K>(c);
    return typename K::Value(r.begin(), r.end());
  }
}

consteval bool valid_table_name(const char* s) {
  std::string_view n(s);
  if (n.empty() || n.size() > 64) return false;
  if (n.starts_with("sqlite") || n.starts_with("kv_")) return false;
  if (!(n[0] == '_' || (n[0] >= 'a' && n[0] <= 'z'))) return false;
  for (char c : n)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

struct TableDef {
  const char* name;
  Kind key;
  Kind value;
};

struct Bounds {
  std::optional<Cell> from;
  std::optional<Cell> to;
  Order order = Order::Ascending;
};

// A row visitor: returns false to stop.
using Visit = bool (*)(void* ctx, const Cell& key, const Cell& value);

std::expected<void, Error> create(WriteTxn& t, const TableDef& d);
std::expected<bool, Error> exists(Txn& t, const TableDef& d);
// Calls `got` with the value when the key is there; returns whether it was.
std::expected<bool, Error> get(Txn& t, const TableDef& d, const Cell& key, void* ctx, Visit got);
std::expected<void, Error> put(WriteTxn& t, const TableDef& d, const Cell& key, const Cell& value);
std::expected<bool, Error> remove(WriteTxn& t, const TableDef& d, const Cell& key);
std::expected<std::uint64_t, Error> remove_range(WriteTxn& t, const TableDef& d, const Bounds& b);
std::expected<std::uint64_t, Error> count(Txn& t, const TableDef& d);
std::expected<void, Error> scan(Txn& t, const TableDef& d, const Bounds& b, void* ctx, Visit visit);

}  // namespace detail

template <class K, class V>
class Table {
 public:
  using Key = K;
  using Val = V;

  consteval explicit Table(const char* name)
      : def_{name, detail::kind_of<K>(), detail::kind_of<V>()} {
    if (!detail::valid_table_name(name)) throw "kv table names are identifiers: [a-z_][a-z0-9_]*";
  }

  std::string_view name() const { return def_.name; }

  // CREATE TABLE IF NOT EXISTS.
  [[nodiscard]] std::expected<void, Error> create(WriteTxn& t) const { return detail::create(t, def_); }
  [[nodiscard]] std::expected<bool, Error> exists(Txn& t) const { return detail::exists(t, def_); }

  [[nodiscard]] std::expected<std::optional<typename V::Value>, Error> get(Txn& t, typename K::Ref key) const {
    std::optional<typename V::Value> out;
    VORN_TRY(detail::get(t, def_, detail::cell_of<K>(key), &out, [](void* ctx, const detail::Cell&, const detail::Cell& v) {
      *static_cast<std::optional<typename V::Value>*>(ctx) = detail::value_of<V>(v);
      return true;
    }));
    return out;
  }

  // Calls `f(V::Ref value)` with the value under `key` without copying it out (a value can be a
  // hundred MB); the ref is valid only during the call. Whether the key was there. `f` must not
  // use the same transaction.
  template <class F>
  [[nodiscard]] std::expected<bool, Error> peek(Txn& t, typename K::Ref key, F&& f) const {
    using Fn = std::remove_reference_t<F>;
    return detail::get(t, def_, detail::cell_of<K>(key), const_cast<void*>(static_cast<const void*>(&f)),
                       [](void* ctx, const detail::Cell&, const detail::Cell& v) {
                         (*static_cast<Fn*>(ctx))(detail::ref_of<V>(v));
                         return true;
                       });
  }

  // Inserts, or replaces the row under the same key.
  [[nodiscard]] std::expected<void, Error> put(WriteTxn& t, typename K::Ref key, typename V::Ref value) const {
    return detail::put(t, def_, detail::cell_of<K>(key), detail::cell_of<V>(value));
  }
  // Whether a row was there.
  [[nodiscard]] std::expected<bool, Error> remove(WriteTxn& t, typename K::Ref key) const {
    return detail::remove(t, def_, detail::cell_of<K>(key));
  }
  // The number of rows removed.
  [[nodiscard]] std::expected<std::uint64_t, Error> remove_range(WriteTxn& t, const Range<K>& r) const {
    return detail::remove_range(t, def_, bounds(r, Order::Ascending));
  }
  [[nodiscard]] std::expected<std::uint64_t, Error> clear(WriteTxn& t) const { return remove_range(t, Range<K>::all()); }
  [[nodiscard]] std::expected<std::uint64_t, Error> count(Txn& t) const { return detail::count(t, def_); }

  // Visits the rows of `r` in key order; `f(K::Ref key, V::Ref value)` returns true to go on,
  // false to stop. The refs are valid only during the call. `f` must not use the same transaction.
  template <class F>
  [[nodiscard]] std::expected<void, Error> scan(Txn& t, const Range<K>& r, F&& f, Order order = Order::Ascending) const {
    using Fn = std::remove_reference_t<F>;
    return detail::scan(t, def_, bounds(r, order), const_cast<void*>(static_cast<const void*>(&f)),
                        [](void* ctx, const detail::Cell& k, const detail::Cell& v) -> bool {
                          return (*static_cast<Fn*>(ctx))(detail::ref_of<K>(k), detail::ref_of<V>(v));
                        });
  }

  // The smallest or largest key, if any.
  [[nodiscard]] std::expected<std::optional<typename K::Value>, Error> first_key(Txn& t) const { return edge(t, Order::Ascending); }
  [[nodiscard]] std::expected<std::optional<typename K::Value>, Error> last_key(Txn& t) const { return edge(t, Order::Descending); }

 private:
  static detail::Bounds bounds(const Range<K>& r, Order order) {
    detail::Bounds b;
    b.order = order;
    if (r.from) b.from = detail::cell_of<K>(typename K::Ref(*r.from));
    if (r.to) b.to = detail::cell_of<K>(typename K::Ref(*r.to));
    return b;
  }
  std::expected<std::optional<typename K::Value>, Error> edge(Txn& t, Order order) const {
    std::optional<typename K::Value> out;
    VORN_TRY(scan(t, Range<K>::all(), [&](typename K::Ref k, typename V::Ref) {
      out = typename K::Value(detail::value_of<K>(detail::cell_of<K>(k)));
      return false;
    }, order));
    return out;
  }
  detail::TableDef def_;
};

template <class K>
inline Range<K> Range<K>::prefix(typename K::Ref p)
  requires(!std::is_same_v<K, U64>)
{
  Range r;
  r.from = typename K::Value(p.begin(), p.end());
  // The first key after every key with this prefix: the prefix with its last byte below 0xff
  // raised by one and the 0xff bytes after it cut off; none when the prefix is all 0xff.
  typename K::Value end(p.begin(), p.end());
  while (!end.empty() && static_cast<std::uint8_t>(end.back()) == 0xff) end.pop_back();
  if (!end.empty()) {
    end.back() = static_cast<typename K::Value::value_type>(static_cast<std::uint8_t>(end.back()) + 1);
    r.to = std::move(end);
  }
  return r;
}

}  // namespace vorn::kv
