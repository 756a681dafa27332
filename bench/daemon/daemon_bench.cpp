// The daemon's start on a drive of 100,000 nodes (100 folders of 999 files):
//   daemon/start/100k  from the exec of vorn-fskitd to its volume-protocol listener answering
//                      hello (the process is stopped, untimed, after each start);
//   store/open/100k    opening the same drive's metadata store alone, in the same run.
// Compare the two with interleaved repetitions (the start should cost at most half as much again).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vorn/bench/engine.h"
#include "vorn/bench/support.h"
#include "vorn/engine/engine.h"
#include "vorn/fskit_module/client.h"
#include "vorn/meta/store.h"
#include "vorn/platform/child.h"

namespace {

using namespace vorn;

constexpr int folders = 100;
constexpr int files_per_folder = 999;

// The daemon's data directory with its default drive ("dev") made through the engine and shut.
struct Drive {
  bench::Dir dir{"daemon-start"};
  std::filesystem::path data = dir.path / "data";
  std::filesystem::path root = data / "drives" / "dev";

  Drive() {
    runtime::Runtime rt{runtime::Runtime::Options{.threads = 4, .blocking_threads = 2}};
    auto c = engine::EngineConfig::make(root);
    auto e = bench::open_engine(rt, std::move(c), data / "blobs");
    for (int f = 0; f < folders; ++f) {
      auto folder = e->mkdir(meta::NodeId::ROOT, "Project " + std::to_string(f));
      if (!folder) std::abort();
      for (int i = 0; i < files_per_folder; ++i)
        if (!e->create(*folder, "Report " + std::to_string(i) + ".txt")) std::abort();
    }
    if (!rt.block_on(e->shutdown())) std::abort();
  }
};

Drive& drive() {
  static Drive d;
  return d;
}

void BM_DaemonStart(benchmark::State& state) {
  Drive& d = drive();
  ::setenv("SPDLOG_LEVEL", "warn", 1);  // the daemon's start-up log is not the benchmark's output
  fskit_module::ClientOptions client;
  client.keychain_folder = d.dir.path / "no-keychain";
  for (auto _ : state) {
    auto started = platform::Child::start({VORN_FSKITD, "--data-dir", d.data.string(), "--port", "0", "--adapter",
                                           "fskit", "--stats-every", "0"});
    if (!started) {
      state.SkipWithError("vorn-fskitd did not start");
      break;
    }
    unsigned port = 0;
    for (;;) {
      auto line = started->read_line();
      if (!line) break;
      if (std::sscanf(line->c_str(), "volume 127.0.0.1 %u", &port) == 1) break;
    }
    if (port == 0) {
      state.SkipWithError("vorn-fskitd printed no port");
      break;
    }
    auto c = fskit_module::DaemonClient::connect("127.0.0.1", static_cast<std::uint16_t>(port), client);
    if (!c || !(*c)->call("hello")) {
      state.SkipWithError("vorn-fskitd did not answer hello");
      break;
    }
    state.PauseTiming();
    c->reset();
    started->stop(SIGTERM);
    state.ResumeTiming();
  }
}

void BM_StoreOpen(benchmark::State& state) {
  Drive& d = drive();
  for (auto _ : state) {
    auto s = meta::MetaStore::open(d.root / "meta.db");
    if (!s) {
      state.SkipWithError("the store did not open");
      break;
    }
    benchmark::DoNotOptimize(s->tree().node_count());
  }
}

}  // namespace

BENCHMARK(BM_DaemonStart)->Name("daemon/start/100k")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StoreOpen)->Name("store/open/100k")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
