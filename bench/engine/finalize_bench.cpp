// Finalizing beside the work it cannot avoid, over a local-directory store in one folder:
// - `finalize/64MiB`: `Engine::flush` of a staged 64 MiB file on a sealed drive (freeze, hash,
//   record, seal and put eight 8 MiB chunks, mark, checkpoint, retire);
// - `limit/seal_put/64MiB`: the same eight chunks sealed on the blocking pool and put into the same
//   kind of store, as many at once as the upload seals (4);
//   goal: finalize at least 0.8× the limit's rate;
// - `finalize/flusher/1000x4KiB`: 1,000 staged 4 KiB files made durable by the flusher (the shared
//   checkpoint, 16 finalizes at once), timed from its unpausing to the last one settled;
// - `limit/local_put/1000x4KiB`: the same 1,000 puts, 16 at once;
//   goal: the flusher at least 0.6× the limit's rate.
// Every iteration writes bytes of its own, so no put is skipped as sent already; the store's
// objects are removed between iterations, outside the timing, so the disk is not filled.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorn/bench/engine.h"
#include "vorn/bench/support.h"
#include "vorn/engine/engine.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/model/encoder.h"
#include "vorn/runtime/joinable.h"
#include "vorn/runtime/runtime.h"
#include "vorn/storage/s3_store.h"
#include "vorn/storage/upload.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vorn;
using engine::EngineProbe;
using vorn::bench::Dir;
constexpr std::size_t mib = 1 << 20;
constexpr std::size_t big_len = 64 * mib;
constexpr std::uint32_t chunk_size = 8 << 20;
constexpr std::size_t small_count = 1000;
constexpr std::size_t small_len = 4096;
constexpr std::size_t put_slots = 16;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "finalize_bench: %s failed\n", what);
    std::abort();
  }
}

std::shared_ptr<const model::Keyring> keyring() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 13 + 1);
  const std::string ctx = "finalize-bench-drive";
  const std::vector<model::DriveKey> keys{model::DriveKey(1, k)};
  auto ring = model::Keyring::make(std::span(reinterpret_cast<const std::uint8_t*>(ctx.data()), ctx.size()), keys, 1);
  check(ring.has_value(), "keyring");
  return std::make_shared<const model::Keyring>(std::move(*ring));
}

// Incompressible bytes with `mark` in the first eight bytes of every 4 KiB, so each iteration's
// chunks are new to the store.
base::Bytes marked(const base::Bytes& base, std::uint64_t mark) {
  base::Bytes out = base;
  for (std::size_t at = 0; at + 8 <= out.size(); at += 4096) std::memcpy(out.data() + at, &mark, 8);
  return out;
}

// Empties the store's folder, keeping the folder itself.
void clear(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

struct Drive {
  Dir dir{"finalize"};
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 4}};
  std::shared_ptr<engine::Engine> engine;

  explicit Drive(bool sealed) {
    auto c = engine::EngineConfig::make(dir.path / "drive");
    c.trash_dir = dir.path / "trash";
    c.cache.reset();
    c.paused = true;
    c.local_reserve = 0;
    c.chunk_size = chunk_size;
    c.flush_after = std::chrono::milliseconds(1);
    c.flush_poll = std::chrono::milliseconds(2);
    if (sealed) c.keys = std::make_shared<engine::Keys>(engine::Keys::Sealed{keyring()});
    engine = vorn::bench::open_engine(rt, std::move(c), blobs());
  }
  ~Drive() {
    if (engine) (void)rt.block_on(engine->shutdown());
  }
  fs::path blobs() const { return dir.path / "blobs"; }

  meta::NodeId staged(const std::string& name, const base::Bytes& bytes, std::size_t piece) {
    auto id = engine->create(meta::NodeId::ROOT, name);
    check(id.has_value(), "create");
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const auto n = std::min(piece, bytes.size() - at);
      check(rt.block_on(engine->write(*id, at, std::span(bytes.data() + at, n))).has_value(), "write");
    }
    return *id;
  }
};

