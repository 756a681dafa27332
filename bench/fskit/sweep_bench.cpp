// The chunk sweeper against the deletes it is made of, over s3rver, in one run:
//   sweep/10k          one `Engine::sweep` that forgets 100 retired versions of 100 chunks each
//                      and deletes their 10,000 chunks from s3rver: the plan, the check of each
//                      chunk's count and the forgetting included
//   limit/delete/10k   10,000 chunks of the same size deleted straight from the store, one at a
//                      time, as the sweep deletes them
// Goal: sweep ≥ 0.8 × limit. Both need VORN_BENCH_S3RVER_URL (or VORN_TEST_S3RVER_URL; scripts/peers
// start sets it). Compare across interleaved repetitions:
//   fskit_bench --benchmark_filter='sweep/|delete/' --benchmark_repetitions=9
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vorn/bench/s3rver.h"
#include "vorn/bench/support.h"
#include "vorn/engine/engine.h"
#include "vorn/model/encoder.h"
#include "vorn/runtime/runtime.h"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t chunk_bytes = 1024;
constexpr std::size_t files = 100;
constexpr std::size_t chunks_per_file = 100;
constexpr std::size_t file_bytes = chunk_bytes * chunks_per_file;
constexpr std::size_t chunk_count = files * chunks_per_file;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sweep_bench: %s failed\n", what);
    std::abort();
  }
}

runtime::Runtime& rt() {
  static runtime::Runtime r{runtime::Runtime::Options{.threads = 4, .blocking_threads = 4}};
  return r;
}

// Different bytes every time, so no chunk is one the store already holds.
base::Bytes next_file() {
  static std::uint64_t seed = static_cast<std::uint64_t>(::getpid()) << 24;
  return bench::random_bytes(file_bytes, ++seed);
}

// An engine over s3rver that sweeps whatever is retired at once; no task sweeps behind the
// benchmark's back, and no cache stands between the sweep and the store.
struct Drive {
  bench::Dir dir{"sweep"};
  std::shared_ptr<engine::Engine> engine;
  std::size_t made = 0;

  explicit Drive(const storage::SharedStore& store) {
    auto config = engine::EngineConfig::make(dir.path / "drive");
    config.trash_dir = dir.path / "trash";
    config.cache.reset();
    config.chunk_size = chunk_bytes;
    config.local_reserve = 0;
    config.flush_after = std::chrono::hours(1);
    config.longest_wait = std::chrono::hours(1);
    config.large_file_bytes = 0;
    config.sweep_every = engine::Duration::zero();
    config.version_retention = engine::Duration::zero();
    config.unreferenced_grace = engine::Duration::zero();
    engine::EngineHost host;
    host.executor = rt().executor();
    host.blocking = &rt().blocking();
    auto opened = rt().block_on(engine::Engine::open(std::move(config), store, std::move(host)));
    check(opened.has_value(), "open");
    engine = *opened;
  }

  // Files of `chunks_per_file` chunks each, made durable (their chunks stored) and unlinked.
  void retire_files() {
    for (std::size_t i = 0; i < files; ++i) {
      const std::string name = "f" + std::to_string(made++);
      auto id = engine->create(meta::NodeId::ROOT, name);
      check(id.has_value(), "create");
      const base::Bytes bytes = next_file();
      check(rt().block_on(engine->write(*id, 0, bytes)).has_value(), "write");
      check(rt().block_on(engine->flush(*id)).has_value(), "flush");
      check(engine->unlink(meta::NodeId::ROOT, name).has_value(), "unlink");
    }
  }
};

void sweep_case(benchmark::State& state) {
  const auto url = bench::s3rver_url();
  if (!url) return state.SkipWithError("no s3rver: set VORN_BENCH_S3RVER_URL (scripts/peers start)");
  Drive drive(bench::s3rver_store(*url, "sweep-bench"));
  for (auto _ : state) {
    drive.retire_files();
    const std::uint64_t before = drive.engine->chunks_deleted();
    const auto start = Clock::now();
    check(rt().block_on(drive.engine->sweep()).has_value(), "sweep");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    check(drive.engine->chunks_deleted() - before == chunk_count, "every chunk deleted");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunk_count));
}

boost::asio::awaitable<void> put_from(storage::SharedStore store, const std::vector<model::EncodedChunk>& chunks,
                                      std::size_t& next) {
  while (next < chunks.size()) {
    const auto& c = chunks[next++];  // the loops take turns on one strand
    auto put = co_await store->put(c.key, c.stored);
    check(put.has_value(), "put");
  }
}

// Puts the chunks four at a time (setting up, not measured).
boost::asio::awaitable<void> put_all(storage::SharedStore store, const std::vector<model::EncodedChunk>& chunks) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::size_t next = 0;
  co_await (put_from(store, chunks, next) && put_from(store, chunks, next) && put_from(store, chunks, next) &&
            put_from(store, chunks, next));
}

boost::asio::awaitable<void> delete_each(storage::SharedStore store, const std::vector<model::EncodedChunk>& chunks) {
  for (const auto& c : chunks) {
    auto gone = co_await store->delete_(c.key);
    check(gone.has_value(), "delete");
  }
}

void delete_limit(benchmark::State& state) {
  const auto url = bench::s3rver_url();
  if (!url) return state.SkipWithError("no s3rver: set VORN_BENCH_S3RVER_URL (scripts/peers start)");
  const storage::SharedStore store = bench::s3rver_store(*url, "sweep-bench");
  for (auto _ : state) {
    std::vector<model::EncodedChunk> chunks;
    chunks.reserve(chunk_count);
    for (std::size_t i = 0; i < files; ++i) {
      auto enc = model::StreamEncoder::make(model::FixedChunker::make(chunk_bytes));
      auto part = enc.push(next_file());
      auto done = std::move(enc).finish();
      check(done.has_value(), "encode");
      for (auto& c : part) chunks.push_back(std::move(c));
      for (auto& c : done->second) chunks.push_back(std::move(c));
    }
    check(chunks.size() == chunk_count, "chunk count");
    rt().block_on(put_all(store, chunks));
    const auto start = Clock::now();
    rt().block_on(delete_each(store, chunks));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunk_count));
}

BENCHMARK(sweep_case)->Name("sweep/10k")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(delete_limit)->Name("limit/delete/10k")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
