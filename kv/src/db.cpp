#include "vorn/kv/db.h"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "conn.h"
#include "vorn/base/check.h"
#include "vorn/base/try.h"
#include "vorn/kv/file.h"

namespace vorn::kv {
namespace detail {
namespace {

constexpr std::array<const char*, static_cast<std::size_t>(Fixed::Count_)> fixed_sql = {
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA synchronous=FULL",
    // Touching the schema's first page starts the read snapshot now, not at the first table read.
    "SELECT 1 FROM sqlite_schema LIMIT 1",
    "SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?1",
    "CREATE TABLE IF NOT EXISTS kv_sync (k INTEGER PRIMARY KEY, n INTEGER NOT NULL) STRICT",
    "INSERT INTO kv_sync(k, n) VALUES (0, 1) ON CONFLICT(k) DO UPDATE SET n = n + 1",
    "PRAGMA integrity_check(100)",
    "REINDEX",
};

// Runs one constant statement outside the cache (connection set-up), returning its first text
// column when it gives a row.
std::expected<std::string, Error> exec_once(sqlite3* db, const char* sql, const char* during) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc, during));
  std::string first;
  bool have = false;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (!have && sqlite3_column_count(s) > 0) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      if (t != nullptr) first.assign(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
      have = true;
    }
  }
  std::optional<Error> err;
  if (rc != SQLITE_DONE) err = sqlite_error(db, rc, during);
  sqlite3_finalize(s);
  if (err) return std::unexpected(std::move(*err));
  return first;
}

}  // namespace

Error sqlite_error(sqlite3* db, int rc, std::string during) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // After some failures (an I/O error met in a step) errmsg still holds an older text; the code
  // that came back is the truth.
  if (db != nullptr && sqlite3_extended_errcode(db) != rc) message = sqlite3_errstr(rc);
  return Error::sqlite(rc, std::move(message), std::move(during));
}

Conn::~Conn() {
  for (auto* s : fixed_) sqlite3_finalize(s);
  for (auto& [k, s] : stmts_) sqlite3_finalize(s);
  // close_v2 never fails for want of finalized statements; every one is finalized above.
  if (db != nullptr) sqlite3_close_v2(db);
}

std::expected<sqlite3_stmt*, Error> Conn::fixed(Fixed f) {
  auto& slot = fixed_[static_cast<int>(f)];
  if (slot == nullptr) {
    int rc = sqlite3_prepare_v3(db, fixed_sql[static_cast<std::size_t>(f)], -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
    if (rc != SQLITE_OK) {
      slot = nullptr;
      return std::unexpected(sqlite_error(db, rc, "prepare"));
    }
  }
  return slot;
}

std::expected<sqlite3_stmt*, Error> Conn::prepare_table_stmt(const char* name, std::uint8_t op, const std::string& sql) {
  Key k{name, op};
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc, std::string("table ") + name));
  stmts_.emplace(k, s);
  return s;
}

std::expected<void, Error> Conn::run(Fixed f, const char* during) {
  VORN_TRY(auto s, fixed(f));
  ResetGuard g{s};
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc, during));
  return {};
}

void DbState::lock_writer() {
  std::unique_lock l(writer_mutex);
  writer_free.wait(l, [&] { return !writing; });
  writing = true;
}

void DbState::unlock_writer() {
  {
    std::lock_guard l(writer_mutex);
    writing = false;
  }
  writer_free.notify_one();
}

