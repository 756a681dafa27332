// Making files through the engine against the metadata store it records them in:
// - `ns/create`: `Engine::create` of a new name in one folder (the room and allowance checks,
//   the reserved-name checks, the store's record under the "meta" lock, the nudge);
// - `ns/create/meta_store`: `MetaStore::create_file` alone on a store opened as the engine opens
//   it (relaxed commits, no device id), in the same kind of folder.
// Goal: the engine keeps at least 0.8× the store's rate (wall-clock: a commit waits on the disk).
// Both grow one folder by one name per iteration. The files go under VORN_BENCH_DIR, else the system's temporary directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "vorn/bench/engine.h"
#include "vorn/bench/support.h"
#include "vorn/engine/engine.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/meta/store.h"
#include "vorn/runtime/runtime.h"
#include "vorn/storage/s3_store.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn;
using engine::EngineProbe;

using vorn::bench::Dir;

std::string name_of(std::uint64_t i) { return "Quarterly report draft " + std::to_string(i) + ".txt"; }

void engine_create(benchmark::State& state) {
  Dir d;
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 2}};
  auto c = engine::EngineConfig::make(d.path / "drive");
  c.cache.reset();
  const std::shared_ptr<engine::Engine> e = vorn::bench::open_engine(rt, std::move(c), d.path / "blobs");
  auto folder = e->mkdir(meta::NodeId::ROOT, "Documents");
  if (!folder) std::abort();
  std::uint64_t i = 0;
  const auto syncs_before = EngineProbe::with_meta(*e, [](const meta::MetaStore& m) { return m.syncs(); });
  for (auto _ : state) {
    if (!e->create(*folder, name_of(++i))) std::abort();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // The checkpoints the engine's tasks made meanwhile, per create: each is a sync of the store.
  const auto syncs = EngineProbe::with_meta(*e, [](const meta::MetaStore& m) { return m.syncs(); }) - syncs_before;
  state.counters["store_syncs_per_create"] =
      static_cast<double>(syncs) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

void store_create(benchmark::State& state) {
  Dir d;
  auto s = meta::MetaStore::open(d.path / "meta.db");
  if (!s) std::abort();
  s->set_relaxed(true);
  auto folder = s->mkdir(meta::NodeId::ROOT, "Documents");
  if (!folder) std::abort();
  std::uint64_t i = 0;
  for (auto _ : state) {
    if (!s->create_file(*folder, name_of(++i))) std::abort();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(engine_create)->Name("ns/create")->MinTime(1.0)->UseRealTime();
BENCHMARK(store_create)->Name("ns/create/meta_store")->MinTime(1.0)->UseRealTime();
