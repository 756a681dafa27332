// Early streaming against the bare upload it stands on, over s3rver, in one run:
//   stream/256MiB       a writer writes a 256 MiB file flat out in 1 MiB pieces while the engine's
//                       streamer sends its chunks; the time from the first write until all 32
//                       chunks are in the store (bytes/s: what the streamer sent per second)
//   ref/put2/256MiB     the same 32 chunks, encoded beforehand, put in a loop with 2 in flight
// Goal: stream ≥ 0.9 × ref. Both need VORN_BENCH_S3RVER_URL (or VORN_TEST_S3RVER_URL; tools/s3/
// peers.sh start sets it). Compare across interleaved repetitions:
//   engine_bench --benchmark_filter='stream/|put2/' --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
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
using Clock = std::chrono::steady_clock;
constexpr std::size_t mib = 1 << 20;
constexpr std::uint32_t chunk_bytes = 8 * mib;
constexpr std::size_t file_bytes = 256 * mib;
constexpr std::size_t chunk_count = file_bytes / chunk_bytes;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "stream_bench: %s failed\n", what);
    std::abort();
  }
}

using vorn::bench::Dir;
using vorn::bench::random_bytes;
using vorn::bench::s3rver_url;
storage::SharedStore s3rver_store(const std::string& url) { return vorn::bench::s3rver_store(url, "stream-bench"); }

// The same runtime for both cases, as the daemon has one.
runtime::Runtime& rt() {
  static runtime::Runtime r{runtime::Runtime::Options{.threads = 4, .blocking_threads = 4}};
  return r;
}

// Different bytes every iteration, so no chunk is ever one the store or the engine already knows.
base::Bytes next_file() {
  static std::uint64_t seed = static_cast<std::uint64_t>(::getpid()) << 20;
  return random_bytes(file_bytes, ++seed);
}

std::vector<model::EncodedChunk> encode(const base::Bytes& bytes) {
  auto enc = model::StreamEncoder::make(model::FixedChunker::make(chunk_bytes));
  auto chunks = enc.push(bytes);
  auto done = std::move(enc).finish();
  check(done.has_value(), "encode");
  for (auto& c : done->second) chunks.push_back(std::move(c));
  return chunks;
}

// Keeps s3rver's folder small across repetitions.
void remove_all(const storage::SharedStore& store, const std::vector<model::EncodedChunk>& chunks) {
  for (const auto& c : chunks) (void)rt().block_on(store->delete_(c.key));
}

void stream_case(benchmark::State& state) {
  const auto url = s3rver_url();
  if (!url) return state.SkipWithError("no s3rver: set VORN_BENCH_S3RVER_URL (tools/s3/peers.sh start)");
  const storage::SharedStore store = s3rver_store(*url);
  for (auto _ : state) {
    Dir dir;
    const base::Bytes bytes = next_file();
    auto config = engine::EngineConfig::make(dir.path / "drive");
    config.trash_dir = dir.path / "trash";
    config.cache.reset();
    config.flush_after = std::chrono::hours(1);  // the file is streamed, never finalized, here
    config.large_file_quiet = std::chrono::hours(1);
    config.longest_wait = std::chrono::hours(1);
    engine::EngineHost host;
    host.executor = rt().executor();
    host.blocking = &rt().blocking();
    auto opened = rt().block_on(engine::Engine::open(std::move(config), store, std::move(host)));
    check(opened.has_value(), "open");
    auto e = *opened;
    auto id =
        EngineProbe::with_meta_mut(*e, [](meta::MetaStore& m) { return m.create_file(meta::NodeId::ROOT, "large"); });
    check(id.has_value(), "create");

    const auto start = Clock::now();
    std::atomic<bool> writing{true};
    Clock::time_point first_sent{};
    std::thread watch([&] {
      while (e->io_stats().early_chunks == 0 && writing) std::this_thread::sleep_for(std::chrono::microseconds(200));
      first_sent = Clock::now();
    });
    for (std::size_t at = 0; at < file_bytes; at += mib) {
      check(rt().block_on(e->write(*id, at, std::span(bytes.data() + at, mib))).has_value(), "write");
    }
    const auto written = Clock::now();
    std::uint64_t at_written = e->io_stats().early_chunks;
    while (e->io_stats().early_chunks < chunk_count) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto streamed = Clock::now();
    writing = false;
    watch.join();
    state.SetIterationTime(std::chrono::duration<double>(streamed - start).count());
    state.counters["write_s"] = std::chrono::duration<double>(written - start).count();
    state.counters["sent_by_then"] = static_cast<double>(at_written);
    state.counters["first_s"] = std::chrono::duration<double>(first_sent - start).count();
    check(e->remote_stats().puts == chunk_count, "one put per chunk");

    e.reset();
    remove_all(store, encode(bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}

boost::asio::awaitable<void> put_from(storage::SharedStore store, const std::vector<model::EncodedChunk>& chunks,
                                      std::size_t& next) {
  while (next < chunks.size()) {
    const auto& c = chunks[next++];  // both loops run on one strand each, taking turns on `next`
    auto put = co_await store->put(c.key, c.stored);
    check(put.has_value(), "put");
  }
}

boost::asio::awaitable<void> put_two_at_a_time(storage::SharedStore store, const std::vector<model::EncodedChunk>& chunks) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::size_t next = 0;
  co_await (put_from(store, chunks, next) && put_from(store, chunks, next));
}

void put2_ref(benchmark::State& state) {
  const auto url = s3rver_url();
  if (!url) return state.SkipWithError("no s3rver: set VORN_BENCH_S3RVER_URL (tools/s3/peers.sh start)");
  const storage::SharedStore store = s3rver_store(*url);
  for (auto _ : state) {
    const auto chunks = encode(next_file());
    const auto start = Clock::now();
    rt().block_on(put_two_at_a_time(store, chunks));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    remove_all(store, chunks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}

BENCHMARK(stream_case)->Name("stream/256MiB")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(put2_ref)->Name("ref/put2/256MiB")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
