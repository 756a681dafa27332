/*
 * Puts the store's tables on top of the key-value database, giving its errors as `StoreError`.
 * `StoreDb` opens the file and hands out transactions, and the methods of `Txn` pass each call to
 * one typed table. Reads work in both kinds of transaction, while writes go through a check that
 * the transaction is a writing one. The `names` table stands apart from the base tables: it is
 * made on demand, and a flag shared through `StoreDb` remembers that it has been committed.
 */
#include "store_db.h"

#include <atomic>
#include <optional>

#include "vorn/base/check.h"
#include "vorn/base/try.h"
#include "vorn/kv/db.h"
#include "vorn/kv/file.h"
#include "vorn/kv/table.h"

namespace vorn::meta::detail {

namespace {

StoreError db_error(const kv::Error& e) { return StoreError::db(e.text()); }

// Passes a value on by move and turns a database error into the store's own; the void case has no
// value to move.
template <class T>
StoreResult<T> lift(std::expected<T, kv::Error> r) {
  if (!r) return std::unexpected(db_error(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// One table seen in the store's own terms: each call is the typed table's, with a database error
// turned into `StoreError::Db`. A scan's visitor answers with a `StoreResult<bool>`: false stops
// the scan, and an error stops it too and is what the scan returns.
template <class K, class V>
class StoreTable {
 public:
  consteval explicit StoreTable(const char* name) : table_(name) {}

  StoreResult<void> create(kv::WriteTxn& t) const { return lift(table_.create(t)); }
  StoreResult<bool> exists(kv::Txn& t) const { return lift(table_.exists(t)); }
  StoreResult<std::uint64_t> count(kv::Txn& t) const { return lift(table_.count(t)); }
  StoreResult<std::optional<typename V::Value>> get(kv::Txn& t, typename K::Ref key) const {
    return lift(table_.get(t, key));
  }
  template <class F>
  StoreResult<bool> peek(kv::Txn& t, typename K::Ref key, F&& read) const {
    return lift(table_.peek(t, key, std::forward<F>(read)));
  }
  StoreResult<void> put(kv::WriteTxn& t, typename K::Ref key, typename V::Ref value) const {
    return lift(table_.put(t, key, value));
  }
  // Whether a row was there does not matter to the store.
  StoreResult<void> remove(kv::WriteTxn& t, typename K::Ref key) const {
    auto r = table_.remove(t, key);
    if (!r) return std::unexpected(db_error(r.error()));
    return {};
  }
  template <class F>
  StoreResult<void> scan(kv::Txn& t, const kv::Range<K>& range, const F& visit) const {
    // The table's visitor can answer only true or false, so an error from `visit` is kept here
    // while false stops the scan.
    std::optional<StoreError> failed;
    auto r = table_.scan(t, range, [&](typename K::Ref key, typename V::Ref value) {
      auto go = visit(key, value);
      if (!go) {
        failed = std::move(go.error());
        return false;
      }
      return *go;
    });
    // Checked before the scan's own result: a scan stopped by the visitor may count as a success
    // to the table, and the visitor's error would be lost.
    if (failed) return std::unexpected(std::move(*failed));
    return lift(std::move(r));
  }

 private:
  kv::Table<K, V> table_;
};

// The names and the key and value types here are the stored layout; changing one stops the code
// from finding or reading what existing databases hold.
inline constexpr StoreTable<kv::U64, kv::Blob> wal_table{"wal"};
inline constexpr StoreTable<kv::Text, kv::Blob> snapshot_table{"snapshot"};
inline constexpr StoreTable<kv::Blob, kv::Blob> versions_table{"versions"};
inline constexpr StoreTable<kv::Text, kv::Blob> refs_table{"refs"};
inline constexpr StoreTable<kv::Text, kv::U64> meta_table{"meta"};
inline constexpr StoreTable<kv::Text, kv::Text> text_table{"text"};
inline constexpr StoreTable<kv::Blob, kv::Blob> names_table{"names"};

}  // namespace

struct StoreDb::Impl {
  kv::Db db;
  // Set once a committed transaction has made (or found) the `names` table, which is never
  // dropped: later writes skip the CREATE TABLE IF NOT EXISTS. Read and set by writers, which
  // the database's writer gate serialises, but set after that gate is let go.
  std::atomic<bool> names_made{false};
};

// One of `read` and `write` is filled, by `begin_read` or `begin_write`, and which one it is
// decides what the transaction may do.
struct Txn::Impl {
  std::optional<kv::ReadTxn> read;
  std::optional<kv::WriteTxn> write;
  // Not owned, and set for write transactions only, so the StoreDb has to outlive them. It is null
  // in a read transaction.
  StoreDb::Impl* db = nullptr;
  bool made_names = false;  // this transaction ran the names table's CREATE

  // Gives read methods whichever transaction is open, so they also work in the middle of a write.
  kv::Txn& any() {
    if (write) return *write;
    return *read;
  }
  // Every change to a table goes through here, so a write asked of a read transaction is caught
  // before it reaches the database.
  kv::WriteTxn& w() {
    VORN_CHECK(write.has_value(), "a store write on a read transaction");
    return *write;
  }
};

Txn::Txn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Txn::Txn(Txn&&) noexcept = default;
Txn& Txn::operator=(Txn&&) noexcept = default;
Txn::~Txn() = default;

StoreResult<std::optional<std::uint64_t>> Txn::get_meta(std::string_view key) {
  return meta_table.get(impl_->any(), key);
}
StoreResult<void> Txn::put_meta(std::string_view key, std::uint64_t value) {
  return meta_table.put(impl_->w(), key, value);
}
StoreResult<std::optional<std::string>> Txn::get_text(std::string_view key) {
  return text_table.get(impl_->any(), key);
}
StoreResult<void> Txn::put_text(std::string_view key, std::string_view value) {
  return text_table.put(impl_->w(), key, value);
}

StoreResult<std::optional<Bytes>> Txn::get_snapshot(std::string_view key) {
  return snapshot_table.get(impl_->any(), key);
}
StoreResult<bool> Txn::peek_snapshot(std::string_view key,
                                     const std::function<void(std::span<const std::uint8_t>)>& read) {
  return snapshot_table.peek(impl_->any(), key, [&](std::span<const std::uint8_t> bytes) { read(bytes); });
}
StoreResult<void> Txn::put_snapshot(std::string_view key, std::span<const std::uint8_t> value) {
  return snapshot_table.put(impl_->w(), key, value);
}

StoreResult<void> Txn::put_wal(std::uint64_t seq, std::span<const std::uint8_t> row) {
  return wal_table.put(impl_->w(), seq, row);
}
StoreResult<void> Txn::remove_wal(std::uint64_t seq) { return wal_table.remove(impl_->w(), seq); }
StoreResult<void> Txn::scan_wal(
    const std::function<StoreResult<bool>(std::uint64_t, std::span<const std::uint8_t>)>& visit) {
  return wal_table.scan(impl_->any(), kv::Range<kv::U64>::all(), visit);
}
StoreResult<std::uint64_t> Txn::count_wal() { return wal_table.count(impl_->any()); }

StoreResult<std::optional<Bytes>> Txn::get_version(std::span<const std::uint8_t> key) {
  return versions_table.get(impl_->any(), key);
}
StoreResult<void> Txn::put_version(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  return versions_table.put(impl_->w(), key, value);
}
StoreResult<void> Txn::scan_versions_of(
    std::span<const std::uint8_t, 16> file,
    const std::function<StoreResult<bool>(std::span<const std::uint8_t>, std::span<const std::uint8_t>)>& visit) {
  // Version keys start with the 16 bytes of the file, so a prefix range gives the versions of that
  // file alone.
  return versions_table.scan(impl_->any(), kv::Range<kv::Blob>::prefix(file), visit);
}
StoreResult<void> Txn::scan_versions(
    const std::function<StoreResult<bool>(std::span<const std::uint8_t>, std::span<const std::uint8_t>)>& visit) {
  return versions_table.scan(impl_->any(), kv::Range<kv::Blob>::all(), visit);
}
StoreResult<void> Txn::scan_versions_from(
    std::span<const std::uint8_t> from,
    const std::function<StoreResult<bool>(std::span<const std::uint8_t>, std::span<const std::uint8_t>)>& visit) {
  // Starts at a given key instead of the first one, which lets a long pass be taken up again
  // partway. Unlike `scan_versions_of`, it does not stop at the end of a file's versions.
  return versions_table.scan(impl_->any(), kv::Range<kv::Blob>::starting_at(from), visit);
}
StoreResult<void> Txn::remove_version(std::span<const std::uint8_t> key) {
  return versions_table.remove(impl_->w(), key);
}

StoreResult<std::optional<Bytes>> Txn::get_ref(std::string_view key) { return refs_table.get(impl_->any(), key); }
StoreResult<void> Txn::put_ref(std::string_view key, std::span<const std::uint8_t> value) {
  return refs_table.put(impl_->w(), key, value);
}
StoreResult<void> Txn::remove_ref(std::string_view key) { return refs_table.remove(impl_->w(), key); }
StoreResult<void> Txn::scan_refs(
    const std::function<StoreResult<bool>(std::string_view, std::span<const std::uint8_t>)>& visit) {
  return refs_table.scan(impl_->any(), kv::Range<kv::Text>::all(), visit);
}

StoreResult<void> Txn::put_name(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  return names_table.put(impl_->w(), key, value);
}
StoreResult<void> Txn::remove_name(std::span<const std::uint8_t> key) { return names_table.remove(impl_->w(), key); }
StoreResult<void> Txn::scan_names(
    const std::function<StoreResult<bool>(std::span<const std::uint8_t>, std::span<const std::uint8_t>)>& visit) {
  return names_table.scan(impl_->any(), kv::Range<kv::Blob>::all(), visit);
}
StoreResult<bool> Txn::has_names() { return names_table.exists(impl_->any()); }
// Call this in a write transaction before the first `put_name`, as `create_base_tables` does not
// make the table. A writer that starts just before the flag is set runs the CREATE once more,
// which changes nothing when the table exists.
StoreResult<void> Txn::ensure_names() {
  if (impl_->db != nullptr && impl_->db->names_made.load(std::memory_order_acquire)) return {};
  VORN_TRY(names_table.create(impl_->w()));
  // Noted on the transaction, not yet on the database: if this transaction does not commit, the
  // table it made is gone as well.
  impl_->made_names = true;
  return {};
}

// Stops at the first failure, leaving the tables made so far to the transaction, so the caller
// should not commit after an error.
StoreResult<void> Txn::create_base_tables() {
  kv::WriteTxn& t = impl_->w();
  VORN_TRY(wal_table.create(t));
  VORN_TRY(snapshot_table.create(t));
  VORN_TRY(versions_table.create(t));
  VORN_TRY(refs_table.create(t));
  VORN_TRY(meta_table.create(t));
  VORN_TRY(text_table.create(t));
  return {};
}

StoreResult<void> Txn::commit() {
  if (impl_->write) {
    if (auto r = impl_->write->commit(); !r) return std::unexpected(db_error(r.error()));
    // Only after the commit has succeeded. Set any earlier, the flag could make later writers skip
    // the CREATE for a table that was never kept. The release store pairs with the acquire load in
    // `ensure_names`.
    if (impl_->made_names && impl_->db != nullptr) impl_->db->names_made.store(true, std::memory_order_release);
    return {};
  }
  // A read transaction has nothing to write, so committing it just ends it.
  impl_->read->end();
  return {};
}

StoreDb::StoreDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StoreDb::~StoreDb() = default;

StoreResult<std::unique_ptr<StoreDb>> StoreDb::open(const std::filesystem::path& path, const std::string& vfs,
                                                    OpenReport& report) {
  // The move has to come before the open, so that the database is opened at a path that is free
  // again. The suffix is added to the whole file name: "store.db" becomes "store.db.unfinished".
  // If the move fails, nothing is opened.
  if (kv::inspect(path) == kv::FileState::Zeroed) {
    std::filesystem::path aside = path;
    aside += ".unfinished";
    if (auto m = kv::move_database(path, aside); !m) return std::unexpected(db_error(m.error()));
    report.moved_aside = true;
  }
  kv::Options options;
  options.vfs = vfs;
  auto db = kv::Db::open(path, options);
  if (!db) return std::unexpected(db_error(db.error()));
  // Tells the caller that the database had not been closed cleanly before this open.
  report.repaired = db->unclean_at_open();
  auto impl = std::make_unique<Impl>(std::move(*db));
  return std::unique_ptr<StoreDb>(new StoreDb(std::move(impl)));
}

StoreResult<Txn> StoreDb::begin_write(bool durable) {
  auto t = impl_->db.write(durable ? kv::Durability::Durable : kv::Durability::Relaxed);
  if (!t) return std::unexpected(db_error(t.error()));
  auto impl = std::make_unique<Txn::Impl>();
  impl->write.emplace(std::move(*t));
  // Gives the transaction its way to the shared `names_made` flag; without it `ensure_names` would
  // run the CREATE each time.
  impl->db = impl_.get();
  return Txn(std::move(impl));
}

StoreResult<Txn> StoreDb::begin_read() {
  auto t = impl_->db.read();
  if (!t) return std::unexpected(db_error(t.error()));
  auto impl = std::make_unique<Txn::Impl>();
  impl->read.emplace(std::move(*t));
  return Txn(std::move(impl));
}

StoreResult<void> StoreDb::sync_all() { return lift(impl_->db.sync()); }

// Damage is an answer, not an error: it gives false, while an error means the check itself could
// not be carried out.
StoreResult<bool> StoreDb::check_integrity() {
  auto r = impl_->db.check_integrity();
  if (!r) return std::unexpected(db_error(r.error()));
  return *r == kv::Integrity::Intact;
}

}  // namespace vorn::meta::detail
