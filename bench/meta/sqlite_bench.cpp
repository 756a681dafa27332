// Log rows written one commit at a time and read back: the bare SQLite loop that bounds the
// metadata store (`limit/sqlite/insert/*`, `limit/sqlite/scan/100k`) and the same through the
// typed tables (`kv/insert/*`, `kv/scan/100k`); and the three rows of a file creation in the
// store's layout (`limit/sqlite/insert_ledger/*`). WAL mode under synchronous=NORMAL (relaxed) and
// FULL (durable), with kv's checkpoint interval and writer cache; rows are the size of one local
// mutation's log row (a `local` entry creating a file).
//
// Times are wall-clock (a durable commit waits on fsync, not on the CPU).
// The files go under VORN_BENCH_DIR, else the system's temporary directory; durable figures mean
// something only where that is a real disk (not tmpfs).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn/base/check.h"
#include "vorn/kv/db.h"
#include "vorn/kv/file.h"
#include "vorn/kv/table.h"
#include "vorn/meta/rows.h"
#include "vorn/meta/store_error.h"
#include "vorn/meta/wal.h"

namespace {

using namespace vorn;

std::vector<std::uint8_t> mutation_row() {
  meta::WalRecord r{meta::WalRecord::CreateFile{meta::NodeId::make(), meta::NodeId::make(), "Quarterly report draft.txt",
                                                1700000000000}};
  return meta::wal::encode({meta::wal::Entry::Local{std::move(r)}});
}

std::filesystem::path bench_file(const char* name) {
  const char* dir = std::getenv("VORN_BENCH_DIR");
  std::filesystem::path base = dir != nullptr ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
  auto p = base / ("vorn-bench-" + std::to_string(::getpid()) + "-" + name + ".db");
  (void)kv::remove_database(p);
  return p;
}

constexpr kv::Table<kv::U64, kv::Blob> wal_table{"wal"};

void check_rc(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) VORN_FATAL(std::string(what) + ": " + sqlite3_errmsg(db));
}

