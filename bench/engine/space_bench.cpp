// The checks every change pays before it touches anything, beside what they are made of: the
// writable check with plenty of room (two samples, each one mutex and a clock read) and the
// flusher's checkpoint look when nothing waits to be made durable (one shared lock, two loads).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "vorn/bench/engine.h"
#include "vorn/bench/support.h"
#include "vorn/engine/engine.h"
#include "vorn/runtime/runtime.h"
#include "vorn/storage/s3_store.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

using vorn::bench::Dir;

// One engine over a local-directory store, with nothing running in it.
struct Opened {
  Dir dir;
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 1, .blocking_threads = 1}};
  std::shared_ptr<engine::Engine> e;

  Opened() {
    auto c = engine::EngineConfig::make(dir.path / "drive");
    c.trash_dir = dir.path / "trash";
    c.cache.reset();
    c.local_reserve = 0;
    e = bench::open_engine(rt, std::move(c), dir.path / "blobs");
    if (!e->try_checkpoint()) std::abort();
  }
};

void ensure_writable(benchmark::State& state) {
  Opened o;
  for (auto _ : state) {
    auto r = o.e->ensure_writable();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(ensure_writable)->Name("space/ensure_writable");

void two_mutexes_two_clock_reads(benchmark::State& state) {
  std::mutex a, b;
  for (auto _ : state) {
    {
      std::lock_guard lock(a);
      benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    }
    {
      std::lock_guard lock(b);
      benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    }
  }
}
BENCHMARK(two_mutexes_two_clock_reads)->Name("ref/two_mutexes_two_clock_reads");

void checkpoint_due_idle(benchmark::State& state) {
  Opened o;
  for (auto _ : state) o.e->checkpoint_due();
}
BENCHMARK(checkpoint_due_idle)->Name("space/checkpoint_due_idle");

void shared_lock(benchmark::State& state) {
  std::shared_mutex m;
  for (auto _ : state) {
    std::shared_lock lock(m);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(shared_lock)->Name("ref/shared_lock");

}  // namespace
