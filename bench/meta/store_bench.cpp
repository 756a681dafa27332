// The metadata store against the limits it is built on:
// - `store/mutate/{relaxed,durable}`: local mutations (a file made in a folder: one log row and
//   one name row in one transaction) per second, beside `limit/sqlite/insert/*`;
// - `store/replay/100k`: opening a store of 100k log rows over a 100k-node snapshot, beside
//   `store/replay/100k/decode`, `wal::decode` of the same rows alone (goal: at most twice it);
// - `store/open/1M`: opening a compacted store of 1M nodes, beside `store/open/1M/from_snapshot`,
//   decoding the same snapshot bytes and building the tree from them.
// The files go under VORN_BENCH_DIR, else the system's temporary directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "trees.h"
#include "vorn/base/check.h"
#include "vorn/kv/db.h"
#include "vorn/kv/file.h"
#include "vorn/kv/table.h"
#include "vorn/meta/store.h"
#include "vorn/meta/wal.h"

namespace {

using namespace vorn;
using meta::NodeId;
using meta::WalRecord;

using vorn::bench::bench_file;

void store_mutate(benchmark::State& state, bool relaxed) {
  const auto path = bench_file(relaxed ? "store-relaxed" : "store-durable");
  {
    auto s = meta::MetaStore::open(path);
    VORN_CHECK(s.has_value(), "open");
    s->set_relaxed(relaxed);
    const NodeId folder = *s->mkdir(NodeId::ROOT, "Documents");
    std::uint64_t i = 0;
    for (auto _ : state) {
      auto made = s->create_file(folder, "Quarterly report draft " + std::to_string(++i) + ".txt");
      VORN_CHECK(made.has_value(), "create_file");
    }
  }
  (void)kv::remove_database(path);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// A mutation that makes no ledger change (a mode flipped back and forth): one log row per
// commit, as in the limit, to show what the name-history row of the others costs.
void store_mutate_mode(benchmark::State& state) {
  const auto path = bench_file("store-mode");
  {
    auto s = meta::MetaStore::open(path);
    VORN_CHECK(s.has_value(), "open");
    s->set_relaxed(true);
    const NodeId folder = *s->mkdir(NodeId::ROOT, "Documents");
    std::uint32_t mode = 0700;
    for (auto _ : state) {
      mode = mode == 0700 ? 0755 : 0700;
      VORN_CHECK(s->set_mode(folder, mode).has_value(), "set_mode");
    }
  }
  (void)kv::remove_database(path);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(store_mutate_mode)->Name("store/mutate/relaxed/no_ledger")->UseRealTime();
BENCHMARK_CAPTURE(store_mutate, relaxed, true)->Name("store/mutate/relaxed")->UseRealTime();
BENCHMARK_CAPTURE(store_mutate, durable, false)->Name("store/mutate/durable")->UseRealTime();

constexpr kv::Table<kv::U64, kv::Blob> wal_table{"wal"};
constexpr kv::Table<kv::Text, kv::Blob> snapshot_table{"snapshot"};

meta::Tree tree_of(std::size_t nodes) { return vorn::bench::tree_of(nodes); }

// A store file with the snapshot of `base` and `rows` local rows after it (files made in one
// folder of the snapshot), opened once so that its ledger backfill is done.
struct StoreFile {
  std::filesystem::path path;
  std::vector<std::vector<std::uint8_t>> rows;
  std::vector<std::uint8_t> snapshot;

  StoreFile(const std::string& name, std::size_t nodes, std::size_t rows_count) : path(bench_file(name)) {
    meta::Tree base = tree_of(nodes);
    snapshot = base.encode_snapshot();
    // The new files go round the snapshot's folders, as a drive's changes spread over it.
    std::vector<NodeId> folders;
    if (auto top = base.readdir(NodeId::ROOT))
      for (const auto& e : *top) folders.push_back(e.node->id);
    if (folders.empty()) folders.push_back(NodeId::ROOT);
    for (std::size_t i = 0; i < rows_count; ++i)
      rows.push_back(meta::wal::encode({meta::wal::Entry::Local{WalRecord{WalRecord::CreateFile{
          NodeId::make(), folders[i % folders.size()], "later " + std::to_string(i) + ".txt", 2}}}}));
    {
      { auto s = meta::MetaStore::open(path); VORN_CHECK(s.has_value(), "create"); }
      auto db = kv::Db::open(path);
      VORN_CHECK(db.has_value(), "open");
      auto w = db->write(kv::Durability::Durable);
      VORN_CHECK(w.has_value(), "write");
      VORN_CHECK(snapshot_table.put(*w, "tree", snapshot).has_value(), "snapshot");
      for (std::size_t i = 0; i < rows.size(); ++i) VORN_CHECK(wal_table.put(*w, i + 1, rows[i]).has_value(), "row");
      VORN_CHECK(w->commit().has_value(), "commit");
    }
    // One open before the measured ones, so that each of those does the same work.
    auto s = meta::MetaStore::open(path);
    VORN_CHECK(s.has_value(), s ? "" : s.error().text());
  }
  ~StoreFile() { (void)kv::remove_database(path); }
};

StoreFile& replay_file() {
  static StoreFile f("replay-100k", 100000, 100000);
  return f;
}

void store_replay(benchmark::State& state) {
  StoreFile& f = replay_file();
  for (auto _ : state) {
    auto s = meta::MetaStore::open(f.path);
    VORN_CHECK(s.has_value(), "open");
    benchmark::DoNotOptimize(s->tree().node_count());
  }
  state.counters["rows"] = static_cast<double>(f.rows.size());
}

void store_replay_decode(benchmark::State& state) {
  StoreFile& f = replay_file();
  for (auto _ : state) {
    for (const auto& r : f.rows) {
      auto e = meta::wal::decode(r);
      benchmark::DoNotOptimize(e);
    }
  }
  state.counters["rows"] = static_cast<double>(f.rows.size());
}

// The snapshot of the same store alone, decoded and built: the part of opening that is not replay.
void store_replay_snapshot(benchmark::State& state) {
  StoreFile& f = replay_file();
  for (auto _ : state) {
    auto snap = meta::decode_snapshot(f.snapshot);
    VORN_CHECK(snap.has_value(), "decode");
    auto t = meta::Tree::from_snapshot(std::move(*snap));
    VORN_CHECK(t.has_value(), "from_snapshot");
    benchmark::DoNotOptimize(t->node_count());
  }
}

// The rows decoded and applied to a tree built from the snapshot beforehand (not timed): what
// replay itself costs the tree, without the database.
void store_replay_apply(benchmark::State& state) {
  StoreFile& f = replay_file();
  auto built = meta::Tree::from_snapshot(*meta::decode_snapshot(f.snapshot));
  VORN_CHECK(built.has_value(), "from_snapshot");
  for (auto _ : state) {
    state.PauseTiming();
    meta::Tree t = *built;
    state.ResumeTiming();
    for (const auto& r : f.rows) {
      auto e = meta::wal::decode(r);
      VORN_CHECK(e.has_value(), "decode");
      VORN_CHECK(t.apply(std::get<meta::wal::Entry::Local>(e->v).record).has_value(), "apply");
    }
    benchmark::DoNotOptimize(t.node_count());
    state.PauseTiming();
    { meta::Tree gone = std::move(t); }
    state.ResumeTiming();
  }
}

BENCHMARK(store_replay_apply)->Name("store/replay/100k/decode_apply")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(store_replay_snapshot)->Name("store/replay/100k/snapshot")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(store_replay)->Name("store/replay/100k")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(store_replay_decode)->Name("store/replay/100k/decode")->Unit(benchmark::kMillisecond)->UseRealTime();

StoreFile& open_file() {
  static StoreFile f("open-1m", 1000000, 0);
  return f;
}

void store_open(benchmark::State& state) {
  StoreFile& f = open_file();
  for (auto _ : state) {
    auto s = meta::MetaStore::open(f.path);
    VORN_CHECK(s.has_value(), "open");
    benchmark::DoNotOptimize(s->tree().node_count());
  }
  state.counters["snapshot_bytes"] = static_cast<double>(f.snapshot.size());
}

void store_open_from_snapshot(benchmark::State& state) {
  StoreFile& f = open_file();
  for (auto _ : state) {
    auto snap = meta::decode_snapshot(f.snapshot);
    VORN_CHECK(snap.has_value(), "decode");
    auto t = meta::Tree::from_snapshot(std::move(*snap));
    VORN_CHECK(t.has_value(), "from_snapshot");
    benchmark::DoNotOptimize(t->node_count());
  }
}

BENCHMARK(store_open)->Name("store/open/1M")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(store_open_from_snapshot)
    ->Name("store/open/1M/from_snapshot")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
