// The state behind a `Db`: its connections, their statement caches and the writer gate.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorn/kv/db.h"
#include "vorn/kv/error.h"

namespace vorn::kv::detail {

// Statements every connection may need, by position in `fixed_sql`.
enum class Fixed : std::uint8_t {
  Begin,
  BeginImmediate,
  Commit,
  Rollback,
  SyncNormal,
  SyncFull,
  StartRead,
  TableExists,
  CreateSyncTable,
  BumpSync,
  IntegrityCheck,
  Reindex,
  Count_,
};

// What a table statement does; with the table's name pointer, the key of the statement cache.
enum class Op : std::uint8_t {
  Create,
  Get,
  Put,
  Remove,
  Count,
  // Scans: base + (has from) + 2 * (has to) + 4 * (descending).
  Scan = 16,
  // Range removals: base + (has from) + 2 * (has to).
  RemoveRange = 32,
};

Error sqlite_error(sqlite3* db, int rc, std::string during);

// One SQLite connection and the statements prepared on it. Used by one thread at a time: the
// writer under the writer gate, a reader by the transaction that took it from the pool.
struct Conn {
  sqlite3* db = nullptr;
  // The synchronous level last set on this connection (SQLite's numbers: 1 NORMAL, 2 FULL).
  int sync_level = -1;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  std::expected<sqlite3_stmt*, Error> fixed(Fixed f);
  // The cached statement for (name, op), prepared on first use from the text `make_sql()`
  // gives; the text is built only then, so a cached statement costs no allocation.
  template <class MakeSql>
  std::expected<sqlite3_stmt*, Error> table_stmt(const char* name, std::uint8_t op, MakeSql&& make_sql) {
    if (auto it = stmts_.find(Key{name, op}); it != stmts_.end()) return it->second;
    return prepare_table_stmt(name, op, make_sql());
  }
  // Steps a statement that returns no row (or whose rows are ignored) to the end, then resets it.
  std::expected<void, Error> run(Fixed f, const char* during);

 private:
  std::expected<sqlite3_stmt*, Error> prepare_table_stmt(const char* name, std::uint8_t op, const std::string& sql);

  sqlite3_stmt* fixed_[static_cast<int>(Fixed::Count_)] = {};
  struct Key {
    const char* name;
    std::uint8_t op;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<const void*>()(k.name) * 31u + k.op;
    }
  };
  std::unordered_map<Key, sqlite3_stmt*, KeyHash> stmts_;
};

// Resets a statement (and clears its bindings) when the operation that stepped it ends, so no
// statement keeps a read open behind a transaction's back.
struct ResetGuard {
  sqlite3_stmt* s;
  ~ResetGuard() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

struct DbState {
  std::filesystem::path path;
  Options options;
  bool unclean_at_open = false;

  // The writer gate ("writer_lock_" in the header): held from `write` to the end of the write
  // transaction. A flag under a mutex rather than the mutex itself, so a transaction may end on
  // another thread than the one that began it.
  std::mutex writer_mutex;
  std::condition_variable writer_free;
  bool writing = false;
  std::unique_ptr<Conn> writer;

  // "readers_lock_": guards `readers` and `idle`.
  std::mutex readers_lock;
  std::vector<std::unique_ptr<Conn>> readers;
  std::vector<Conn*> idle;

  std::atomic<int> open_txns{0};

  void lock_writer();
  void unlock_writer();
};

std::expected<std::unique_ptr<Conn>, Error> open_conn(const DbState& st, bool writer);

}  // namespace vorn::kv::detail
