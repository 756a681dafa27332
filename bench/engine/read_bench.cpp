// The engine's read path beside its limits:
//   read/warm/1MiB          Engine::read of 1 MiB from chunks in the memory cache, each read inside
//                           one chunk (the answer is a view of the cached chunk), called on the
//                           engine's runtime
//   read/warm/1MiB/across   the same across a chunk border (one allocation and copy of 1 MiB)
//   limit/memcpy/1MiB       copying 1 MiB between two buffers
//   read/cold/256MiB        Engine::read of a 256 MiB file in 64 MiB reads from s3rver on loopback,
//                           the cache emptied before each pass (read-ahead on, as configured)
//   read/cold/256MiB/memory-only   the same with the memory tier only (no disk cache writes)
//   ref/boto3/read/256MiB   boto3 with 8 threads getting the same 32 objects, same server, same run
//                           (a subprocess; its own timing of the transfers is the iteration time)
// The s3rver cases need VORN_BENCH_S3RVER_URL (or VORN_TEST_S3RVER_URL) and, for boto3,
// VORN_TEST_BOTO3_PYTHON and VORN_TEST_TOOLS_DIR; tools/s3/peers.sh start sets them all.
// Compare a case with its reference across interleaved repetitions:
//   engine_bench --benchmark_filter='read/|limit/memcpy|boto3/read' --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vorn/bench/s3rver.h"
#include "vorn/bench/support.h"
#include "vorn/engine/engine.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/model/encoder.h"
#include "vorn/runtime/runtime.h"
#include "vorn/storage/s3_store.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn;
using engine::EngineProbe;
constexpr std::size_t mib = 1 << 20;
constexpr std::uint32_t chunk_bytes = 8 * mib;
constexpr std::size_t cold_file = 256 * mib;
constexpr std::size_t cold_read = 64 * mib;
constexpr int boto3_threads = 8;


using vorn::bench::Dir;
using vorn::bench::env;
using vorn::bench::random_bytes;
using vorn::bench::s3rver_url;
std::string bucket() { return vorn::bench::s3rver_bucket(); }


storage::SharedStore s3rver_store(const std::string& url) { return vorn::bench::s3rver_store(url, "bench"); }

// One engine over `inner` with a file of `size` random bytes made durable in it.
struct Drive {
  Dir dir;
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 4, .blocking_threads = 4}};
  std::shared_ptr<engine::Engine> engine;
  meta::NodeId id;
  std::vector<model::ShardKey> keys;

  Drive(const char* name, std::size_t size, std::optional<storage::SharedStore> inner, bool disk_cache = true)
      : dir(name) {
    storage::SharedStore store =
        inner ? *inner : *storage::S3Store::local_dir(dir.path / "blobs", rt.executor());
    auto config = engine::EngineConfig::make(dir.path / "drive");
    config.trash_dir = dir.path / "trash";
    config.cache = storage::CacheOptions{.dir = dir.path / "cache", .min_free_bytes = 0};
    if (!disk_cache) config.cache->l2_max_bytes = 0;
    engine::EngineHost host;
    host.executor = rt.executor();
    host.blocking = &rt.blocking();
    auto opened = rt.block_on(engine::Engine::open(std::move(config), store, std::move(host)));
    if (!opened) std::abort();
    engine = *opened;

    const base::Bytes data = random_bytes(size, size);
    auto enc = model::StreamEncoder::make(model::FixedChunker::make(chunk_bytes));
    auto chunks = enc.push(data);
    auto done = std::move(enc).finish();
    if (!done) std::abort();
    for (auto& c : done->second) chunks.push_back(std::move(c));
    for (const auto& c : chunks) {
      keys.push_back(c.key);
      if (!rt.block_on(store->put(c.key, c.stored))) std::abort();
    }
    id = EngineProbe::with_meta_mut(*engine, [&](meta::MetaStore& s) {
      auto made = s.create_file(meta::NodeId{}, "bench");
      if (!made || !s.set_content(*made, done->first, model::WriteState::ContentDurable)) std::abort();
      return *made;
    });
  }

  std::size_t read(std::uint64_t offset, std::uint64_t len) {
    auto r = rt.block_on(engine->read(id, offset, len));
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->data());
    return r->size();
  }
};