void limit_sqlite_insert(benchmark::State& state, bool durable) {
  auto path = bench_file(durable ? "limit-durable" : "limit-relaxed");
  auto row = mutation_row();
  sqlite3* db = nullptr;
  check_rc(sqlite3_open(path.c_str(), &db), db, "open");
  check_rc(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db, "wal");
  check_rc(sqlite3_exec(db, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr), db, "sync");
  // The checkpoint interval and page cache of kv's writer, so the two differ only by the layer.
  check_rc(sqlite3_exec(db, "PRAGMA wal_autocheckpoint=8192; PRAGMA cache_size=-16384", nullptr, nullptr, nullptr), db, "tune");
  check_rc(sqlite3_exec(db, "CREATE TABLE wal (k INTEGER PRIMARY KEY, v BLOB NOT NULL) STRICT", nullptr, nullptr, nullptr), db, "create");
  sqlite3_stmt *begin = nullptr, *insert = nullptr, *commit = nullptr;
  check_rc(sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr), db, "prepare");
  check_rc(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO wal (k, v) VALUES (?1, ?2)", -1, &insert, nullptr), db, "prepare");
  check_rc(sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), db, "prepare");
  sqlite3_int64 seq = 0;
  for (auto _ : state) {
    check_rc(sqlite3_step(begin), db, "begin");
    sqlite3_reset(begin);
    sqlite3_bind_int64(insert, 1, ++seq);
    sqlite3_bind_blob(insert, 2, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
    check_rc(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
    check_rc(sqlite3_step(commit), db, "commit");
    sqlite3_reset(commit);
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  (void)kv::remove_database(path);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["row_bytes"] = static_cast<double>(row.size());
}

// The rows a file creation commits in the metadata store's layout, in one transaction: its log
// row, a name-history row under (random node id, time, sequence number) in a WITHOUT ROWID
// table, and the sequence counter read and written back in the `meta` table. Three pages
// change per commit where `limit/sqlite/insert/*` changes one: this is the bound for
// `store/mutate/*` that the stored layout itself sets.
void limit_sqlite_insert_ledger(benchmark::State& state, bool durable) {
  auto path = bench_file(durable ? "limit-ledger-durable" : "limit-ledger-relaxed");
  auto row = mutation_row();
  auto name_row = meta::store::encode_cbor(
      meta::NameRow{meta::NodeId::make(), "Quarterly report draft 12345.txt", meta::NameKind::File, true});
  sqlite3* db = nullptr;
  check_rc(sqlite3_open(path.c_str(), &db), db, "open");
  check_rc(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db, "wal");
  check_rc(sqlite3_exec(db, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr), db, "sync");
  check_rc(sqlite3_exec(db, "PRAGMA wal_autocheckpoint=8192; PRAGMA cache_size=-16384", nullptr, nullptr, nullptr), db, "tune");
  check_rc(sqlite3_exec(db,
                        "CREATE TABLE wal (k INTEGER PRIMARY KEY, v BLOB NOT NULL) STRICT;"
                        "CREATE TABLE meta (k TEXT PRIMARY KEY NOT NULL, v INTEGER NOT NULL) STRICT, WITHOUT ROWID;"
                        "CREATE TABLE names (k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) STRICT, WITHOUT ROWID",
                        nullptr, nullptr, nullptr),
           db, "create");
  sqlite3_stmt *begin = nullptr, *insert = nullptr, *get_seq = nullptr, *put_seq = nullptr, *put_name = nullptr,
               *commit = nullptr;
  check_rc(sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr), db, "prepare");
  check_rc(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO wal (k, v) VALUES (?1, ?2)", -1, &insert, nullptr), db, "prepare");
  check_rc(sqlite3_prepare_v2(db, "SELECT v FROM meta WHERE k = 'names_seq'", -1, &get_seq, nullptr), db, "prepare");
  check_rc(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO meta (k, v) VALUES ('names_seq', ?1)", -1, &put_seq, nullptr), db, "prepare");
  check_rc(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO names (k, v) VALUES (?1, ?2)", -1, &put_name, nullptr), db, "prepare");
  check_rc(sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), db, "prepare");
  sqlite3_int64 seq = 0;
  for (auto _ : state) {
    ++seq;
    // Made outside SQLite's work but inside the loop, as the store makes its node ids.
    const meta::NodeId node = meta::NodeId::make();
    std::uint8_t key[32];
    std::memcpy(key, node.uuid.bytes.data(), 16);
    for (int i = 0; i < 8; ++i) {
      key[16 + i] = static_cast<std::uint8_t>(std::uint64_t{1700000000000} >> (56 - 8 * i));
      key[24 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(seq) >> (56 - 8 * i));
    }
    check_rc(sqlite3_step(begin), db, "begin");
    sqlite3_reset(begin);
    sqlite3_bind_int64(insert, 1, seq);
    sqlite3_bind_blob(insert, 2, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
    check_rc(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
    sqlite3_int64 n = 0;
    if (sqlite3_step(get_seq) == SQLITE_ROW) n = sqlite3_column_int64(get_seq, 0);
    sqlite3_reset(get_seq);
    sqlite3_bind_blob(put_name, 1, key, sizeof key, SQLITE_STATIC);
    sqlite3_bind_blob(put_name, 2, name_row.data(), static_cast<int>(name_row.size()), SQLITE_STATIC);
    check_rc(sqlite3_step(put_name), db, "name");
    sqlite3_reset(put_name);
    sqlite3_bind_int64(put_seq, 1, n + 1);
    check_rc(sqlite3_step(put_seq), db, "seq");
    sqlite3_reset(put_seq);
    check_rc(sqlite3_step(commit), db, "commit");
    sqlite3_reset(commit);
  }
  for (auto* s : {begin, insert, get_seq, put_seq, put_name, commit}) sqlite3_finalize(s);
  sqlite3_close(db);
  (void)kv::remove_database(path);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void kv_insert(benchmark::State& state, kv::Durability d) {
  auto path = bench_file(d == kv::Durability::Durable ? "kv-durable" : "kv-relaxed");
  auto row = mutation_row();
  {
    auto db = kv::Db::open(path);
    VORN_CHECK(db.has_value(), "open");
    {
      auto w = db->write(kv::Durability::Durable);
      VORN_CHECK(w && wal_table.create(*w) && w->commit(), "create");
    }
    std::uint64_t seq = 0;
    for (auto _ : state) {
      auto w = db->write(d);
      VORN_CHECK(w.has_value(), "begin");
      VORN_CHECK(wal_table.put(*w, ++seq, row).has_value(), "put");
      VORN_CHECK(w->commit().has_value(), "commit");
    }
  }
  (void)kv::remove_database(path);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["row_bytes"] = static_cast<double>(row.size());
}

// A log of 100k rows read back in key order, as opening replays it: the bare SQLite loop
// (`limit/sqlite/scan/100k`) and the typed-table scan (`kv/scan/100k`) over one shared file.
constexpr std::uint64_t scan_rows = 100000;

// Made once per run, removed when the program ends.
struct ScanFile {
  std::filesystem::path path;
  ~ScanFile() { (void)kv::remove_database(path); }
};

const std::filesystem::path& scan_file() {
  static const ScanFile file{[] {
    auto p = bench_file("scan");
    auto row = mutation_row();
    auto db = kv::Db::open(p);
    VORN_CHECK(db.has_value(), "open");
    auto w = db->write(kv::Durability::Durable);
    VORN_CHECK(w && wal_table.create(*w), "create");
    for (std::uint64_t k = 1; k <= scan_rows; ++k) VORN_CHECK(wal_table.put(*w, k, row).has_value(), "put");
    VORN_CHECK(w->commit().has_value(), "commit");
    return p;
  }()};
  return file.path;
}

void limit_sqlite_scan(benchmark::State& state) {
  sqlite3* db = nullptr;
  check_rc(sqlite3_open(scan_file().c_str(), &db), db, "open");
  sqlite3_stmt* scan = nullptr;
  check_rc(sqlite3_prepare_v2(db, "SELECT k, v FROM wal ORDER BY k", -1, &scan, nullptr), db, "prepare");
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
      bytes += static_cast<std::uint64_t>(sqlite3_column_int64(scan, 0));
      benchmark::DoNotOptimize(sqlite3_column_blob(scan, 1));
      bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(scan, 1));
    }
    sqlite3_reset(scan);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(scan);
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * scan_rows));
}

void kv_scan(benchmark::State& state) {
  auto db = kv::Db::open(scan_file());
  VORN_CHECK(db.has_value(), "open");
  for (auto _ : state) {
    auto r = db->read();
    VORN_CHECK(r.has_value(), "read");
    std::uint64_t bytes = 0;
    auto done = wal_table.scan(*r, kv::Range<kv::U64>::all(), [&](std::uint64_t k, std::span<const std::uint8_t> v) {
      benchmark::DoNotOptimize(v.data());
      bytes += k + v.size();
      return true;
    });
    VORN_CHECK(done.has_value(), "scan");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * scan_rows));
}

BENCHMARK(limit_sqlite_scan)->Name("limit/sqlite/scan/100k")->Unit(benchmark::kMillisecond);
BENCHMARK(kv_scan)->Name("kv/scan/100k")->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(limit_sqlite_insert, relaxed, false)->Name("limit/sqlite/insert/relaxed")->UseRealTime();
BENCHMARK_CAPTURE(limit_sqlite_insert, durable, true)->Name("limit/sqlite/insert/durable")->UseRealTime();
BENCHMARK_CAPTURE(limit_sqlite_insert_ledger, relaxed, false)->Name("limit/sqlite/insert_ledger/relaxed")->UseRealTime();
BENCHMARK_CAPTURE(limit_sqlite_insert_ledger, durable, true)->Name("limit/sqlite/insert_ledger/durable")->UseRealTime();
BENCHMARK_CAPTURE(kv_insert, relaxed, kv::Durability::Relaxed)->Name("kv/insert/relaxed")->UseRealTime();
BENCHMARK_CAPTURE(kv_insert, durable, kv::Durability::Durable)->Name("kv/insert/durable")->UseRealTime();

}  // namespace
