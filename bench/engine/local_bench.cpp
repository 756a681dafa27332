// The local services' walks beside a plain walk of the same tree:
// - `pins/refresh/100k`: `Pins::refresh` of one Keep Downloaded root over 100,000 files with
//   content (100 folders of 1,000), nothing changed since the last refresh;
// - `tree/walk/100k`: a walk of the same subtree, reading each file's chunk list;
//   goal: the refresh at most 2× the walk;
// - `badges/item_view/folder/10k`: `Engine::item_view` of a folder with 10,000 items below it (pulled
//   from another device, so synced), 100 of them with records still in the outbox;
// - `tree/walk/10k`: a walk of that folder's subtree under the metadata read lock;
//   goal: the badge at most 2× the walk.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vorn/bench/support.h"
#include "vorn/engine/engine.h"
#include "vorn/engine/pins.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/sync_double.h"
#include "vorn/meta/store.h"
#include "vorn/meta/tree.h"
#include "vorn/runtime/runtime.h"
#include "vorn/storage/s3_store.h"

namespace {

using namespace vorn;
using engine::EngineProbe;
using vorn::bench::Dir;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "local_bench: %s failed\n", what);
    std::abort();
  }
}

// Nodes and chunk references seen by a walk, so the compiler keeps the walk.
std::uint64_t walk(const meta::Tree& tree, const meta::NodeId& top) {
  std::uint64_t seen = 0;
  std::vector<meta::NodeId> stack{top};
  while (!stack.empty()) {
    const meta::NodeId id = stack.back();
    stack.pop_back();
    auto n = tree.get(id);
    if (!n) continue;
    ++seen;
    if ((*n)->kind.is_folder()) {
      if (auto children = tree.readdir(id)) {
        for (const auto& c : *children) stack.push_back(c.node->id);
      }
    } else if (const meta::Content* c = (*n)->content()) {
      seen += c->version.manifest.chunk_list().size();
    }
  }
  return seen;
}

// 100 folders of 1,000 files under one folder, each file with a version of one chunk.
struct KeptTree {
  meta::Tree tree = meta::Tree::make(1);
  meta::NodeId top = meta::NodeId::make();

  KeptTree() {
    apply(meta::WalRecord{meta::WalRecord::CreateFolder{top, meta::NodeId::ROOT, "kept", 1}});
    std::uint64_t n = 0;
    for (int f = 0; f < 100; ++f) {
      const meta::NodeId folder = meta::NodeId::make();
      apply(meta::WalRecord{meta::WalRecord::CreateFolder{folder, top, "folder " + std::to_string(f), 1}});
      for (int i = 0; i < 1000; ++i) {
        const meta::NodeId file = meta::NodeId::make();
        apply(meta::WalRecord{meta::WalRecord::CreateFile{file, folder, "file " + std::to_string(i), 1}});
        const std::string seed = std::to_string(++n);
        const auto hash = model::hash(model::HashAlgorithm::Sha256,
                                      std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
        auto manifest = model::Manifest::make(8 << 20, {model::ChunkRef{0, 4096, hash}});
        check(manifest.has_value(), "manifest");
        meta::WalRecord::SetContent set;
        set.file = file;
        set.version = meta::FileVersion{meta::VersionId::make(), *manifest, model::TxnKey::make(), 1};
        set.state = model::WriteState::ContentDurable;
        set.at_ms = 1;
        apply(meta::WalRecord{set});
      }
    }
  }
  void apply(const meta::WalRecord& r) { check(tree.apply(r).has_value(), "apply"); }
};

const KeptTree& kept_tree() {
  static const KeptTree t;
  return t;
}

void pins_refresh(benchmark::State& state) {
  const KeptTree& t = kept_tree();
  engine::Pins pins({{t.top, 1}});
  (void)pins.refresh(t.tree);  // what follows finds nothing changed
  for (auto _ : state) {
    auto delta = pins.refresh(t.tree);
    benchmark::DoNotOptimize(delta);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100'000);
}

void tree_walk_100k(benchmark::State& state) {
  const KeptTree& t = kept_tree();
  for (auto _ : state) benchmark::DoNotOptimize(walk(t.tree, t.top));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100'000);
}

// An engine with a sync client standing in for the real one, and a folder of 10,000 items pulled
// from another device, 100 of them changed here since.
struct BadgeDrive {
  Dir dir{"badges"};
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 2}};
  std::shared_ptr<engine::testing::SyncDouble> sync = std::make_shared<engine::testing::SyncDouble>();
  std::shared_ptr<engine::Engine> engine;
  meta::NodeId top = meta::NodeId::make();

