// The engine's crash tests in rounds: a child process works on an engine over a fresh folder and
// is killed with SIGKILL at a random moment after the steps it reported; the test then opens the
// same folder in this process and checks what the engine finds there.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>

#include "vorn/engine/engine.h"
#include "vorn/kv/testing/crash_harness.h"
#include "vorn/runtime/runtime.h"
#include "vorn/storage/s3_store.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::engine::testing {

// How a crash test's engine is made over its folder: `EngineConfig::make` over root/"drive", the
// Trash under root/"trash", no chunk cache, a local-directory store under root/"blobs" (wrapped by
// `wrap` when given), then `adjust`.
struct CrashEngine {
  std::function<void(EngineConfig&)> adjust;
  std::function<storage::SharedStore(storage::SharedStore)> wrap;
};

inline std::shared_ptr<Engine> open_crash_engine(runtime::Runtime& rt, const std::filesystem::path& root,
                                                 const CrashEngine& how = {}) {
  auto local = storage::S3Store::local_dir(root / "blobs", rt.executor());
  if (!local) return nullptr;
  storage::SharedStore store = how.wrap ? how.wrap(*local) : *local;
  auto c = EngineConfig::make(root / "drive");
  c.trash_dir = root / "trash";
  c.cache.reset();
  if (how.adjust) how.adjust(c);
  EngineHost h;
  h.executor = rt.executor();
  h.blocking = &rt.blocking();
  auto e = rt.block_on(Engine::open(std::move(c), std::move(store), std::move(h)));
  return e ? *e : nullptr;
}

// The rounds: how many (VORN_CRASH_RUNS overrides), the seed of the kill moments, and when the
// kill comes: once the child has sent between `least` and `most` reports (chosen per round), a
// random delay of at most `most_delay` later.
struct KillPlan {
  int runs = 4;
  std::uint32_t seed = 20270101;
  std::uint64_t least = 1;
  std::uint64_t most = 1;
  std::chrono::microseconds most_delay{std::chrono::milliseconds(50)};
};

using CrashChild = std::function<void(const std::filesystem::path& root, kv::testing::Acks& acks)>;
using CrashCheck = std::function<void(const std::filesystem::path& root, const kv::testing::ChildRun& run)>;

// Runs the rounds: each in a new temporary folder, `child` in a child process (it must not return
// while the kill can still come, and must leave with `_exit` on an error), killed as planned, then
// `check` here. A child that ended on its own, or before the kill was due, fails the round; a
// fatal failure of a round ends the test.
inline void kill_and_reopen(const KillPlan& plan, const CrashChild& child, const CrashCheck& check) {
  const int runs = kv::testing::crash_runs(plan.runs);
  std::mt19937 rng(plan.seed);
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    vorn::testing::TempDir dir;
    const std::filesystem::path root(dir.path());
    const auto after = std::uniform_int_distribution<std::uint64_t>(plan.least, plan.most)(rng);
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, plan.most_delay.count())(rng));
    const auto child_run = kv::testing::run_and_kill([&](kv::testing::Acks& a) { child(root, a); }, after, delay);
    ASSERT_TRUE(child_run.killed && child_run.acks.size() >= after)
        << "the child failed on its own with " << child_run.exit_status << " " << child_run.failure;
    check(root, child_run);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace vorn::engine::testing
