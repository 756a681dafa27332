// Chunk cache, ranged reads and uploads beside the bare work they stand on: memory hits beside
// memcpy and page-cache preads of the same sizes, disk hits beside pread of the same files (and
// pread with the SHA-256 each hit checks), the stream upload beside sealing alone and sealing with
// the chunk's key (into a store that keeps nothing) and beside the durable local put (into a local
// directory).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>

#include "vorn/bench/support.h"
#include "vorn/model/hash.h"
#include "vorn/model/seal.h"
#include "vorn/storage/cache/cache.h"
#include "vorn/storage/reader.h"
#include "vorn/storage/s3_store.h"
#include "vorn/storage/upload.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vorn;
using storage::SharedBytes;

constexpr std::uint32_t chunk_len = 8u << 20;

using vorn::bench::random_bytes;

template <class T>
T run_here(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (!e) out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  return std::move(*out);
}

fs::path bench_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("vorn-cache-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

model::Keyring bench_ring() {
  std::array<std::uint8_t, 32> k{};
  k.fill(7);
  const std::string ctx = "bench-drive";
  return *model::Keyring::make(std::span(reinterpret_cast<const std::uint8_t*>(ctx.data()), ctx.size()),
                               std::vector<model::DriveKey>{model::DriveKey(1, k)}, 1);
}

// One 8 MiB chunk, plain or sealed, in the memory tier of a cache over a local store.
struct L1World {
  asio::thread_pool pool{2};
  fs::path dir;
  std::shared_ptr<storage::CachedStore> store;
  model::Manifest manifest;
  model::Keyring ring;

  explicit L1World(bool sealed) : dir(bench_dir(sealed ? "l1-sealed" : "l1-plain")) {
    if (sealed) ring = bench_ring();
    const auto plain = random_bytes(chunk_len, 11);
    model::Bytes stored = sealed ? ring.sealer()->seal(plain) : plain;
    auto inner = *storage::S3Store::local_dir(dir / "store");
    const auto key = model::ShardKey::for_stored_bytes(stored);
    storage::CacheOptions o;
    o.dir = dir / "cache";
    o.l1_max_bytes = 64ull << 20;
    o.l2_max_bytes = 0;
    auto cache = *storage::Cache::open(o, pool);
    store = std::make_shared<storage::CachedStore>(inner, cache);
    cache->populate_l1(key, std::make_shared<const model::Bytes>(std::move(stored)));
    manifest = *model::Manifest::make(chunk_len, {model::ChunkRef{0, chunk_len, key.hash}});
    if (sealed) {
      manifest.format_version = 2;
      manifest.sealing = model::Sealing{model::SealScheme::Aes256GcmV1, 1};
    }
  }
  // The worlds live until the process ends; their folders go with them.
  ~L1World() {
    pool.join();
    fs::remove_all(dir);
  }
};

L1World& l1_world(bool sealed) {
  static std::once_flag once[2];
  static std::unique_ptr<L1World> worlds[2];
  std::call_once(once[sealed], [&] { worlds[sealed] = std::make_unique<L1World>(sealed); });
  return *worlds[sealed];
}

void cache_l1(benchmark::State& state, bool sealed) {
  const auto slice = static_cast<std::uint64_t>(state.range(0));
  L1World& w = l1_world(sealed);
  asio::io_context io;
  std::uint64_t at = static_cast<std::uint64_t>(state.thread_index()) * slice % chunk_len;
  for (auto _ : state) {
    auto r = run_here(io, storage::read_range(w.store, w.manifest, at, at + slice, w.ring));
    if (!r) return state.SkipWithError("a read failed");
    benchmark::DoNotOptimize(r->data());
    at = (at + slice) % chunk_len;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * slice));
}

void limit_memcpy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto src = random_bytes(chunk_len, 3);
  model::Bytes dst(n);
  std::size_t at = 0;
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data() + at, n);
    benchmark::DoNotOptimize(dst.data());
    at = (at + n) % chunk_len;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void limit_pread_pagecache(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const fs::path dir = bench_dir("pagecache-" + std::to_string(state.thread_index()));
  const auto bytes = random_bytes(chunk_len, 5);
  std::ofstream(dir / "f", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), chunk_len);
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  model::Bytes buf(n);
  std::size_t at = 0;
  for (auto _ : state) {
    if (::pread(fd, buf.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) return state.SkipWithError("pread");
    at = (at + n) % chunk_len;
  }
  ::close(fd);
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Disk hits: the memory tier too small to keep a chunk, so every read is a whole-file read,
// hashed in the same pass (limit/pread_sha256/8MiB is its floor: the same reads, then the hash).
void cache_l2(benchmark::State& state) {
  asio::thread_pool pool{2};
  const fs::path dir = bench_dir("l2");
  auto inner = *storage::S3Store::local_dir(dir / "store");
  storage::CacheOptions o;
  o.dir = dir / "cache";
  o.l1_max_bytes = 1;
  o.min_free_bytes = 0;
  auto cache = *storage::Cache::open(o, pool);
  auto store = std::make_shared<storage::CachedStore>(inner, cache);
  asio::io_context io;
  std::vector<model::ShardKey> keys;
  for (std::uint64_t i = 0; i < 8; ++i) {
    auto b = std::make_shared<const model::Bytes>(random_bytes(chunk_len, 100 + i));
    keys.push_back(model::ShardKey::for_stored_bytes(*b));
    (void)run_here(io, [&]() -> asio::awaitable<bool> {
      co_await cache->populate_l2(keys.back(), b, false);
      co_return true;
    }());
  }
  for (const auto& k : keys)
    if (!run_here(io, store->get(k))) return state.SkipWithError("a disk hit failed");
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = run_here(io, store->get(keys[i++ % keys.size()]));
    if (!r) return state.SkipWithError("a disk hit failed");
  }
  if (cache->stats().origin_fetches != 0) state.SkipWithError("a read went to the store");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * chunk_len);
  pool.join();
  fs::remove_all(dir);
}