void finalize_big(benchmark::State& state) {
  Drive d(/*sealed=*/true);
  const base::Bytes base = vorn::bench::random_bytes(big_len, 7);
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clear(d.blobs());
    ++n;
    const auto id = d.staged("big " + std::to_string(n), marked(base, n), mib);
    state.ResumeTiming();
    check(d.rt.block_on(d.engine->flush(id)).has_value(), "flush");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_len));
}

// One of the sealing workers: takes the next chunk, seals it on the pool, puts it.
asio::awaitable<void> seal_and_put(asio::thread_pool& pool, storage::SharedStore store,
                                   const std::vector<base::Bytes>& chunks, std::atomic<std::size_t>& next,
                                   model::SharedCipher cipher) {
  for (;;) {
    const std::size_t i = next.fetch_add(1);
    if (i >= chunks.size()) co_return;
    const base::Bytes* plain = &chunks[i];
    const model::DriveCipher* c = cipher.get();
    auto encoded = co_await runtime::run_blocking(pool, [plain, c] { return model::EncodedChunk::of(c, *plain); });  // lint: co_await-ok captures two pointers
    auto put = co_await store->put(encoded.key, encoded.stored);
    check(put.has_value(), "put");
  }
}

asio::awaitable<void> put_all(asio::thread_pool& pool, storage::SharedStore store,
                              const std::vector<base::Bytes>& chunks, model::SharedCipher cipher, std::size_t at_once) {
  std::atomic<std::size_t> next{0};
  auto ex = co_await asio::this_coro::executor;
  std::vector<runtime::Joinable<void>> workers;
  for (std::size_t w = 0; w < at_once; ++w)
    workers.push_back(runtime::spawn_joinable_on_strand(ex, seal_and_put(pool, store, chunks, next, cipher)));
  for (auto& w : workers) {
    auto joined = co_await w.join();
    check(joined.has_value(), "worker");
  }
}

void limit_seal_put(benchmark::State& state) {
  Dir dir{"finalize-limit"};
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 4}};
  auto store = storage::S3Store::local_dir(dir.path / "blobs", rt.executor());
  check(store.has_value(), "store");
  const auto cipher = keyring()->sealer();
  const base::Bytes base = vorn::bench::random_bytes(big_len, 7);
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clear(dir.path / "blobs");
    const base::Bytes bytes = marked(base, ++n);
    std::vector<base::Bytes> chunks;
    for (std::size_t at = 0; at < bytes.size(); at += chunk_size)
      chunks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + chunk_size));
    state.ResumeTiming();
    rt.block_on(put_all(rt.blocking(), *store, chunks, cipher, storage::UploadOptions::default_concurrency));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_len));
}

void finalize_flusher(benchmark::State& state) {
  Drive d(/*sealed=*/false);
  const base::Bytes base = vorn::bench::random_bytes(small_len, 9);
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clear(d.blobs());
    for (std::size_t i = 0; i < small_count; ++i) {
      ++n;
      d.staged("small " + std::to_string(n), marked(base, n), small_len);
    }
    state.ResumeTiming();
    d.engine->set_paused(false);
    while (!EngineProbe::staging(*d.engine).dirty().empty() || d.engine->finalizing() != 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.PauseTiming();
    d.engine->set_paused(true);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * small_count));
}

void limit_local_put(benchmark::State& state) {
  Dir dir{"finalize-limit"};
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 4}};
  auto store = storage::S3Store::local_dir(dir.path / "blobs", rt.executor());
  check(store.has_value(), "store");
  const base::Bytes base = vorn::bench::random_bytes(small_len, 9);
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clear(dir.path / "blobs");
    std::vector<base::Bytes> chunks;
    for (std::size_t i = 0; i < small_count; ++i) chunks.push_back(marked(base, ++n));
    state.ResumeTiming();
    rt.block_on(put_all(rt.blocking(), *store, chunks, nullptr, put_slots));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * small_count));
}

}  // namespace

BENCHMARK(finalize_big)->Name("finalize/64MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(limit_seal_put)->Name("limit/seal_put/64MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(finalize_flusher)->Name("finalize/flusher/1000x4KiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(limit_local_put)->Name("limit/local_put/1000x4KiB")->Unit(benchmark::kMillisecond)->UseRealTime();
