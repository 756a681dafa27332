// One database file: a SQLite 3 database in WAL mode, one writer beside any number of readers,
// and a durability choice per write transaction.
//
// Ownership. `Db` owns every SQLite connection to its file: one writer connection and a pool of
// reader connections, all opened by this object and closed by its destructor (readers first; the
// writer, closing last, checkpoints the WAL and removes it, so a file closed cleanly has no
// non-empty "-wal" beside it). A `Db` is moved freely; its transactions point at the state behind
// it, not at the `Db` object. Every transaction must have ended before the `Db` is destroyed
// (checked: destroying a `Db` with a transaction open stops the process with "kv db destroyed
// with open transactions").
//
// Durability. A write transaction is begun with a `Durability`:
// - `Relaxed`: committed under `synchronous=NORMAL`. The commit is atomic across a crash or a
//   power cut (all of it or none of it, and never a later commit without the earlier ones), and it
//   survives a crash of this process at once, but a power cut may lose it until a later durable
//   commit or a checkpoint.
// - `Durable`: committed under `synchronous=FULL`: on disk when `commit` returns, and with it
//   every earlier commit of this file.
// SQLite writes nothing for a transaction that changed nothing, so a durable commit that changed
// no row (and `sync`, which is exactly that) bumps a one-row counter table `kv_sync` to give the
// commit a frame to write and sync. The synchronous level is a connection setting SQLite refuses
// to change inside a transaction; that is why the choice is made when the transaction begins.
//
// Threads and locks. A `Db` may be used from several threads at once.
// - `writer_lock_` (a gate: a flag under a mutex, so it may be released on another thread than
//   the one that took it) guards the writer connection. `write` takes it and the returned
//   `WriteTxn` holds it until it commits or is dropped: `write` BLOCKS while another write
//   transaction of this `Db` is open, and then up to `busy_timeout_ms` on a writer of another
//   process. `sync` and `check_integrity` take it too. A caller holding a `WriteTxn` must not call
//   `write`, `sync` or `check_integrity` on the same `Db` before it ends: it would wait for itself.
// - `readers_lock_` (a mutex) guards the pool of idle reader connections; it is held only to take
//   a connection out or put one back. `read` never waits for the writer: it takes an idle reader
//   or opens a new one (a file open). A read transaction sees the state of the last commit before
//   it began, whatever commits come after, until it ends.
// - A transaction object is used by one thread at a time; it may move between threads.
// - Calls that may block on the disk: `open`, `write` (BEGIN IMMEDIATE), every table operation
//   (page reads), `commit` (a durable commit waits for fsync; any commit may run SQLite's
//   automatic checkpoint, every `checkpoint_pages` of WAL, which writes and syncs the main file),
//   `sync`,
//   `check_integrity` (reads the whole file). On the asynchronous runtime they belong on the
//   blocking pool.
// - A long-lived read transaction keeps the WAL from being reset, so the "-wal" file grows while
//   it lives: end read transactions promptly. After a reset the WAL is cut back to 64 MiB.
//
// SQL. Every statement is constant text (table names come from `Table`, whose names are checked
// identifiers fixed at compile time; values are always bound parameters), prepared once per
// connection and kept for the connection's life.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "vorn/kv/error.h"

