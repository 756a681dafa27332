/*
 * Carries out typed key-value operations on SQLite tables of two columns, k and v. Operations that
 * take keys first sort out those that SQLite's signed integers can't hold; then the connection
 * comes from the transaction, a statement is obtained from it, cells are bound, and the results
 * are read back as cells. Writes also check that SQLite still has a transaction open. Rows reach
 * the caller through a visitor with a context pointer, and text and blobs are passed as pointers
 * into SQLite's memory.
 */
#include "vorn/kv/table.h"

#include <bit>
#include <limits>
#include <string>

#include "conn.h"
#include "vorn/base/check.h"
#include "vorn/base/try.h"

namespace vorn::kv::detail {
namespace {

// SQLite integers are signed 64-bit, so keys run from 0 to 2^63-1; a larger one would turn
// negative and sort before the others.
constexpr std::uint64_t max_key = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

const char* column_type(Kind k) {
  switch (k) {
    case Kind::U64: return "INTEGER";
    case Kind::Text: return "TEXT";
    case Kind::Blob: return "BLOB";
  }
  return "BLOB";
}

// A U64 key becomes the rowid itself and other keys use WITHOUT ROWID, so either way the rows sit
// in one b-tree ordered by k. IF NOT EXISTS leaves an existing table as it is, even with other
// column types; read_cell catches that mismatch when a row is read.
std::string create_sql(const TableDef& d) {
  std::string s = "CREATE TABLE IF NOT EXISTS ";
  s += d.name;
  if (d.key == Kind::U64) {
    s += " (k INTEGER PRIMARY KEY, v ";
    s += column_type(d.value);
    s += " NOT NULL) STRICT";
  } else {
    s += " (k ";
    s += column_type(d.key);
    s += " PRIMARY KEY NOT NULL, v ";
    s += column_type(d.value);
    s += " NOT NULL) STRICT, WITHOUT ROWID";
  }
  return s;
}

// The upper bound is ?2 even when it stands alone, so callers bind by fixed position whichever
// bounds are present.
std::string where(bool from, bool to) {
  if (from && to) return " WHERE k >= ?1 AND k < ?2";
  if (from) return " WHERE k >= ?1";
  if (to) return " WHERE k < ?2";
  return "";
}

Conn& conn_of(Txn& t) {
  VORN_CHECK(t.conn() != nullptr, "kv: table operation on a transaction that has ended");
  return *t.conn();
}

// Binds a cell; U64 keys are range-checked by the callers before they get here.
int bind(sqlite3_stmt* s, int i, Kind k, const Cell& c) {
  switch (k) {
    // Values may use the whole unsigned range: 2^64-1 is stored as -1, and read_cell turns it
    // back.
    case Kind::U64: return sqlite3_bind_int64(s, i, std::bit_cast<std::int64_t>(c.u));
    case Kind::Text:
      // SQLITE_STATIC makes SQLite keep the pointer without copying, so the caller's bytes must
      // stay alive and unchanged while the statement runs. A null text pointer is replaced, as it
      // would bind NULL.
      return sqlite3_bind_text64(s, i, c.p != nullptr ? static_cast<const char*>(c.p) : "", c.n, SQLITE_STATIC, SQLITE_UTF8);
    case Kind::Blob:
      // A null pointer would bind NULL, not an empty blob.
      if (c.n == 0) return sqlite3_bind_zeroblob(s, i, 0);
      return sqlite3_bind_blob64(s, i, c.p, c.n, SQLITE_STATIC);
  }
  return SQLITE_MISUSE;
}

// Checks the stored type before fetching the value, since SQLite's column functions would convert
// it silently and hide a mismatch. A pointer put in `out` is valid only until the statement is
// stepped or reset.
bool read_cell(sqlite3_stmt* s, int col, Kind k, bool is_key, Cell& out) {
  int type = sqlite3_column_type(s, col);
  switch (k) {
    case Kind::U64: {
      if (type != SQLITE_INTEGER) return false;
      auto v = sqlite3_column_int64(s, col);
      // put refuses keys above max_key, so it can't have written a negative one.
      if (is_key && v < 0) return false;
      out = Cell{std::bit_cast<std::uint64_t>(v), nullptr, 0};
      return true;
    }
    case Kind::Text: {
      if (type != SQLITE_TEXT) return false;
      const unsigned char* p = sqlite3_column_text(s, col);
      // The length is asked for after the pointer: column_text may convert the encoding, and the
      // byte count has to match the converted text.
      out = Cell{0, p, static_cast<std::size_t>(sqlite3_column_bytes(s, col))};
      return true;
    }
    case Kind::Blob: {
      if (type != SQLITE_BLOB) return false;
      const void* p = sqlite3_column_blob(s, col);
      out = Cell{0, p, static_cast<std::size_t>(sqlite3_column_bytes(s, col))};
      return true;
    }
  }
  return false;
}

Error wrong_type(const TableDef& d, const char* column) { return Error::wrong_type(d.name, column); }

// U64 bounds beyond what SQLite stores: a lower bound above the largest key matches nothing, an
// upper bound above it bounds nothing.
struct Clamped {
  bool empty = false;
  bool from = false;
  bool to = false;
};
Clamped clamp(const TableDef& d, const Bounds& b) {
  Clamped c{false, b.from.has_value(), b.to.has_value()};
  if (d.key == Kind::U64) {
    if (c.from && b.from->u > max_key) c.empty = true;
    // k < 2^63 holds for every key that can be stored, so such a bound is dropped; bound as a
    // number it would turn negative and match nothing.
    if (c.to && b.to->u > max_key) c.to = false;
  }
  return c;
}

// SQLite rolls a transaction back by itself after some errors (a full disk, an I/O error, no
// memory); a later write on the connection would then run outside any transaction and commit on
// its own. Refused instead: the caller's transaction is gone.
std::expected<void, Error> still_in_transaction(Conn& c, const TableDef& d, const char* op) {
  if (sqlite3_get_autocommit(c.db) == 0) return {};
  return std::unexpected(Error::sqlite(SQLITE_ABORT, "the transaction was rolled back after an earlier error",
                                       std::string(op) + " " + d.name));
}

}  // namespace

std::expected<void, Error> create(WriteTxn& t, const TableDef& d) {
  auto& c = conn_of(t);
  VORN_TRY(still_in_transaction(c, d, "create"));
  VORN_TRY(auto s, c.table_stmt(d.name, static_cast<std::uint8_t>(Op::Create), [&] { return create_sql(d); }));
  ResetGuard g{s};
  int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(c.db, rc, std::string("create ") + d.name));
  return {};
}

