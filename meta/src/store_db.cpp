#include "store_db.h"

#include <atomic>
#include <optional>

#include "vorn/base/check.h"
#include "vorn/kv/db.h"
#include "vorn/kv/file.h"
#include "vorn/kv/table.h"

namespace vorn::meta::detail {

namespace {

inline constexpr kv::Table<kv::U64, kv::Blob> wal_table{"wal"};
inline constexpr kv::Table<kv::Text, kv::Blob> snapshot_table{"snapshot"};
inline constexpr kv::Table<kv::Blob, kv::Blob> versions_table{"versions"};
inline constexpr kv::Table<kv::Text, kv::Blob> refs_table{"refs"};
inline constexpr kv::Table<kv::Text, kv::U64> meta_table{"meta"};
inline constexpr kv::Table<kv::Text, kv::Text> text_table{"text"};
inline constexpr kv::Table<kv::Blob, kv::Blob> names_table{"names"};

StoreError db_error(const kv::Error& e) { return StoreError::db(e.text()); }

template <class T>
StoreResult<T> lift(std::expected<T, kv::Error> r) {
  if (!r) return std::unexpected(db_error(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

StoreResult<void> lift_void(std::expected<void, kv::Error> r) {
  if (!r) return std::unexpected(db_error(r.error()));
  return {};
}

}  // namespace

struct StoreDb::Impl {
  kv::Db db;
  // Set once a committed transaction has made (or found) the `names` table, which is never
  // dropped: later writes skip the CREATE TABLE IF NOT EXISTS. Read and set by writers, which
  // the database's writer gate serialises, but set after that gate is let go.
  std::atomic<bool> names_made{false};
};

struct Txn::Impl {
  std::optional<kv::ReadTxn> read;
  std::optional<kv::WriteTxn> write;
  StoreDb::Impl* db = nullptr;
  bool made_names = false;  // this transaction ran the names table's CREATE

  kv::Txn& any() {
    if (write) return *write;
    return *read;
  }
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
  return lift(meta_table.get(impl_->any(), key));
}
StoreResult<void> Txn::put_meta(std::string_view key, std::uint64_t value) {
  return lift_void(meta_table.put(impl_->w(), key, value));
}
StoreResult<std::optional<std::string>> Txn::get_text(std::string_view key) {
  return lift(text_table.get(impl_->any(), key));
}
StoreResult<void> Txn::put_text(std::string_view key, std::string_view value) {
  return lift_void(text_table.put(impl_->w(), key, value));
}
StoreResult<std::optional<Bytes>> Txn::get_snapshot(std::string_view key) {
  return lift(snapshot_table.get(impl_->any(), key));
}
StoreResult<bool> Txn::peek_snapshot(std::string_view key,
                                     const std::function<void(std::span<const std::uint8_t>)>& read) {
  return lift(snapshot_table.peek(impl_->any(), key, [&](std::span<const std::uint8_t> bytes) { read(bytes); }));
}
StoreResult<void> Txn::put_snapshot(std::string_view key, std::span<const std::uint8_t> value) {
  return lift_void(snapshot_table.put(impl_->w(), key, value));
}
StoreResult<void> Txn::put_wal(std::uint64_t seq, std::span<const std::uint8_t> row) {
  return lift_void(wal_table.put(impl_->w(), seq, row));
}
StoreResult<void> Txn::remove_wal(std::uint64_t seq) {
  auto r = wal_table.remove(impl_->w(), seq);
  if (!r) return std::unexpected(db_error(r.error()));
  return {};
}
StoreResult<void> Txn::scan_wal(
    const std::function<StoreResult<bool>(std::uint64_t, std::span<const std::uint8_t>)>& visit) {
  std::optional<StoreError> failed;
  auto r = wal_table.scan(impl_->any(), kv::Range<kv::U64>::all(),
                          [&](std::uint64_t key, std::span<const std::uint8_t> value) {
                            auto go = visit(key, value);
                            if (!go) {
                              failed = std::move(go.error());
                              return false;
                            }
                            return *go;
                          });
  if (failed) return std::unexpected(std::move(*failed));
  return lift_void(std::move(r));
}
StoreResult<std::uint64_t> Txn::count_wal() { return lift(wal_table.count(impl_->any())); }

StoreResult<std::optional<Bytes>> Txn::get_version(std::span<const std::uint8_t> key) {
  return lift(versions_table.get(impl_->any(), key));
}
StoreResult<void> Txn::put_version(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  return lift_void(versions_table.put(impl_->w(), key, value));
}
StoreResult<std::optional<Bytes>> Txn::get_ref(std::string_view key) { return lift(refs_table.get(impl_->any(), key)); }
StoreResult<void> Txn::put_ref(std::string_view key, std::span<const std::uint8_t> value) {
  return lift_void(refs_table.put(impl_->w(), key, value));
}
StoreResult<void> Txn::put_name(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  return lift_void(names_table.put(impl_->w(), key, value));
}
namespace {
template <class Table, class Range>
StoreResult<void> scan_blob(kv::Txn& t, const Table& table, const Range& range,
                            const std::function<StoreResult<bool>(std::span<const std::uint8_t>, std::span<const std::uint8_t>)>& visit) {
  std::optional<StoreError> failed;
  auto r = table.scan(t, range, [&](std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
    auto go = visit(key, value);
    if (!go) {
      failed = std::move(go.error());
      return false;
    }
    return *go;
  });
  if (failed) return std::unexpected(std::move(*failed));
  return lift_void(std::move(r));
}
}  // namespace

StoreResult<void> Txn::scan_versions_of(
    std::span<const std::uint8_t, 16> file,
    const std::function<StoreResult<bool>(std::span<const std::uint8_t>, std::span<const std::uint8_t>)>& visit) {
  return scan_blob(impl_->any(), versions_table, kv::Range<kv::Blob>::prefix(file), visit);
}

StoreResult<void> Txn::scan_versions(
    const std::function<StoreResult<bool>(std::span<const std::uint8_t>, std::span<const std::uint8_t>)>& visit) {
  return scan_blob(impl_->any(), versions_table, kv::Range<kv::Blob>::all(), visit);
}

StoreResult<void> Txn::remove_version(std::span<const std::uint8_t> key) {
  auto r = versions_table.remove(impl_->w(), key);
  if (!r) return std::unexpected(db_error(r.error()));
  return {};
}
StoreResult<void> Txn::remove_ref(std::string_view key) {
  auto r = refs_table.remove(impl_->w(), key);
  if (!r) return std::unexpected(db_error(r.error()));
  return {};
}
StoreResult<void> Txn::remove_name(std::span<const std::uint8_t> key) {
  auto r = names_table.remove(impl_->w(), key);
  if (!r) return std::unexpected(db_error(r.error()));
  return {};
}
StoreResult<void> Txn::scan_refs(
    const std::function<StoreResult<bool>(std::string_view, std::span<const std::uint8_t>)>& visit) {
  std::optional<StoreError> failed;
  auto r = refs_table.scan(impl_->any(), kv::Range<kv::Text>::all(), [&](std::string_view key, std::span<const std::uint8_t> value) {
    auto go = visit(key, value);
    if (!go) {
      failed = std::move(go.error());
      return false;
    }
    return *go;
  });
  if (failed) return std::unexpected(std::move(*failed));
  return lift_void(std::move(r));
}

StoreResult<void> Txn::scan_names(
    const std::function<StoreResult<bool>(std::span<const std::uint8_t>, std::span<const std::uint8_t>)>& visit) {
  return scan_blob(impl_->any(), names_table, kv::Range<kv::Blob>::all(), visit);
}

StoreResult<bool> Txn::has_names() { return lift(names_table.exists(impl_->any())); }
StoreResult<void> Txn::ensure_names() {
  if (impl_->db != nullptr && impl_->db->names_made.load(std::memory_order_acquire)) return {};
  if (auto r = names_table.create(impl_->w()); !r) return std::unexpected(db_error(r.error()));
  impl_->made_names = true;
  return {};
}

StoreResult<void> Txn::create_base_tables() {
  kv::WriteTxn& t = impl_->w();
  if (auto r = wal_table.create(t); !r) return std::unexpected(db_error(r.error()));
  if (auto r = snapshot_table.create(t); !r) return std::unexpected(db_error(r.error()));
  if (auto r = versions_table.create(t); !r) return std::unexpected(db_error(r.error()));
  if (auto r = refs_table.create(t); !r) return std::unexpected(db_error(r.error()));
  if (auto r = meta_table.create(t); !r) return std::unexpected(db_error(r.error()));
  if (auto r = text_table.create(t); !r) return std::unexpected(db_error(r.error()));
  return {};
}

StoreResult<void> Txn::commit() {
  if (impl_->write) {
    if (auto r = impl_->write->commit(); !r) return std::unexpected(db_error(r.error()));
    if (impl_->made_names && impl_->db != nullptr) impl_->db->names_made.store(true, std::memory_order_release);
    return {};
  }
  impl_->read->end();
  return {};
}

StoreDb::StoreDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StoreDb::~StoreDb() = default;

StoreResult<std::unique_ptr<StoreDb>> StoreDb::open(const std::filesystem::path& path, const std::string& vfs,
                                                    OpenReport& report) {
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
  report.repaired = db->unclean_at_open();
  auto impl = std::make_unique<Impl>(std::move(*db));
  return std::unique_ptr<StoreDb>(new StoreDb(std::move(impl)));
}

StoreResult<Txn> StoreDb::begin_write(bool durable) {
  auto t = impl_->db.write(durable ? kv::Durability::Durable : kv::Durability::Relaxed);
  if (!t) return std::unexpected(db_error(t.error()));
  auto impl = std::make_unique<Txn::Impl>();
  impl->write.emplace(std::move(*t));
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

StoreResult<void> StoreDb::sync_all() { return lift_void(impl_->db.sync()); }

StoreResult<bool> StoreDb::check_integrity() {
  auto r = impl_->db.check_integrity();
  if (!r) return std::unexpected(db_error(r.error()));
  return *r == kv::Integrity::Intact;
}

}  // namespace vorn::meta::detail