namespace vorn::kv {

enum class Durability : std::uint8_t { Relaxed, Durable };

enum class Integrity : std::uint8_t {
  Intact,    // the integrity check found nothing
  Repaired,  // it found damage that rebuilding the indexes mended
};

struct Options {
  // Create the file when it is missing; when false a missing file fails `open`.
  bool create = true;
  // Name of a registered SQLite VFS to use, empty for the default ("unix"). Tests put their
  // fault-injecting VFS here.
  std::string vfs;
  // How long one SQLite call waits for a lock held by another process before failing with
  // SQLITE_BUSY. Within one `Db` locks never contend in SQLite (one writer, WAL readers).
  int busy_timeout_ms = 10000;
  // WAL pages after which a commit checkpoints them into the main file (SQLite's own default is
  // 1000). Each checkpoint syncs the WAL and the main file, even after relaxed commits, so a small
  // number paces relaxed writing by those syncs; a large one makes a longer WAL to recover after
  // a crash. Tests make it small to have checkpoints happen.
  int checkpoint_pages = 8192;
};

namespace detail {
struct DbState;
struct Conn;
}  // namespace detail

// A transaction: the connection it runs on. Table operations take a `Txn&`, so reads work alike
// in a read and in a write transaction (which sees its own writes).
class Txn {
 public:
  Txn(Txn&&) noexcept;
  Txn& operator=(Txn&&) = delete;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  // The connection, for the table operations; null after the transaction ended or was moved from.
  detail::Conn* conn() const { return conn_; }

 protected:
  Txn(detail::DbState* db, detail::Conn* conn) : db_(db), conn_(conn) {}
  ~Txn();
  detail::DbState* db_;
  detail::Conn* conn_;
};

// A snapshot of the database as of its beginning. Ends (and gives its connection back) when it is
// destroyed or `end` is called.
class ReadTxn : public Txn {
 public:
  ReadTxn(ReadTxn&&) noexcept = default;
  ~ReadTxn();
  void end();

 private:
  friend class Db;
  using Txn::Txn;
};

// The one write transaction of its `Db`, holding `writer_lock_`. Dropped without `commit`, it
// rolls back. After a failed `commit` nothing of the transaction remains and it is ended.
class WriteTxn : public Txn {
 public:
  WriteTxn(WriteTxn&&) noexcept;
  ~WriteTxn();

  Durability durability() const { return durability_; }
  // Commits with the durability the transaction was begun with. May block (see above).
  [[nodiscard]] std::expected<void, Error> commit();
  // Abandons every change; the transaction ends.
  void rollback();

 private:
  friend class Db;
  WriteTxn(detail::DbState* db, detail::Conn* conn, Durability d, std::int64_t changes_at_begin);
  Durability durability_;
  std::int64_t changes_at_begin_;
};

class Db {
 public:
  // Opens (and with `create`, creates) the database at `path` in WAL mode. Reads the file's
  // header, so a file that is not a SQLite database (garbage, a truncated header) fails here with
  // SQLITE_NOTADB; a damaged file whose header reads fails later, on the first page it touches,
  // with SQLITE_CORRUPT. Never deletes, truncates or rewrites a file it cannot open.
  [[nodiscard]] static std::expected<Db, Error> open(const std::filesystem::path& path,
                                                     const Options& options = {});

  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  ~Db();

  const std::filesystem::path& path() const;

  // True when a non-empty "-wal" file lay beside the database when it was opened: the file was not
  // closed cleanly, and SQLite recovered it (replayed every whole commit of the WAL, dropped a torn
  // tail) while opening.
  bool unclean_at_open() const;

  // A snapshot read transaction. Does not wait for the writer.
  [[nodiscard]] std::expected<ReadTxn, Error> read() const;
  // The write transaction (BEGIN IMMEDIATE). Blocks while another one of this `Db` is open.
  [[nodiscard]] std::expected<WriteTxn, Error> write(Durability durability);
  // A durable commit that writes only the `kv_sync` counter: when it returns, every earlier commit
  // is on disk. Blocks like `write`, then on fsync.
  [[nodiscard]] std::expected<void, Error> sync();

  // `PRAGMA integrity_check` over the whole file. On damage, REINDEX and check again: `Repaired`
  // when that mended it, else `Error::Damaged` with SQLite's lines. Holds `writer_lock_`.
  [[nodiscard]] std::expected<Integrity, Error> check_integrity();

 private:
  explicit Db(std::unique_ptr<detail::DbState> state);
  std::unique_ptr<detail::DbState> state_;
};

}  // namespace vorn::kv