  BadgeDrive() {
    auto c = engine::EngineConfig::make(dir.path / "drive");
    c.trash_dir = dir.path / "trash";
    c.cache.reset();
    c.paused = true;
    c.local_reserve = 0;
    c.sync = sync::SyncConfig{.server = "http://127.0.0.1:1"};
    auto store = storage::S3Store::local_dir(dir.path / "blobs", rt.executor());
    check(store.has_value(), "store");
    engine::EngineHost h;
    h.executor = rt.executor();
    h.blocking = &rt.blocking();
    h.start_sync = engine::testing::SyncDouble::starter(sync);
    auto e = rt.block_on(engine::Engine::open(std::move(c), *store, std::move(h)));
    check(e.has_value(), "open");
    engine = *e;

    const meta::DeviceId other = meta::DeviceId::make();
    std::uint64_t gseq = 0;
    std::vector<meta::GlobalRecord> page;
    auto add = [&](meta::WalRecord r) {
      ++gseq;
      page.push_back(meta::GlobalRecord{gseq, other, gseq, std::move(r)});
      if (page.size() == 1000) flush_page(page);
    };
    add(meta::WalRecord{meta::WalRecord::CreateFolder{top, meta::NodeId::ROOT, "shared", 1}});
    std::vector<meta::NodeId> files;
    for (int f = 0; f < 100; ++f) {
      const meta::NodeId folder = meta::NodeId::make();
      add(meta::WalRecord{meta::WalRecord::CreateFolder{folder, top, "folder " + std::to_string(f), 1}});
      for (int i = 0; i < 99; ++i) {
        const meta::NodeId file = meta::NodeId::make();
        add(meta::WalRecord{meta::WalRecord::CreateFile{file, folder, "file " + std::to_string(i), 1}});
        if (i == 0) files.push_back(file);
      }
    }
    flush_page(page);
    // One file a folder changed here: 100 records in the outbox.
    for (const auto& id : files) check(engine->set_mode(id, 0600).has_value(), "set_mode");
  }
  ~BadgeDrive() {
    if (engine) (void)rt.block_on(engine->shutdown());
  }
  void flush_page(std::vector<meta::GlobalRecord>& page) {
    if (page.empty()) return;
    auto r = EngineProbe::with_meta_mut(*engine, [&](meta::MetaStore& s) {
      return s.commit_remote_page(std::span(page), [](const meta::Tree&, const meta::GlobalRecord&) {});
    });
    check(r.has_value(), "pull");
    page.clear();
  }
};

void badges_item_view(benchmark::State& state) {
  BadgeDrive d;
  auto first = d.engine->item_view(d.top);
  check(first.has_value() && first->state == engine::ItemState::Pending, "a folder with changes below shows them");
  for (auto _ : state) {
    auto v = d.engine->item_view(d.top);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10'000);
}

void tree_walk_10k(benchmark::State& state) {
  BadgeDrive d;
  for (auto _ : state) {
    const auto seen = EngineProbe::with_meta(*d.engine, [&](const meta::MetaStore& m) { return walk(m.tree(), d.top); });
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10'000);
}

}  // namespace

BENCHMARK(pins_refresh)->Name("pins/refresh/100k")->Unit(benchmark::kMillisecond);
BENCHMARK(tree_walk_100k)->Name("tree/walk/100k")->Unit(benchmark::kMillisecond);
BENCHMARK(badges_item_view)->Name("badges/item_view/folder/10k")->Unit(benchmark::kMicrosecond);
BENCHMARK(tree_walk_10k)->Name("tree/walk/10k")->Unit(benchmark::kMicrosecond);
