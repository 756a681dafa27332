// A pulled page through the whole client against what bounds it:
// - `pull/page/1000`: one page of 1,000 create records from another device, pulled from the
//   in-process sync server on loopback (a head and a page request, the JSON read) and applied to
//   a store whose mirror holds 100,000 nodes, through `Syncer::last_cycle`;
// - `store/page/1000`: the same records committed to a store of the same size through
//   `commit_remote_page` directly. Goal: the pull at least 0.8 times the store's rate;
// - `cycle/push/1000`: 1,000 local creates pushed one request each and their echoes pulled, by
//   `Syncer::last_cycle`, against the same server on loopback;
// - `limit/http/post/1000`: the same 1,000 push bodies posted one at a time with the project's
//   HTTP client to the same server. Goal: the cycle at least 0.7 times the bare posts' rate.
// The files go under VORN_BENCH_DIR, else the system's temporary directory.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "../meta/trees.h"
#include "vorn/base/check.h"
#include "vorn/engine/meta_cell.h"
#include "vorn/kv/db.h"
#include "vorn/kv/table.h"
#include "vorn/meta/store.h"
#include "vorn/net/http.h"
#include "vorn/runtime/runtime.h"
#include "vorn/sync/syncer.h"
#include "vorn/sync/testing/server.h"

namespace {

using namespace vorn;
using meta::NodeId;
using meta::WalRecord;

constexpr std::size_t store_nodes = 100'000;
constexpr std::size_t page_records = 1000;

// A syncing store whose mirror is a tree of `nodes` nodes, written as its snapshot.
std::unique_ptr<meta::MetaStore> store_of(const std::filesystem::path& path, std::size_t nodes) {
  bench::write_store_with(path, bench::tree_of(nodes).encode_snapshot());
  auto s = meta::MetaStore::open_inner(path, true);
  VORN_CHECK(s.has_value(), s ? "" : s.error().text());
  s->set_relaxed(true);
  return std::make_unique<meta::MetaStore>(std::move(*s));
}

// Pages of creates in the root from one other device, numbered on from the last.
struct Pages {
  meta::DeviceId other = meta::DeviceId::make();
  std::uint64_t gseq = 0;
  std::vector<meta::GlobalRecord> next() {
    std::vector<meta::GlobalRecord> out;
    out.reserve(page_records);
    for (std::size_t i = 0; i < page_records; ++i) {
      ++gseq;
      out.push_back({gseq, other, gseq,
                     WalRecord{WalRecord::CreateFolder{NodeId::make(), NodeId::ROOT, "made elsewhere " + std::to_string(gseq), 2}}});
    }
    return out;
  }
};

void BM_Pull(benchmark::State& state) {
  const auto path = bench::bench_file("sync-pull");
  sync::testing::StandInServer server;
  runtime::Runtime rt({.threads = 2, .blocking_threads = 1});
  auto cell = std::make_shared<engine::MetaCell>(std::move(*store_of(path, store_nodes)));
  sync::SyncConfig config = sync::SyncConfig::make(server.url());
  config.paused = true;  // only the measured cycles run
  config.listen = false;
  config.page_limit = page_records;
  auto syncer = rt.block_on(sync::Syncer::with_signal(cell, config, std::make_shared<sync::NullSignal>()));
  VORN_CHECK(syncer.has_value(), syncer ? "" : syncer.error().text());
  Pages pages;
  for (auto _ : state) {
    state.PauseTiming();
    server.preload(pages.next());
    state.ResumeTiming();
    auto pulled = rt.block_on((*syncer)->last_cycle());
    VORN_CHECK(pulled && *pulled == page_records, pulled ? "a short page" : pulled.error().text());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * page_records));
  rt.block_on((*syncer)->stop());
  syncer->reset();
  cell.reset();
  (void)kv::remove_database(path);
}

void BM_Store(benchmark::State& state) {
  const auto path = bench::bench_file("sync-store");
  auto store = store_of(path, store_nodes);
  Pages pages;
  for (auto _ : state) {
    state.PauseTiming();
    auto page = pages.next();
    state.ResumeTiming();
    auto r = store->commit_remote_page(page, {});
    VORN_CHECK(r.has_value(), r ? "" : r.error().text());
    benchmark::DoNotOptimize(r->applied.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * page_records));
  store.reset();
  (void)kv::remove_database(path);
}

void BM_CyclePush(benchmark::State& state) {
  const auto path = bench::bench_file("sync-push");
  sync::testing::StandInServer server;
  runtime::Runtime rt({.threads = 2, .blocking_threads = 1});
  auto cell = std::make_shared<engine::MetaCell>(std::move(*store_of(path, 1)));
  sync::SyncConfig config = sync::SyncConfig::make(server.url());
  config.paused = true;
  config.listen = false;
  auto syncer = rt.block_on(sync::Syncer::with_signal(cell, config, std::make_shared<sync::NullSignal>()));
  VORN_CHECK(syncer.has_value(), syncer ? "" : syncer.error().text());
  std::uint64_t made = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::unique_lock lock(cell->mutex);
      for (std::size_t i = 0; i < page_records; ++i)
        VORN_CHECK(cell->store.mkdir(NodeId::ROOT, "made here " + std::to_string(++made)).has_value(), "mkdir");
    }
    state.ResumeTiming();
    auto cycled = rt.block_on((*syncer)->last_cycle());
    VORN_CHECK(cycled.has_value(), cycled ? "" : cycled.error().text());
  }
  VORN_CHECK((*syncer)->stats().pending == 0, "every record landed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * page_records));
  rt.block_on((*syncer)->stop());
  syncer->reset();
  cell.reset();
  (void)kv::remove_database(path);
}

void BM_HttpPost(benchmark::State& state) {
  sync::testing::StandInServer server;
  runtime::Runtime rt({.threads = 2, .blocking_threads = 1});
  auto http = net::Client::make(rt.executor(), net::Settings{});
  VORN_CHECK(http.has_value(), "client");
  const std::string bearer = "Bearer " + meta::DeviceId::make().text();
  const std::string url = server.url() + "/v1/drives/dev/records";
  std::uint64_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> bodies;
    bodies.reserve(page_records);
    for (std::size_t i = 0; i < page_records; ++i) {
      ++seq;
      bodies.push_back(sync::wire::push_body(
          seq, WalRecord{WalRecord::CreateFolder{NodeId::make(), NodeId::ROOT, "made here " + std::to_string(seq), 2}}));
    }
    state.ResumeTiming();
    for (const std::string& body : bodies) {
      net::Request req{net::Method::Post, url, {{"authorization", bearer, true}, {"content-type", "application/json"}}};
      req.body = {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
      auto r = rt.block_on((*http)->request(req));
      VORN_CHECK(r && r->status == 200, "posted");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * page_records));
}

BENCHMARK(BM_Pull)->Name("pull/page/1000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Store)->Name("store/page/1000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CyclePush)->Name("cycle/push/1000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpPost)->Name("limit/http/post/1000")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