std::expected<bool, Error> exists(Txn& t, const TableDef& d) {
  auto& c = conn_of(t);
  VORN_TRY(auto s, c.fixed(Fixed::TableExists));
  ResetGuard g{s};
  sqlite3_bind_text(s, 1, d.name, -1, SQLITE_STATIC);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(c.db, rc, std::string("look up table ") + d.name));
}

std::expected<bool, Error> get(Txn& t, const TableDef& d, const Cell& key, void* ctx, Visit got) {
  // Such a key can't have been stored, so the answer is known without a query.
  if (d.key == Kind::U64 && key.u > max_key) return false;
  auto& c = conn_of(t);
  VORN_TRY(auto s, c.table_stmt(d.name, static_cast<std::uint8_t>(Op::Get),
                        [&] { return std::string("SELECT v FROM ") + d.name + " WHERE k = ?1"; }));
  ResetGuard g{s};
  if (int rc = bind(s, 1, d.key, key); rc != SQLITE_OK) return std::unexpected(sqlite_error(c.db, rc, std::string("get from ") + d.name));
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(c.db, rc, std::string("get from ") + d.name));
  Cell v;
  if (!read_cell(s, 0, d.value, false, v)) return std::unexpected(wrong_type(d, "value"));
  // The value may point into the statement's memory, so `got` has to use or copy it during the
  // call. Its result is ignored here, unlike in scan.
  got(ctx, key, v);
  return true;
}

std::expected<void, Error> put(WriteTxn& t, const TableDef& d, const Cell& key, const Cell& value) {
  if (d.key == Kind::U64 && key.u > max_key) return std::unexpected(Error::key_out_of_range(d.name, key.u));
  auto& c = conn_of(t);
  VORN_TRY(still_in_transaction(c, d, "put into"));
  VORN_TRY(auto s, c.table_stmt(d.name, static_cast<std::uint8_t>(Op::Put),
                        [&] { return std::string("INSERT OR REPLACE INTO ") + d.name + " (k, v) VALUES (?1, ?2)"; }));
  ResetGuard g{s};
  int rc = bind(s, 1, d.key, key);
  if (rc == SQLITE_OK) rc = bind(s, 2, d.value, value);
  // Each step runs only if the last one succeeded. A failed bind leaves its code in rc, which
  // isn't SQLITE_DONE, so the one check below reports both kinds of failure.
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(c.db, rc, std::string("put into ") + d.name));
  return {};
}

