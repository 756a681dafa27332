// The origin store's throughput, each case beside its reference:
//   s3/put/8MiB, s3/get/8MiB          S3Store against s3rver on loopback, 16 transfers at once
//   ref/boto3/put/8MiB, .../get/8MiB  boto3 with 16 threads, same server, same run (a subprocess;
//                                     its own timing of the transfers is the iteration time)
//   cache/cold/8MiB                   the engine's read stack (cached store, meter, bandwidth
//                                     limits, S3Store) on an empty cache, 16 reads at once
//   ref/boto3/cold/8MiB               boto3 getting the same 16 objects, same run
//   local/put/8MiB, local/get/8MiB    S3Store on a local directory, one transfer at a time
//   limit/write_fsync_rename/8MiB     the bare system calls of a durable local put, same folder
//   limit/pread/8MiB                  the bare system calls of a local get
// The S3 cases need VORN_BENCH_S3RVER_URL (or VORN_TEST_S3RVER_URL) and, for boto3,
// VORN_TEST_BOTO3_PYTHON and VORN_TEST_TOOLS_DIR; tools/s3/peers.sh start sets them all.
// Compare a case with its reference across interleaved repetitions:
//   storage_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vorn/bench/support.h"
#include "vorn/storage/cache/cache.h"
#include "vorn/storage/limits.h"
#include "vorn/storage/metered.h"
#include "vorn/storage/s3_store.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vorn::storage::S3Settings;
using vorn::storage::S3Store;
using vorn::storage::SharedBytes;
using vorn::model::ShardKey;

constexpr std::size_t chunk_bytes = 8u << 20;
constexpr int at_once = 16;



using vorn::bench::env;
using vorn::bench::s3rver_url;
std::string bucket() { return vorn::bench::s3rver_bucket(); }

SharedBytes random_chunk(std::uint64_t seed) {
  return std::make_shared<vorn::model::Bytes>(vorn::bench::random_bytes(chunk_bytes, seed));
}

// The runtime of the benchmark: an io_context on four threads.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  // Runs every task at once and waits for all; false when any failed.
  template <class MakeTask>
  bool all(int n, MakeTask make) {
    std::latch done(n);
    std::atomic<bool> ok{true};
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(io, make(i), [&](std::exception_ptr e, bool r) {
        if (e || !r) ok = false;
        done.count_down();
      });
    }
    done.wait();
    return ok;
  }
};

class FixedSource final : public vorn::storage::CredentialSource {
 public:
  asio::awaitable<std::expected<vorn::storage::Scoped, vorn::storage::StorageError>> fetch() override {
    vorn::storage::Scoped s;
    s.access_key_id = "S3RVER";
    s.secret_access_key = "S3RVER";
    s.location = vorn::storage::Location{bucket(), "bench", std::nullopt};
    co_return s;
  }
  std::string describe() const override { return "s3rver's fixed credentials"; }
};

std::shared_ptr<S3Store> s3rver_store(const std::string& url) {
  S3Settings s;
  s.bucket_url = [url](const vorn::storage::Location& l) -> std::expected<std::string, vorn::storage::StorageError> {
    return url + "/" + l.bucket;
  };
  return S3Store::issued(std::make_shared<FixedSource>(), s);
}

