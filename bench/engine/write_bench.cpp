// The engine's write path beside the bare system calls it stands on, in one folder of one file
// system: 1 MiB writes into a staged file against pwrite, the same with a sync every 64 MiB
// (Engine::fsync against fdatasync), and the first write to a 63 MiB file, which copies its
// version whole out of the chunk cache into staging, against copying 63 MiB from file to file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vorn/bench/support.h"
#include "vorn/engine/engine.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/model/encoder.h"
#include "vorn/platform/files.h"
#include "vorn/runtime/runtime.h"
#include "vorn/storage/s3_store.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn;
using engine::EngineProbe;
constexpr std::size_t mib = 1 << 20;
constexpr std::size_t sync_every = 64 * mib;
constexpr std::size_t file_cap = 256 * mib;  // writes wrap within this, so the disk is not filled
constexpr std::size_t first_len = 63 * mib;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "write_bench: %s failed\n", what);
    std::abort();
  }
}

using vorn::bench::Dir;

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> p(mib, 0x5a);
  return p;
}

std::vector<std::uint8_t> content_of(std::size_t len) {
  std::vector<std::uint8_t> bytes(len);
  for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 4096);
  return bytes;
}

// An engine over a local-directory store in its own folder, with a chunk cache. Paused, so the
// flusher never finalizes behind the measurement.
struct Drive {
  Dir dir;
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 2}};
  std::shared_ptr<engine::Engine> engine;

  Drive() {
    auto c = engine::EngineConfig::make(dir.path / "drive");
    c.trash_dir = dir.path / "trash";
    c.cache = storage::CacheOptions{.dir = dir.path / "cache", .min_free_bytes = 0};
    c.paused = true;
    c.local_reserve = 0;
    auto store = storage::S3Store::local_dir(dir.path / "blobs", rt.executor());
    check(store.has_value(), "store");
    engine::EngineHost h;
    h.executor = rt.executor();
    h.blocking = &rt.blocking();
    auto e = rt.block_on(engine::Engine::open(std::move(c), *store, std::move(h)));
    check(e.has_value(), "open");
    engine = *e;
  }
  ~Drive() {
    if (engine) (void)rt.block_on(engine->shutdown());
  }

  meta::NodeId create(const std::string& name) {
    auto id = EngineProbe::with_meta_mut(*engine,
                                         [&](meta::MetaStore& m) { return m.create_file(meta::NodeId::ROOT, name); });
    check(id.has_value(), "create");
    return *id;
  }
  void write(const meta::NodeId& id, std::uint64_t offset, std::span<const std::uint8_t> data) {
    check(rt.block_on(engine->write(id, offset, data)).has_value(), "write");
  }
  // Durable content of `len` bytes, as another device would have left it.
  void install(const meta::NodeId& id, std::size_t len) {
    auto encoder = model::StreamEncoder::make(model::FixedChunker::make(EngineProbe::config(*engine).chunk_size));
    auto chunks = encoder.push(content_of(len));
    auto finished = std::move(encoder).finish();
    check(finished.has_value(), "encode");
    for (auto& c : finished->second) chunks.push_back(std::move(c));
    for (const auto& c : chunks)
      check(rt.block_on(EngineProbe::store(*engine)->put(c.key, c.stored)).has_value(), "put");
    auto v = EngineProbe::with_meta_mut(*engine, [&](meta::MetaStore& m) {
      return m.set_content(id, finished->first, model::WriteState::ContentDurable);
    });
    check(v.has_value(), "set content");
  }
};

// The loop runs on the engine's runtime, as the front ends' requests do, so what is measured is
// the write itself and not a hop between threads per call.
void write_1mib(benchmark::State& state, bool with_sync) {
  Drive d;
  const auto id = d.create("file");
  std::uint64_t at = 0;
  d.rt.block_on([&]() -> boost::asio::awaitable<void> {
    std::uint64_t since_sync = 0;
    for (auto _ : state) {
      auto w = co_await d.engine->write(id, at % file_cap, payload());
      check(w.has_value(), "write");
      at += mib;
      since_sync += mib;
      if (with_sync && since_sync >= sync_every) {
        check(d.engine->fsync(id).has_value(), "fsync");
        since_sync = 0;
      }
    }
  }());
  state.SetBytesProcessed(static_cast<std::int64_t>(at));
}

void pwrite_1mib(benchmark::State& state, bool with_sync) {
  Dir d;
  const std::string path = (d.path / "file").string();
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  check(fd.ok(), "open");
  std::uint64_t at = 0, since_sync = 0;
  for (auto _ : state) {
    check(platform::pwrite_full(fd.get(), payload(), at % file_cap).has_value(), "pwrite");
    at += mib;
    since_sync += mib;
    if (with_sync && since_sync >= sync_every) {
      check(::fdatasync(fd.get()) == 0, "fdatasync");
      since_sync = 0;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(at));
}

void engine_write(benchmark::State& state) { write_1mib(state, false); }
void engine_write_synced(benchmark::State& state) { write_1mib(state, true); }
void limit_pwrite(benchmark::State& state) { pwrite_1mib(state, false); }
void limit_pwrite_synced(benchmark::State& state) { pwrite_1mib(state, true); }

// The first write to a 63 MiB file whose chunks the cache holds: staging copies the whole version
// in, chunk by chunk, and syncs it once. Each round starts without a staging.
void first_write(benchmark::State& state) {
  Drive d;
  const auto id = d.create("first");
  d.install(id, first_len);
  const std::vector<std::uint8_t> one{1};
  d.write(id, 0, one);  // brings every chunk into the cache
  for (auto _ : state) {
    state.PauseTiming();
    check(EngineProbe::staging(*d.engine).remove(id).has_value(), "remove staging");
    state.ResumeTiming();
    d.write(id, 0, one);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * first_len));
}

// Copying 63 MiB from a file the page cache holds into a new file, one chunk at a time, with one
// sync at the end: what the first write does, without the engine.
void limit_copy(benchmark::State& state) {
  Dir d;
  const std::string source = (d.path / "source").string(), target = (d.path / "target").string();
  {
    platform::UniqueFd fd(::open(source.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    check(fd.ok(), "open source");
    check(platform::pwrite_full(fd.get(), content_of(first_len), 0).has_value(), "fill source");
  }
  platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  check(in.ok(), "open source");
  std::vector<std::uint8_t> buf(8 * mib);
  for (auto _ : state) {
    state.PauseTiming();
    (void)::unlink(target.c_str());
    state.ResumeTiming();
    platform::UniqueFd out(::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    check(out.ok(), "open target");
    for (std::uint64_t at = 0; at < first_len; at += buf.size()) {
      const std::size_t n = std::min<std::size_t>(buf.size(), first_len - at);
      auto got = platform::pread_full(in.get(), std::span(buf).first(n), at);
      check(got.has_value() && *got == n, "pread");
      check(platform::pwrite_full(out.get(), std::span(buf).first(n), at).has_value(), "pwrite");
    }
    check(::fdatasync(out.get()) == 0, "fdatasync");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * first_len));
}

}  // namespace

BENCHMARK(engine_write)->Name("write/1MiB")->UseRealTime();
BENCHMARK(limit_pwrite)->Name("limit/pwrite/1MiB")->UseRealTime();
BENCHMARK(engine_write_synced)->Name("write/1MiB/fsync_every_64MiB")->UseRealTime();
BENCHMARK(limit_pwrite_synced)->Name("limit/pwrite/1MiB/fdatasync_every_64MiB")->UseRealTime();
BENCHMARK(first_write)->Name("write/first/63MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(limit_copy)->Name("limit/copy/63MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