void warm_read(benchmark::State& state, std::uint64_t first_offset) {
  // 32 MiB: four chunks, within the memory tier's default 64 MiB.
  Drive d("warm", 32 * mib, std::nullopt);
  if (d.read(0, 32 * mib) != 32 * mib) std::abort();
  // The loop runs on the engine's runtime, as the front ends' requests do, so what is measured is
  // the read itself and not a hop between threads per call.
  d.rt.block_on([&]() -> boost::asio::awaitable<void> {
    std::uint64_t at = first_offset;
    for (auto _ : state) {
      auto r = co_await d.engine->read(d.id, at, mib);
      if (!r || r->size() != mib) std::abort();
      benchmark::DoNotOptimize(r->data());
      at += chunk_bytes;
      if (at + mib > 32 * mib) at = first_offset;
    }
  }());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib));
}

void memcpy_limit(benchmark::State& state) {
  const base::Bytes from = random_bytes(mib, 1);
  base::Bytes to(mib);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), mib);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib));
}

// Made once per process: the 256 MiB of objects on s3rver and the engines reading them (one with
// the disk cache, one with the memory tier only).
Drive* cold_drive(bool disk_cache = true) {
  static std::unique_ptr<Drive> with_disk, memory_only;
  auto& d = disk_cache ? with_disk : memory_only;
  if (!d) {
    const auto url = s3rver_url();
    if (url) d = std::make_unique<Drive>("cold", cold_file, s3rver_store(*url), disk_cache);
  }
  return d.get();
}

void cold_read_case(benchmark::State& state, bool disk_cache) {
  Drive* d = cold_drive(disk_cache);
  if (d == nullptr) return state.SkipWithError("no s3rver: set VORN_BENCH_S3RVER_URL (tools/s3/peers.sh start)");
  for (auto _ : state) {
    state.PauseTiming();
    EngineProbe::cache(*d->engine)->clear_with(true);
    state.ResumeTiming();
    for (std::uint64_t at = 0; at < cold_file; at += cold_read) {
      if (d->read(at, cold_read) != cold_read) std::abort();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cold_file));
  state.counters["store_gets"] = static_cast<double>(d->engine->remote_gets());
}

void boto3_read_ref(benchmark::State& state) {
  Drive* d = cold_drive();
  const auto url = s3rver_url();
  const auto python = env("VORN_TEST_BOTO3_PYTHON");
  const auto tools = env("VORN_TEST_TOOLS_DIR");
  if (d == nullptr || !url || !python || !tools) return state.SkipWithError("no s3rver or boto3 (tools/s3/peers.sh start)");
  std::string cmd = *python + " " + *tools + "/s3/boto3_read.py " + *url + " " + bucket() + " " +
                    std::to_string(boto3_threads);
  for (const auto& k : d->keys) cmd += " " + k.path();
  vorn::bench::time_boto3(state, cmd, static_cast<double>(cold_file));
}

BENCHMARK_CAPTURE(warm_read, inside, 0)->Name("read/warm/1MiB")->UseRealTime();
BENCHMARK_CAPTURE(warm_read, across, chunk_bytes - mib / 2)->Name("read/warm/1MiB/across")->UseRealTime();
BENCHMARK(memcpy_limit)->Name("limit/memcpy/1MiB")->UseRealTime();
BENCHMARK_CAPTURE(cold_read_case, disk, true)
    ->Name("read/cold/256MiB")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(cold_read_case, memory, false)
    ->Name("read/cold/256MiB/memory-only")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(boto3_read_ref)->Name("ref/boto3/read/256MiB")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
