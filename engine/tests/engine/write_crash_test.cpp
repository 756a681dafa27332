// A child process opens an engine, creates and writes files, makes them durable on this Mac,
// writes more, and is killed at a random moment. The engine opened again over the same drive root
// must hold every name and byte from before the syncs, with their stagings found at start; what
// came after may or may not be there, but nothing from before is torn by it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "vorn/engine/engine.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/kill_rounds.h"
#include "vorn/runtime/runtime.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
constexpr int file_count = 4;
constexpr std::uint64_t piece = 256 << 10;

std::uint64_t size_of(int k) { return (static_cast<std::uint64_t>(k) + 1) * 700'001; }

base::Bytes bytes_of(int k, std::uint64_t offset, std::uint64_t len) {
  base::Bytes out(static_cast<std::size_t>(len));
  for (std::uint64_t i = 0; i < len; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((offset + i) * 131 + static_cast<std::uint64_t>(k) * 7 + 1);
  return out;
}

// Nothing is finalized behind the test's back.
const testing::CrashEngine paused{.adjust = [](EngineConfig& c) { c.paused = true; }};

std::shared_ptr<Engine> open_at(runtime::Runtime& rt, const fs::path& root) {
  return testing::open_crash_engine(rt, root, paused);
}

bool write_all(runtime::Runtime& rt, Engine& e, const meta::NodeId& id, int k, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t at = from; at < to; at += piece) {
    const base::Bytes b = bytes_of(k, at, std::min(piece, to - at));
    if (!rt.block_on(e.write(id, at, b))) return false;
  }
  return true;
}

[[noreturn]] void child(const fs::path& root, kv::testing::Acks& acks) {
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 2}};
  auto e = open_at(rt, root);
  if (!e) _exit(2);
  std::vector<meta::NodeId> ids;
  for (int k = 0; k < file_count; ++k) {
    auto id = EngineProbe::with_meta_mut(
        *e, [&](meta::MetaStore& m) { return m.create_file(meta::NodeId::ROOT, "before " + std::to_string(k)); });
    if (!id) _exit(3);
    ids.push_back(*id);
    if (!write_all(rt, *e, *id, k, 0, size_of(k))) _exit(4);
  }
  // Everything so far made durable on this Mac: one file alone, then the lot.
  if (!e->fsync(ids[0])) _exit(5);
  if (!e->sync_all()) _exit(6);
  acks.ack(1);  // synced

  // More of everything until the end comes: new files, and appends past what was synced.
  for (int j = 0;; ++j) {
    auto id = EngineProbe::with_meta_mut(
        *e, [&](meta::MetaStore& m) { return m.create_file(meta::NodeId::ROOT, "after " + std::to_string(j)); });
    if (!id) _exit(9);
    if (!write_all(rt, *e, *id, j, 0, piece)) _exit(10);
    const int k = j % file_count;
    const std::uint64_t end = size_of(k) + static_cast<std::uint64_t>(j / file_count + 1) * piece;
    if (!write_all(rt, *e, ids[static_cast<std::size_t>(k)], k, end - piece, end)) _exit(11);
  }
}

void check(const fs::path& root, const kv::testing::ChildRun&) {
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 2}};
  auto e = open_at(rt, root);
  ASSERT_TRUE(e);
  for (int k = 0; k < file_count; ++k) {
    SCOPED_TRACE(::testing::Message() << "file " << k);
    auto id = EngineProbe::with_meta(*e, [&](const meta::MetaStore& m) {
      auto found = m.tree().lookup(meta::NodeId::ROOT, "before " + std::to_string(k));
      return found ? *found : std::nullopt;
    });
    ASSERT_TRUE(id) << "the name is lost";
    auto cell = EngineProbe::staging(*e).get(*id);
    ASSERT_TRUE(cell) << "the staging is lost";
    {
      std::lock_guard lock(cell->mutex);
      EXPECT_TRUE(cell->staged.found_at_start);
      EXPECT_TRUE(cell->staged.dirty());
      ASSERT_GE(cell->staged.size, size_of(k));
      auto bytes = cell->staged.read_at(0, size_of(k));
      ASSERT_TRUE(bytes);
      EXPECT_TRUE(*bytes == bytes_of(k, 0, size_of(k))) << "the bytes differ";
    }
    // What was found finalizes like any staging.
    ASSERT_TRUE(rt.block_on(e->flush(*id)));
    auto manifest = EngineProbe::with_meta(*e, [&](const meta::MetaStore& m) -> std::optional<model::Manifest> {
      auto node = m.tree().get(*id);
      if (!node || !(*node)->content()) return std::nullopt;
      return (*node)->content()->version.manifest;
    });
    ASSERT_TRUE(manifest) << "no content after the finalize";
    auto durable = rt.block_on(e->read_manifest(*manifest, 0, size_of(k)));
    ASSERT_TRUE(durable);
    EXPECT_TRUE(std::equal(durable->span().begin(), durable->span().end(), bytes_of(k, 0, size_of(k)).begin()));
  }
}

TEST(WriteCrash, AKilledEngineKeepsEveryNameAndByteFromBeforeItsSyncs) {
  // Killed at a random moment after its syncs.
  testing::kill_and_reopen({.runs = 4, .seed = 20261231, .most_delay = std::chrono::milliseconds(60)}, child, check);
}

}  // namespace
}  // namespace vorn::engine