// The floor of a disk hit: a fresh buffer and a pread of each of the same eight 8 MiB files in
// turn (64 MiB, more than the processor's caches keep, as the hits read them); with `hash`, also
// the SHA-256 every hit checks.
void limit_pread_files(benchmark::State& state, bool hash) {
  const fs::path dir = bench_dir(hash ? "pread-sha" : "pread-files");
  std::vector<fs::path> files;
  for (std::uint64_t i = 0; i < 8; ++i) {
    const auto b = random_bytes(chunk_len, 100 + i);
    files.push_back(dir / std::to_string(i));
    std::ofstream(files.back(), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), chunk_len);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const int fd = ::open(files[i++ % files.size()].c_str(), O_RDONLY);
    auto buf = std::make_shared<model::Bytes>(chunk_len);
    if (::pread(fd, buf->data(), chunk_len, 0) != static_cast<ssize_t>(chunk_len)) return state.SkipWithError("pread");
    ::close(fd);
    if (hash) benchmark::DoNotOptimize(model::hash(model::HashAlgorithm::Sha256, *buf));
    benchmark::DoNotOptimize(buf->data());
  }
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * chunk_len);
}

// A store that keeps nothing: an upload into it costs the reading, sealing and hashing alone.
class DiscardStore final : public storage::BlobStore {
 public:
  storage::Task<void> put(model::ShardKey, SharedBytes) override { co_return storage::Result<void>{}; }
  storage::Task<SharedBytes> get(model::ShardKey key) override {
    co_return std::unexpected(storage::StorageError::not_found(key));
  }
  storage::Task<std::optional<std::uint64_t>> head(model::ShardKey) override {
    co_return std::optional<std::uint64_t>{};
  }
  storage::Task<void> delete_(model::ShardKey) override { co_return storage::Result<void>{}; }
  bool verifies_reads() const override { return false; }
};

// Seal and send a 64 MiB file, `range(0)` sends at once: into a local-directory store (each put
// written, synced and renamed; limit/write_fsync_rename/8MiB in storage_bench is its floor), or
// into a store that keeps nothing (the encoding alone; limit/seal/8MiB is its floor).
void upload_stream(benchmark::State& state, bool keep) {
  asio::thread_pool pool{4};
  const fs::path dir = bench_dir("upload");
  const std::size_t total = 64u << 20;
  {
    const auto b = random_bytes(total, 77);
    std::ofstream(dir / "source", std::ios::binary).write(reinterpret_cast<const char*>(b.data()), total);
  }
  storage::SharedStore store = std::make_shared<DiscardStore>();
  if (keep) store = *storage::S3Store::local_dir(dir / "store", pool.get_executor());
  const auto ring = bench_ring();
  asio::io_context io;
  for (auto _ : state) {
    storage::UploadOptions o;
    o.sealer = ring.sealer();
    o.concurrency = static_cast<std::size_t>(state.range(0));
    o.knows_fn = [](const model::ShardKey&) { return storage::Knows::New; };
    auto r = run_here(io, storage::upload_stream_opts(dir / "source", store, model::FixedChunker::make(chunk_len), o, pool));
    if (!r) return state.SkipWithError("an upload failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  pool.join();
  fs::remove_all(dir);
}

void limit_seal(benchmark::State& state) {
  const auto ring = bench_ring();
  const auto plain = random_bytes(chunk_len, 9);
  model::Bytes out;
  for (auto _ : state) {
    ring.sealer()->seal_into(plain, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * chunk_len);
}

// What every chunk of a sealed upload costs on one core: sealing and the key, the SHA-256 of the
// sealed bytes. The floor of upload/stream/64MiB/1, which encodes one chunk at a time.
void limit_seal_key(benchmark::State& state) {
  const auto ring = bench_ring();
  const auto plain = random_bytes(chunk_len, 9);
  model::Bytes out;
  for (auto _ : state) {
    ring.sealer()->seal_into(plain, out);
    benchmark::DoNotOptimize(model::ShardKey::for_stored_bytes(out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * chunk_len);
}

}  // namespace

BENCHMARK_CAPTURE(cache_l1, plain, false)->Name("cache/l1/plain")->Arg(128 << 10)->Arg(1 << 20)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(cache_l1, sealed, true)->Name("cache/l1/sealed")->Arg(128 << 10)->Arg(1 << 20)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(limit_memcpy)->Name("limit/memcpy")->Arg(128 << 10)->Arg(1 << 20)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(limit_pread_pagecache)->Name("limit/pread_pagecache")->Arg(128 << 10)->Arg(1 << 20)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(cache_l2)->Name("cache/l2/8MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(limit_pread_files, sha256, true)->Name("limit/pread_sha256/8MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(limit_pread_files, plain, false)->Name("limit/pread_files/8MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(upload_stream, local, true)->Name("upload/stream/64MiB")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(upload_stream, nowhere, false)->Name("upload/stream_nowhere/64MiB")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(limit_seal)->Name("limit/seal/8MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(limit_seal_key)->Name("limit/seal_key/8MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
