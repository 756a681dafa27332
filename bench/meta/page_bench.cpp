// Pulled pages and the ledger sweep against what bounds them:
// - `store/page/{1,100,500}/{10k,100k,1M}`: taking a pulled page of that many records (renames)
//   from another device into a store whose mirror holds that many nodes, with one local record
//   pending (so the page is settled over the pending record and written in one transaction),
//   beside `tree/copy/{10k,100k,1M}`, one deep copy of the same tree. Goal: a one-record page on
//   1M nodes in at most a tenth of the copy;
// - `store/sweep/1M`: a sweep over 1M ledger rows (each version listing its own chunk, so 1M
//   reference rows too, none old enough to forget), beside `limit/sqlite/scan/versions_1M`, a
//   bare SQLite scan of the same `versions` table. Goal: at most three times the scan.
// The files go under VORN_BENCH_DIR, else the system's temporary directory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "trees.h"
#include "vorn/base/check.h"
#include "vorn/kv/db.h"
#include "vorn/kv/file.h"
#include "vorn/kv/table.h"
#include "vorn/meta/rows.h"
#include "vorn/meta/store.h"

namespace {

using namespace vorn;
using meta::NodeId;
using meta::WalRecord;

using vorn::bench::bench_file;

constexpr kv::Table<kv::Blob, kv::Blob> versions_table{"versions"};
constexpr kv::Table<kv::Text, kv::Blob> refs_table{"refs"};

meta::Tree tree_of(std::size_t nodes, std::vector<NodeId>& folders) { return vorn::bench::tree_of(nodes, &folders); }

// A syncing store whose mirror is a tree of `nodes` nodes, with one local record pending; pages
// keep coming from another device, each record renaming one of the tree's files in its folder,
// so the tree keeps its size however many pages a case takes.
struct PageStore {
  std::filesystem::path path;
  std::vector<NodeId> folders;
  std::vector<std::pair<NodeId, NodeId>> files;  // (file, its folder)
  std::unique_ptr<meta::MetaStore> store;
  meta::DeviceId other = meta::DeviceId::make();
  std::uint64_t gseq = 0;

  PageStore(const std::string& name, std::size_t nodes) : path(bench_file(name)) {
    std::vector<std::uint8_t> snapshot;
    {
      // Only the snapshot's bytes outlive this: the store holds the trees from here on.
      meta::Tree tree = tree_of(nodes, folders);
      for (const meta::Node& n : tree.nodes())
        if (n.kind.is_file()) files.emplace_back(n.id, *n.parent);
      snapshot = tree.encode_snapshot();
    }
    vorn::bench::write_store_with(path, snapshot);
    auto s = meta::MetaStore::open_inner(path, true);
    VORN_CHECK(s.has_value(), s ? "" : s.error().text());
    store = std::make_unique<meta::MetaStore>(std::move(*s));
    store->set_relaxed(true);
    VORN_CHECK(store->mkdir(NodeId::ROOT, "made here, not yet sent").has_value(), "pending");
  }
  ~PageStore() {
    store.reset();
    (void)kv::remove_database(path);
  }

