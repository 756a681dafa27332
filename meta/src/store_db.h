// The metadata store's view of its database: the seven tables with their key and value types,
// read and write transactions, and the whole-file operations opening needs. Every failure comes
// back as `StoreError::Db` with the database layer's own text.
//
// A `StoreDb` is shared by reference between the store's writer and its readers: write
// transactions wait for one another; read transactions see the last committed state and may run
// beside a writer. A transaction that is dropped without `commit` is rolled back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/meta/store_error.h"

namespace vorn::meta::detail {

using Bytes = std::vector<std::uint8_t>;

// What opening found.
struct OpenReport {
  bool moved_aside = false;  // a file a crash left unfinished was moved to "<path>.unfinished"
  bool repaired = false;     // the file was not closed cleanly and was checked on open
};

class Txn {
 public:
  Txn(Txn&&) noexcept;
  Txn& operator=(Txn&&) noexcept;
  ~Txn();

  // ---- meta (text -> u64) and text (text -> text) ----
  StoreResult<std::optional<std::uint64_t>> get_meta(std::string_view key);
  StoreResult<void> put_meta(std::string_view key, std::uint64_t value);
  StoreResult<std::optional<std::string>> get_text(std::string_view key);
  StoreResult<void> put_text(std::string_view key, std::string_view value);

  // ---- snapshot (text -> bytes) ----
  StoreResult<std::optional<Bytes>> get_snapshot(std::string_view key);
  // Calls `read` with the snapshot's bytes where the database holds them (valid during the call
  // only, and not copied); whether there is one.
  StoreResult<bool> peek_snapshot(std::string_view key, const std::function<void(std::span<const std::uint8_t>)>& read);
  StoreResult<void> put_snapshot(std::string_view key, std::span<const std::uint8_t> value);

  // ---- wal (u64 -> bytes) ----
  StoreResult<void> put_wal(std::uint64_t seq, std::span<const std::uint8_t> row);
  StoreResult<void> remove_wal(std::uint64_t seq);
  // Every row in increasing key order; `visit` returns false to stop early.
  StoreResult<void> scan_wal(const std::function<StoreResult<bool>(std::uint64_t, std::span<const std::uint8_t>)>& visit);
  StoreResult<std::uint64_t> count_wal();

  // ---- versions (32 bytes -> bytes), refs (text -> bytes), names (32 bytes -> bytes) ----
  StoreResult<std::optional<Bytes>> get_version(std::span<const std::uint8_t> key);
  StoreResult<void> put_version(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  StoreResult<std::optional<Bytes>> get_ref(std::string_view key);
  StoreResult<void> put_ref(std::string_view key, std::span<const std::uint8_t> value);
  StoreResult<void> put_name(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  // Every ledger row of one file (keys beginning with its 16 id bytes), in key order.
  StoreResult<void> scan_versions_of(std::span<const std::uint8_t, 16> file,
                                     const std::function<StoreResult<bool>(std::span<const std::uint8_t>, std::span<const std::uint8_t>)>& visit);
  // Every ledger row in key order.
  StoreResult<void> scan_versions(
      const std::function<StoreResult<bool>(std::span<const std::uint8_t>, std::span<const std::uint8_t>)>& visit);
  // The ledger rows whose keys are at or after `from`, in key order.
  StoreResult<void> scan_versions_from(
      std::span<const std::uint8_t> from,
      const std::function<StoreResult<bool>(std::span<const std::uint8_t>, std::span<const std::uint8_t>)>& visit);
  StoreResult<void> remove_version(std::span<const std::uint8_t> key);
  StoreResult<void> remove_ref(std::string_view key);
  StoreResult<void> remove_name(std::span<const std::uint8_t> key);
  // Every reference row in key order.
  StoreResult<void> scan_refs(
      const std::function<StoreResult<bool>(std::string_view, std::span<const std::uint8_t>)>& visit);
  // Every name row in key order.
  StoreResult<void> scan_names(
      const std::function<StoreResult<bool>(std::span<const std::uint8_t>, std::span<const std::uint8_t>)>& visit);
  // Whether the lazily made `names` table exists yet (never creates it).
  StoreResult<bool> has_names();
  // Creates `names` when missing (write transactions only).
  StoreResult<void> ensure_names();

  // Creates the six base tables when missing, in their order (write transactions only).
  StoreResult<void> create_base_tables();

  StoreResult<void> commit();

  struct Impl;

 private:
  friend class StoreDb;
  explicit Txn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class StoreDb {
 public:
  // Moves aside a file a crash left unfinished, then opens (creating when missing) the file.
  static StoreResult<std::unique_ptr<StoreDb>> open(const std::filesystem::path& path, const std::string& vfs,
                                                    OpenReport& report);
  ~StoreDb();

  // A write transaction; `durable` false commits without waiting for the disk (a later durable
  // commit makes it durable).
  StoreResult<Txn> begin_write(bool durable);
  StoreResult<Txn> begin_read();
  // An empty durable commit: every earlier commit is on disk when it returns.
  StoreResult<void> sync_all();
  // true: intact; false: damaged and repaired.
  StoreResult<bool> check_integrity();

  struct Impl;

 private:
  explicit StoreDb(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::meta::detail