std::expected<bool, Error> remove(WriteTxn& t, const TableDef& d, const Cell& key) {
  if (d.key == Kind::U64 && key.u > max_key) return false;
  auto& c = conn_of(t);
  VORN_TRY(still_in_transaction(c, d, "remove from"));
  VORN_TRY(auto s, c.table_stmt(d.name, static_cast<std::uint8_t>(Op::Remove),
                        [&] { return std::string("DELETE FROM ") + d.name + " WHERE k = ?1"; }));
  ResetGuard g{s};
  int rc = bind(s, 1, d.key, key);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(c.db, rc, std::string("remove from ") + d.name));
  return sqlite3_changes64(c.db) > 0;
}

std::expected<std::uint64_t, Error> remove_range(WriteTxn& t, const TableDef& d, const Bounds& b) {
  auto cl = clamp(d, b);
  if (cl.empty) return 0;
  auto& c = conn_of(t);
  VORN_TRY(still_in_transaction(c, d, "remove range from"));
  // Each mix of bounds has its own SQL text and so needs its own number: +1 for a lower bound, +2
  // for an upper, +3 for both. The three values after Op::RemoveRange must not serve another
  // operation.
  auto op = static_cast<std::uint8_t>(static_cast<int>(Op::RemoveRange) + (cl.from ? 1 : 0) + (cl.to ? 2 : 0));
  VORN_TRY(auto s, c.table_stmt(d.name, op, [&] { return std::string("DELETE FROM ") + d.name + where(cl.from, cl.to); }));
  ResetGuard g{s};
  int rc = SQLITE_OK;
  if (cl.from) rc = bind(s, 1, d.key, *b.from);
  if (rc == SQLITE_OK && cl.to) rc = bind(s, 2, d.key, *b.to);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(c.db, rc, std::string("remove range from ") + d.name));
  return static_cast<std::uint64_t>(sqlite3_changes64(c.db));
}

std::expected<std::uint64_t, Error> count(Txn& t, const TableDef& d) {
  auto& c = conn_of(t);
  VORN_TRY(auto s, c.table_stmt(d.name, static_cast<std::uint8_t>(Op::Count),
                        [&] { return std::string("SELECT count(*) FROM ") + d.name; }));
  ResetGuard g{s};
  int rc = sqlite3_step(s);
  // count(*) gives one row even for an empty table, so getting no row is a failure.
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(c.db, rc, std::string("count ") + d.name));
  return static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
}

std::expected<void, Error> scan(Txn& t, const TableDef& d, const Bounds& b, void* ctx, Visit visit) {
  auto cl = clamp(d, b);
  if (cl.empty) return {};
  auto& c = conn_of(t);
  bool desc = b.order == Order::Descending;
  // Descending order adds 4, so a descending scan with both bounds is Op::Scan + 7; the eight
  // values from Op::Scan on belong to scans.
  auto op = static_cast<std::uint8_t>(static_cast<int>(Op::Scan) + (cl.from ? 1 : 0) + (cl.to ? 2 : 0) + (desc ? 4 : 0));
  VORN_TRY(auto s, c.table_stmt(d.name, op, [&] {
    return std::string("SELECT k, v FROM ") + d.name + where(cl.from, cl.to) + (desc ? " ORDER BY k DESC" : " ORDER BY k");
  }));
  ResetGuard g{s};
  int rc = SQLITE_OK;
  if (cl.from) rc = bind(s, 1, d.key, *b.from);
  if (rc == SQLITE_OK && cl.to) rc = bind(s, 2, d.key, *b.to);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(c.db, rc, std::string("scan ") + d.name));
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    Cell k, v;
    if (!read_cell(s, 0, d.key, true, k)) return std::unexpected(wrong_type(d, "key"));
    if (!read_cell(s, 1, d.value, false, v)) return std::unexpected(wrong_type(d, "value"));
    // A visitor that returns false ends the scan early, and that counts as success. If a later row
    // fails instead, the earlier ones have already been visited.
    if (!visit(ctx, k, v)) return {};
  }
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(c.db, rc, std::string("scan ") + d.name));
  return {};
}

}  // namespace vorn::kv::detail