  std::vector<meta::GlobalRecord> page(std::size_t records) {
    std::vector<meta::GlobalRecord> out;
    out.reserve(records);
    for (std::size_t i = 0; i < records; ++i) {
      ++gseq;
      const auto& [file, folder] = files[gseq % files.size()];
      out.push_back({gseq, other, gseq,
                     WalRecord{WalRecord::Rename{file, folder, "renamed " + std::to_string(gseq) + ".txt", 2}}});
    }
    return out;
  }
};

// One store at a time (a 1M-node store holds two trees of that size): asking for another size
// closes the one before.
PageStore& page_store(std::size_t nodes) {
  static std::unique_ptr<PageStore> store;
  static std::size_t size = 0;
  if (!store || size != nodes) {
    store.reset();
    store = std::make_unique<PageStore>("page-" + std::to_string(nodes), nodes);
    size = nodes;
  }
  return *store;
}

void store_page(benchmark::State& state, std::size_t nodes, std::size_t records) {
  PageStore& p = page_store(nodes);
  for (auto _ : state) {
    state.PauseTiming();
    auto page = p.page(records);
    state.ResumeTiming();
    auto r = p.store->commit_remote_page(page, {});
    VORN_CHECK(r.has_value(), r ? "" : r.error().text());
    benchmark::DoNotOptimize(r->applied.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records));
  state.counters["nodes"] = static_cast<double>(p.store->mirror().node_count());
}

void tree_copy(benchmark::State& state, std::size_t nodes) {
  PageStore& p = page_store(nodes);
  for (auto _ : state) {
    meta::Tree copy = p.store->mirror();
    benchmark::DoNotOptimize(copy.node_count());
    state.PauseTiming();
    { meta::Tree gone = std::move(copy); }
    state.ResumeTiming();
  }
  state.counters["nodes"] = static_cast<double>(p.store->mirror().node_count());
}

const char* size_name(std::size_t nodes) { return nodes == 10000 ? "10k" : nodes == 100000 ? "100k" : "1M"; }

[[maybe_unused]] const bool page_cases = [] {
  for (std::size_t nodes : {std::size_t{10000}, std::size_t{100000}, std::size_t{1000000}}) {
    benchmark::RegisterBenchmark((std::string("tree/copy/") + size_name(nodes)).c_str(),
                                 [nodes](benchmark::State& s) { tree_copy(s, nodes); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (std::size_t records : {std::size_t{1}, std::size_t{100}, std::size_t{500}})
      benchmark::RegisterBenchmark(
          ("store/page/" + std::to_string(records) + "/" + size_name(nodes)).c_str(),
          [nodes, records](benchmark::State& s) { store_page(s, nodes, records); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  }
  return true;
}();

// ---- The sweep ----

constexpr std::size_t sweep_rows = 1000000;
constexpr std::uint64_t day_ms = 86400000;
constexpr std::uint64_t sweep_now_ms = 100 * day_ms;

// A store with 1M ledger rows: half current, half retired a day before the sweep's time, each
// with a one-chunk manifest of its own chunk; a 30-day keeping time forgets none of them, so
// every sweep does the same work.
struct SweepFile {
  std::filesystem::path path = bench_file("sweep-1m");
  std::unique_ptr<meta::MetaStore> store;

  SweepFile() {
    { auto s = meta::MetaStore::open(path); VORN_CHECK(s.has_value(), "create"); }
    {
      auto db = kv::Db::open(path);
      VORN_CHECK(db.has_value(), "open");
      auto w = db->write(kv::Durability::Durable);
      VORN_CHECK(w.has_value(), "write");
      for (std::size_t i = 0; i < sweep_rows; ++i) {
        model::ContentHash h;
        for (int b = 0; b < 8; ++b) h.bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
        meta::VersionEntry e;
        e.file = NodeId::make();
        e.version = meta::FileVersion{meta::VersionId::make(),
                                      *model::Manifest::make(4096, {model::ChunkRef{0, 4096, h}}),
                                      model::TxnKey::make(), 1};
        e.name = "file " + std::to_string(i) + ".txt";
        e.installed_ms = 1;
        if (i % 2 == 1) e.retired = meta::Retired{meta::Retired::Superseded{sweep_now_ms - day_ms}};
        e.seq = i + 1;
        VORN_CHECK(versions_table.put(*w, meta::store::version_key(e.file, e.version.id), meta::store::encode_cbor(e))
                       .has_value(),
                   "version");
        const meta::RefRow ref{model::HashAlgorithm::Sha256, h, 1, std::nullopt};
        VORN_CHECK(refs_table.put(*w, model::ShardKey{model::HashAlgorithm::Sha256, h}.path(), meta::store::encode_cbor(ref))
                       .has_value(),
                   "ref");
      }
      VORN_CHECK(w->commit().has_value(), "commit");
    }
    auto s = meta::MetaStore::open(path);
    VORN_CHECK(s.has_value(), "open");
    store = std::make_unique<meta::MetaStore>(std::move(*s));
  }
  ~SweepFile() {
    store.reset();
    (void)kv::remove_database(path);
  }
};

SweepFile& sweep_file() {
  static SweepFile f;
  return f;
}

void store_sweep(benchmark::State& state) {
  SweepFile& f = sweep_file();
  for (auto _ : state) {
    auto swept = f.store->sweep_holding(sweep_now_ms, 30 * day_ms, day_ms, {});
    VORN_CHECK(swept.has_value(), swept ? "" : swept.error().text());
    VORN_CHECK(swept->versions_forgotten == 0, "the sweep must not change the ledger");
    benchmark::DoNotOptimize(swept->deletable.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sweep_rows));
}

void limit_sqlite_scan_versions(benchmark::State& state) {
  SweepFile& f = sweep_file();
  sqlite3* db = nullptr;
  VORN_CHECK(sqlite3_open_v2(f.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open");
  sqlite3_stmt* scan = nullptr;
  VORN_CHECK(sqlite3_prepare_v2(db, "SELECT k, v FROM versions ORDER BY k", -1, &scan, nullptr) == SQLITE_OK, "prepare");
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_blob(scan, 0));
      benchmark::DoNotOptimize(sqlite3_column_blob(scan, 1));
      bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(scan, 0) + sqlite3_column_bytes(scan, 1));
    }
    sqlite3_reset(scan);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(scan);
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sweep_rows));
}

BENCHMARK(store_sweep)->Name("store/sweep/1M")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(limit_sqlite_scan_versions)->Name("limit/sqlite/scan/versions_1M")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