std::expected<std::unique_ptr<Conn>, Error> open_conn(const DbState& st, bool writer) {
  auto c = std::make_unique<Conn>();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (writer && st.options.create) flags |= SQLITE_OPEN_CREATE;
  std::string during = "opening " + st.path.string();
  int rc = sqlite3_open_v2(st.path.c_str(), &c->db, flags, st.options.vfs.empty() ? nullptr : st.options.vfs.c_str());
  if (rc != SQLITE_OK) {
    auto err = sqlite_error(c->db, rc, during);
    return std::unexpected(std::move(err));  // ~Conn closes the half-open handle
  }
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, st.options.busy_timeout_ms);
  // Damaged pages are reported as SQLITE_CORRUPT instead of being trusted.
  VORN_TRY(exec_once(c->db, "PRAGMA cell_size_check=ON", during.c_str()));
  if (writer) {
    // Reads the header: a file that is not a database fails here (SQLITE_NOTADB), and a WAL left
    // by a crash is recovered.
    auto mode = exec_once(c->db, "PRAGMA journal_mode=WAL", during.c_str());
    if (!mode) return std::unexpected(mode.error());
    if (*mode != "wal") return std::unexpected(Error::sqlite(SQLITE_ERROR, "journal mode is " + *mode + ", not wal", during));
    // Checkpoint every `checkpoint_pages` (8192 by default, 32 MiB of WAL) rather than SQLite's
    // 1000: each checkpoint syncs the WAL and the main file even under NORMAL, and at 1000 pages
    // those syncs, not the commits, set the pace of relaxed writing. The cost: a longer WAL to
    // recover after a crash.
    if (int ck = sqlite3_wal_autocheckpoint(c->db, st.options.checkpoint_pages); ck != SQLITE_OK)
      return std::unexpected(sqlite_error(c->db, ck, during));
    // 16 MiB of page cache for the writer, whose inserts land on pages all over the tables.
    VORN_TRY(exec_once(c->db, "PRAGMA cache_size=-16384", during.c_str()));
    // After a checkpoint resets the WAL, cut it back to 64 MiB: one big commit (a snapshot of a
    // large tree) would otherwise leave a WAL of its size on disk until the file is closed.
    VORN_TRY(exec_once(c->db, "PRAGMA journal_size_limit=67108864", during.c_str()));
    // Parse the schema now, so a damaged schema fails the open rather than a later table call.
    VORN_TRY(exec_once(c->db, "SELECT count(*) FROM sqlite_schema", during.c_str()));
  } else {
    VORN_TRY(exec_once(c->db, "PRAGMA query_only=ON", during.c_str()));
  }
  return c;
}

}  // namespace detail

using detail::Conn;
using detail::DbState;
using detail::Fixed;

// ---- transactions

Txn::Txn(Txn&& o) noexcept : db_(std::exchange(o.db_, nullptr)), conn_(std::exchange(o.conn_, nullptr)) {}

Txn::~Txn() = default;

ReadTxn::~ReadTxn() { end(); }

void ReadTxn::end() {
  if (conn_ == nullptr) return;
  // A read transaction ends without error unless the connection is broken; either way the
  // connection goes back: SQLite ends the read itself when COMMIT fails.
  (void)conn_->run(Fixed::Commit, "end read");
  if (sqlite3_get_autocommit(conn_->db) == 0) (void)conn_->run(Fixed::Rollback, "end read");
  {
    std::lock_guard l(db_->readers_lock);
    db_->idle.push_back(conn_);
  }
  conn_ = nullptr;
  db_->open_txns.fetch_sub(1, std::memory_order_acq_rel);
}

WriteTxn::WriteTxn(DbState* db, Conn* conn, Durability d, std::int64_t changes_at_begin)
    : Txn(db, conn), durability_(d), changes_at_begin_(changes_at_begin) {}

WriteTxn::WriteTxn(WriteTxn&& o) noexcept
    : Txn(std::move(o)), durability_(o.durability_), changes_at_begin_(o.changes_at_begin_) {}

WriteTxn::~WriteTxn() { rollback(); }

void WriteTxn::rollback() {
  if (conn_ == nullptr) return;
  if (sqlite3_get_autocommit(conn_->db) == 0) (void)conn_->run(Fixed::Rollback, "rollback");
  conn_ = nullptr;
  db_->unlock_writer();
  db_->open_txns.fetch_sub(1, std::memory_order_acq_rel);
}

std::expected<void, Error> WriteTxn::commit() {
  VORN_CHECK(conn_ != nullptr, "kv: commit of a write transaction that has ended");
  std::expected<void, Error> result;
  if (durability_ == Durability::Durable && sqlite3_total_changes64(conn_->db) == changes_at_begin_) {
    // Nothing written: SQLite would commit without a frame and sync nothing. One counter row gives
    // the commit a frame, whose sync covers every earlier relaxed frame of the WAL.
    result = conn_->run(Fixed::CreateSyncTable, "sync");
    if (result) result = conn_->run(Fixed::BumpSync, "sync");
  }
  if (result) result = conn_->run(Fixed::Commit, "commit");
  // A failed COMMIT may leave the transaction open (SQLITE_BUSY) or have rolled it back already;
  // the contract is that nothing of it remains.
  Conn* c = conn_;
  conn_ = nullptr;
  if (sqlite3_get_autocommit(c->db) == 0) (void)c->run(Fixed::Rollback, "rollback");
  db_->unlock_writer();
  db_->open_txns.fetch_sub(1, std::memory_order_acq_rel);
  return result;
}

