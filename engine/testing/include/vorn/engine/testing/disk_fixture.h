// The disk fixture, for the tests of checkpoints, disk space and the local services: engines whose
// tasks stand still, staged files made straight through staging, names committed straight to the
// store, and a power-cut SQLite VFS that the engine's databases go through without knowing it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "vorn/base/check.h"
#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/kv/testing/power_cut_vfs.h"

namespace vorn::engine::testing {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Makes `vfs` SQLite's default for as long as it lives, so every database the engine opens goes
// through it; the system's own VFS is the default again afterwards.
class DefaultVfs {
 public:
  explicit DefaultVfs(const kv::testing::PowerCutVfs& vfs) {
    VORN_CHECK(sqlite3_vfs_register(sqlite3_vfs_find(vfs.name().c_str()), 1) == SQLITE_OK, "power-cut VFS as default");
  }
  DefaultVfs(const DefaultVfs&) = delete;
  DefaultVfs& operator=(const DefaultVfs&) = delete;
  ~DefaultVfs() { sqlite3_vfs_register(sqlite3_vfs_find("unix"), 1); }
};

// Engines whose background tasks are stopped right after open, so each test drives the operations
// itself: no flusher finalizes a staged file, no checkpointer syncs behind the test's back.
class DiskFixture : public EngineFixture {
 protected:
  void still(Engine& e) {
    for (std::size_t i = 0; i < slot_count; ++i) run(EngineProbe::stop_slot(e, static_cast<Slot>(i)));
  }
  EngineResult<std::shared_ptr<Engine>> try_open(EngineConfig c, EngineHost h) {
    auto e = EngineFixture::try_open(std::move(c), std::move(h));
    if (e) still(**e);
    return e;
  }
  EngineResult<std::shared_ptr<Engine>> try_open(EngineConfig c) { return try_open(std::move(c), host()); }
  std::shared_ptr<Engine> open_engine(EngineConfig c) {
    auto e = try_open(std::move(c));
    if (!e) ADD_FAILURE() << "open failed: " << e.error().text();
    return e ? *e : nullptr;
  }
  std::shared_ptr<Engine> open_engine() { return open_engine(config()); }

  // A file in the tree with a staged copy holding `text`, dirty unless `clean`.
  meta::NodeId staged_file(Engine& e, std::string_view name, std::string_view text, bool clean = false) {
    auto id =
        EngineProbe::with_meta_mut(e, [&](meta::MetaStore& s) { return s.create_file(meta::NodeId::ROOT, name); });
    EXPECT_TRUE(id) << id.error().text();
    stage(e, *id, text, clean);
    return *id;
  }

  SharedStaged stage(Engine& e, const meta::NodeId& id, std::string_view text, bool clean = false) {
    auto made = EngineProbe::staging(e).create(id, std::nullopt);
    EXPECT_TRUE(made) << made.error().text();
    auto cell = EngineProbe::staging(e).promote(id, *made);
    EXPECT_TRUE(cell) << cell.error().text();
    std::lock_guard lock((*cell)->mutex);
    Staged& s = (*cell)->staged;
    EXPECT_TRUE(s.write_at(0, bytes_of(text), 1000));
    if (clean) s.mark_clean(s.generation);
    return *cell;
  }

  // Lets go of the engine and waits until nothing holds it (a task's pass may, for a moment), so its
  // databases are closed.
  static void drop(std::shared_ptr<Engine>& e) {
    std::weak_ptr<Engine> gone = e;
    e.reset();
    for (int i = 0; i < 1000 && !gone.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(gone.expired()) << "the engine outlived its last reference";
  }

  meta::NodeId folder(Engine& e, std::string_view name, meta::NodeId parent = meta::NodeId::ROOT) {
    auto id = EngineProbe::with_meta_mut(e, [&](meta::MetaStore& s) { return s.mkdir(parent, name); });
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }

  static bool unsynced(const Engine& e) {
    return EngineProbe::with_meta(e, [](const meta::MetaStore& s) { return s.unsynced(); });
  }
  static std::uint64_t syncs(const Engine& e) {
    return EngineProbe::with_meta(e, [](const meta::MetaStore& s) { return s.syncs(); });
  }
};

// How often `needle` occurs in `hay`.
inline std::size_t count_of(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace vorn::engine::testing