void s3_put(benchmark::State& state) {
  const auto url = s3rver_url();
  if (!url) return state.SkipWithError("no s3rver: set VORN_BENCH_S3RVER_URL (tools/s3/peers.sh start)");
  Runtime rt;
  auto store = s3rver_store(*url);
  std::vector<SharedBytes> chunks;
  std::vector<ShardKey> keys;  // made outside the timing, as an upload has them already
  for (int i = 0; i < at_once; ++i) {
    chunks.push_back(random_chunk(100 + static_cast<unsigned>(i)));
    keys.push_back(ShardKey::for_stored_bytes(*chunks.back()));
  }
  for (auto _ : state) {
    const bool ok = rt.all(at_once, [&](int i) -> asio::awaitable<bool> {
      auto r = co_await store->put(keys[static_cast<std::size_t>(i)], chunks[static_cast<std::size_t>(i)]);
      co_return r.has_value();
    });
    if (!ok) return state.SkipWithError("a put failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * at_once * static_cast<std::int64_t>(chunk_bytes));
}

void s3_get(benchmark::State& state) {
  const auto url = s3rver_url();
  if (!url) return state.SkipWithError("no s3rver: set VORN_BENCH_S3RVER_URL (tools/s3/peers.sh start)");
  Runtime rt;
  auto store = s3rver_store(*url);
  std::vector<SharedBytes> chunks;
  std::vector<ShardKey> keys;  // made outside the timing, as a reader has them from a manifest
  for (int i = 0; i < at_once; ++i) {
    chunks.push_back(random_chunk(200 + static_cast<unsigned>(i)));
    keys.push_back(ShardKey::for_stored_bytes(*chunks.back()));
  }
  const bool stored = rt.all(at_once, [&](int i) -> asio::awaitable<bool> {
    auto r = co_await store->put(keys[static_cast<std::size_t>(i)], chunks[static_cast<std::size_t>(i)]);
    co_return r.has_value();
  });
  if (!stored) return state.SkipWithError("storing the chunks failed");
  for (auto _ : state) {
    const bool ok = rt.all(at_once, [&](int i) -> asio::awaitable<bool> {
      auto r = co_await store->get(keys[static_cast<std::size_t>(i)]);
      co_return r.has_value() && (*r)->size() == chunk_bytes;
    });
    if (!ok) return state.SkipWithError("a get failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * at_once * static_cast<std::int64_t>(chunk_bytes));
}

// boto3 moves the same amount as one iteration of the S3 cases; its own clock times the transfers.
// `keys`, when given, are the objects a get reads (already stored); otherwise boto3 stores its own.
void boto3_run(benchmark::State& state, const char* op, const std::vector<std::string>& keys) {
  const auto url = s3rver_url();
  const auto python = env("VORN_TEST_BOTO3_PYTHON");
  const auto tools = env("VORN_TEST_TOOLS_DIR");
  if (!url || !python || !tools) return state.SkipWithError("no s3rver or boto3 (tools/s3/peers.sh start)");
  std::string cmd = *python + " " + *tools + "/s3/boto3_bench.py " + op + " " + *url + " " + bucket() + " " +
                    std::to_string(chunk_bytes) + " " + std::to_string(at_once) + " " + std::to_string(at_once);
  for (const auto& k : keys) cmd += " " + k;
  vorn::bench::time_boto3(state, cmd, at_once * static_cast<double>(chunk_bytes));
}

void boto3_ref(benchmark::State& state, const char* op) { boto3_run(state, op, {}); }

// The chunks of the cold-cache case, stored once in s3rver under their object keys.
const std::vector<SharedBytes>& cold_chunks() {
  static const std::vector<SharedBytes> chunks = [] {
    std::vector<SharedBytes> out;
    for (int i = 0; i < at_once; ++i) out.push_back(random_chunk(500 + static_cast<unsigned>(i)));
    return out;
  }();
  return chunks;
}

bool store_cold_chunks(Runtime& rt, const std::shared_ptr<S3Store>& store) {
  static std::once_flag once;
  static bool stored = false;
  std::call_once(once, [&] {
    stored = rt.all(at_once, [&](int i) -> asio::awaitable<bool> {
      const auto& c = cold_chunks()[static_cast<std::size_t>(i)];
      auto r = co_await store->put(ShardKey::for_stored_bytes(*c), c);
      co_return r.has_value();
    });
  });
  return stored;
}

fs::path bench_dir(const char* name);

// Every read misses memory and disk: fetched from s3rver through the meter and the (unlimited)
// bandwidth layer, verified, kept in memory and written to the disk cache, as a first read of a
// file's chunks is in the engine (the reads are timed until each reader has its bytes; the disk
// copies, written beside them, are waited for outside the timing). Each iteration opens an empty cache (outside the timing).
void cache_cold(benchmark::State& state) {
  const auto url = s3rver_url();
  if (!url) return state.SkipWithError("no s3rver: set VORN_BENCH_S3RVER_URL (tools/s3/peers.sh start)");
  Runtime rt;
  auto bucket_store = s3rver_store(*url);
  if (!store_cold_chunks(rt, bucket_store)) return state.SkipWithError("storing the chunks failed");
  auto limits = std::make_shared<vorn::storage::Limits>(0, 0);
  auto throttled = std::make_shared<vorn::storage::ThrottledStore>(bucket_store, limits);
  auto metered = std::make_shared<vorn::storage::MeteredStore>(throttled);
  std::vector<ShardKey> keys;  // made outside the timing, as a reader has them from a manifest
  for (const auto& c : cold_chunks()) keys.push_back(ShardKey::for_stored_bytes(*c));
  // The clients are made and a connection opened outside the timing, as boto3's are.
  const bool warm = rt.all(1, [&](int) -> asio::awaitable<bool> {
    auto r = co_await metered->head(keys.front());
    co_return r.has_value();
  });
  if (!warm) return state.SkipWithError("the store cannot be reached");
  asio::thread_pool pool{4};
  const fs::path dir = bench_dir("cold");
  vorn::storage::CacheOptions o;
  o.dir = dir / "cache";
  o.l1_max_bytes = 2ull * at_once * chunk_bytes;
  o.min_free_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(o.dir);
    auto cache = vorn::storage::Cache::open(o, pool);
    if (!cache) return state.SkipWithError("cannot open the cache");
    auto cached = std::make_shared<vorn::storage::CachedStore>(metered, *cache);
    state.ResumeTiming();
    const bool ok = rt.all(at_once, [&](int i) -> asio::awaitable<bool> {
      auto r = co_await cached->get(keys[static_cast<std::size_t>(i)]);
      co_return r.has_value() && (*r)->size() == chunk_bytes;
    });
    if (!ok) return state.SkipWithError("a read failed");
    // The readers have their bytes; the disk copies written beside them land outside the timing.
    state.PauseTiming();
    (void)rt.all(1, [&](int) -> asio::awaitable<bool> {
      co_await (*cache)->writes_settled();
      co_return true;
    });
    state.ResumeTiming();
    const auto stats = (*cache)->stats();
    if (stats.origin_fetches != static_cast<std::uint64_t>(at_once) || stats.l2_entries != static_cast<std::uint64_t>(at_once))
      return state.SkipWithError("a read did not go to the store, or its chunk did not reach the disk");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * at_once * static_cast<std::int64_t>(chunk_bytes));
  pool.join();
  fs::remove_all(dir);
}

// boto3 getting the objects the cold-cache case reads.
void boto3_cold(benchmark::State& state) {
  const auto url = s3rver_url();
  if (!url) return state.SkipWithError("no s3rver: set VORN_BENCH_S3RVER_URL (tools/s3/peers.sh start)");
  {
    Runtime rt;
    if (!store_cold_chunks(rt, s3rver_store(*url))) return state.SkipWithError("storing the chunks failed");
  }
  std::vector<std::string> keys;
  for (const auto& c : cold_chunks()) keys.push_back(ShardKey::for_stored_bytes(*c).path());
  boto3_run(state, "get", keys);
}

fs::path bench_dir(const char* name) {
  fs::path d = fs::temp_directory_path() / ("vorn-storage-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

void local_put(benchmark::State& state) {
  const fs::path dir = bench_dir("local-put");
  auto store = *S3Store::local_dir(dir);
  const auto chunk = random_chunk(300);
  const auto key = ShardKey::for_stored_bytes(*chunk);
  asio::io_context io;
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { ok = (co_await store->put(key, chunk)).has_value(); },
                   asio::detached);
    io.restart();
    io.run();
    if (!ok) return state.SkipWithError("a local put failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(chunk_bytes));
  fs::remove_all(dir);
}

void local_get(benchmark::State& state) {
  const fs::path dir = bench_dir("local-get");
  auto store = *S3Store::local_dir(dir);
  const auto chunk = random_chunk(301);
  const auto key = ShardKey::for_stored_bytes(*chunk);
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await store->put(key, chunk); }, asio::detached);
  io.run();
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await store->get(key);
      ok = r.has_value() && (*r)->size() == chunk_bytes;
    }, asio::detached);
    io.restart();
    io.run();
    if (!ok) return state.SkipWithError("a local get failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(chunk_bytes));
  fs::remove_all(dir);
}

// A durable put in bare calls: an exclusive sibling, write, fsync, rename, fsync of the folder.
void limit_write_fsync_rename(benchmark::State& state) {
  const fs::path dir = bench_dir("limit-put");
  const auto chunk = random_chunk(302);
  const std::string file = (dir / "object").string();
  const std::string sibling = file + "#1";
  for (auto _ : state) {
    const int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return state.SkipWithError("open failed");
    std::size_t off = 0;
    while (off < chunk->size()) {
      const ssize_t w = ::write(fd, chunk->data() + off, chunk->size() - off);
      if (w <= 0) return state.SkipWithError("write failed");
      off += static_cast<std::size_t>(w);
    }
    ::fsync(fd);
    ::close(fd);
    ::rename(sibling.c_str(), file.c_str());
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(d);
    ::close(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(chunk_bytes));
  fs::remove_all(dir);
}

void limit_pread(benchmark::State& state) {
  const fs::path dir = bench_dir("limit-get");
  const auto chunk = random_chunk(303);
  const std::string file = (dir / "object").string();
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (::write(fd, chunk->data(), chunk->size()) != static_cast<ssize_t>(chunk->size())) state.SkipWithError("write failed");
    ::close(fd);
  }
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    ::fstat(fd, &st);
    vorn::model::Bytes out(static_cast<std::size_t>(st.st_size));
    std::size_t off = 0;
    while (off < out.size()) {
      const ssize_t r = ::pread(fd, out.data() + off, out.size() - off, static_cast<off_t>(off));
      if (r <= 0) break;
      off += static_cast<std::size_t>(r);
    }
    ::close(fd);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(chunk_bytes));
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(s3_put)->Name("s3/put/8MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(boto3_ref, put, "put")->Name("ref/boto3/put/8MiB")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(s3_get)->Name("s3/get/8MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(boto3_ref, get, "get")->Name("ref/boto3/get/8MiB")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(cache_cold)->Name("cache/cold/8MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(boto3_cold)->Name("ref/boto3/cold/8MiB")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(local_put)->Name("local/put/8MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(limit_write_fsync_rename)->Name("limit/write_fsync_rename/8MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(local_get)->Name("local/get/8MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(limit_pread)->Name("limit/pread/8MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