// ---- Db

Db::Db(std::unique_ptr<DbState> state) : state_(std::move(state)) {}
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    Db dying(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

Db::~Db() {
  if (!state_) return;
  VORN_CHECK(state_->open_txns.load(std::memory_order_acquire) == 0, "kv db destroyed with open transactions");
  // Readers first: the last connection to close checkpoints the WAL and removes it, and that
  // should be the writer.
  state_->idle.clear();
  state_->readers.clear();
  state_->writer.reset();
}

std::expected<Db, Error> Db::open(const std::filesystem::path& path, const Options& options) {
  auto st = std::make_unique<DbState>();
  st->path = path;
  st->options = options;
  struct stat sb{};
  st->unclean_at_open = ::stat(wal_path(path).c_str(), &sb) == 0 && sb.st_size > 0;
  VORN_TRY(auto w, detail::open_conn(*st, true));
  st->writer = std::move(w);
  return Db(std::move(st));
}

const std::filesystem::path& Db::path() const { return state_->path; }

bool Db::unclean_at_open() const { return state_->unclean_at_open; }

std::expected<ReadTxn, Error> Db::read() const {
  DbState* st = state_.get();
  Conn* c = nullptr;
  {
    std::lock_guard l(st->readers_lock);
    if (!st->idle.empty()) {
      c = st->idle.back();
      st->idle.pop_back();
    }
  }
  if (c == nullptr) {
    VORN_TRY(auto fresh, detail::open_conn(*st, false));
    c = fresh.get();
    std::lock_guard l(st->readers_lock);
    st->readers.push_back(std::move(fresh));
  }
  auto give_back = [&] {
    std::lock_guard l(st->readers_lock);
    st->idle.push_back(c);
  };
  if (auto r = c->run(Fixed::Begin, "begin read"); !r) {
    give_back();
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = c->run(Fixed::StartRead, "begin read"); !r) {
    if (sqlite3_get_autocommit(c->db) == 0) (void)c->run(Fixed::Rollback, "rollback");
    give_back();
    return std::unexpected(std::move(r.error()));
  }
  st->open_txns.fetch_add(1, std::memory_order_acq_rel);
  return ReadTxn(st, c);
}

std::expected<WriteTxn, Error> Db::write(Durability durability) {
  DbState* st = state_.get();
  st->lock_writer();
  Conn* c = st->writer.get();
  int want = durability == Durability::Durable ? 2 : 1;
  if (c->sync_level != want) {
    if (auto r = c->run(want == 2 ? Fixed::SyncFull : Fixed::SyncNormal, "set synchronous"); !r) {
      st->unlock_writer();
      return std::unexpected(std::move(r.error()));
    }
    c->sync_level = want;
  }
  if (auto r = c->run(Fixed::BeginImmediate, "begin write"); !r) {
    if (sqlite3_get_autocommit(c->db) == 0) (void)c->run(Fixed::Rollback, "rollback");
    st->unlock_writer();
    return std::unexpected(std::move(r.error()));
  }
  st->open_txns.fetch_add(1, std::memory_order_acq_rel);
  return WriteTxn(st, c, durability, sqlite3_total_changes64(c->db));
}

std::expected<void, Error> Db::sync() {
  VORN_TRY(auto t, write(Durability::Durable));
  return t.commit();
}

std::expected<Integrity, Error> Db::check_integrity() {
  DbState* st = state_.get();
  st->lock_writer();
  struct Unlock {
    DbState* st;
    ~Unlock() { st->unlock_writer(); }
  } unlock{st};
  Conn* c = st->writer.get();
  auto check = [&]() -> std::expected<std::vector<std::string>, Error> {
    VORN_TRY(auto s, c->fixed(Fixed::IntegrityCheck));
    detail::ResetGuard g{s};
    std::vector<std::string> lines;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      lines.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
    }
    if (rc != SQLITE_DONE) return std::unexpected(detail::sqlite_error(c->db, rc, "integrity check"));
    if (lines.size() == 1 && lines[0] == "ok") lines.clear();
    return lines;
  };
  VORN_TRY(auto first, check());
  if (first.empty()) return Integrity::Intact;
  if (auto r = c->run(Fixed::Reindex, "reindex"); !r) return std::unexpected(Error::damaged(std::move(first)));
  VORN_TRY(auto second, check());
  if (second.empty()) return Integrity::Repaired;
  return std::unexpected(Error::damaged(std::move(second)));
}

}  // namespace vorn::kv
