/*
 * Opens engines on fresh, blocked and reused drive folders and checks what each open leaves
 * behind. Most tests adjust a configuration, open through `open_engine` or `try_open`, and look
 * inside with `EngineProbe`. Where syncing is wanted, a `SyncDouble` passed in through the host's
 * `start_sync` stands in for the client and keeps what it was given for inspection. The last test
 * needs no engine and checks the fixed ids of the Trash folders.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <sys/stat.h>

#include <fstream>

#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/sync_double.h"

namespace vorn::engine {
namespace {

using testing::EngineFixture;
using testing::SyncDouble;

class EngineOpenTest : public EngineFixture {};

TEST_F(EngineOpenTest, MakesTheDriveRootAndItsFiles) {
  auto c = config();
  // The folder exists beforehand with a wider mode, so 0700 afterwards shows that opening narrows
  // an existing root too.
  std::filesystem::create_directories(c.root);
  ::chmod(c.root.c_str(), 0755);
  auto e = open_engine(c);
  ASSERT_TRUE(e);
  struct stat st {};
  ASSERT_EQ(::stat(c.root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const char* name : {"meta.db", "local.db", "staging", "imports"}) {
    EXPECT_TRUE(std::filesystem::exists(c.root / name)) << name;
  }
  EXPECT_FALSE(EngineProbe::syncer(*e));
  EXPECT_TRUE(EngineProbe::cache(*e));
  EXPECT_FALSE(e->paused());
}

TEST_F(EngineOpenTest, RefusesABadConfigurationBeforeTouchingTheDisk) {
  struct Case {
    std::function<void(EngineConfig&)> change;
    std::string text;
  };
  const Case cases[] = {
      {[](EngineConfig& c) { c.chunk_size = 0; }, "a chunk size of 0"},
      {[](EngineConfig& c) { c.flush_poll = Duration::zero(); }, "a flush poll of 0"},
  };
  for (const auto& tc : cases) {
    auto c = config();
    tc.change(c);
    auto e = try_open(c);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), (EngineError{EngineError::Invalid{tc.text}}));
    // `try_open` must refuse before it creates the root, so a bad configuration leaves no
    // half-made drive.
    EXPECT_FALSE(std::filesystem::exists(c.root));
  }
}

TEST_F(EngineOpenTest, WithoutACacheTheStoreIsTheMeter) {
  auto c = config();
  c.cache.reset();
  auto e = open_engine(c);
  ASSERT_TRUE(e);
  EXPECT_FALSE(EngineProbe::cache(*e));
}

TEST_F(EngineOpenTest, StartsTheSyncClientAndTellsItWhatIsStaged) {
  auto d = std::make_shared<SyncDouble>();
  auto c = config();
  c.sync = sync::SyncConfig{.server = "http://127.0.0.1:1"};
  c.paused = true;
  auto h = host();
  h.start_sync = SyncDouble::starter(d);
  auto e = try_open(c, h);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(EngineProbe::syncer(**e).get(), d.get());
  EXPECT_EQ(d->observer.get(), (*e)->changes().get());
  EXPECT_TRUE(d->config.paused);
  ASSERT_TRUE(d->config.uploading);
  EXPECT_FALSE((*d->config.uploading)(meta::NodeId::make()));  // the engine exists: staging answers
  ASSERT_TRUE(d->signal);  // a signal that never fires: the client's other sources wake it
  // A syncing store has a device id of its own.
  EXPECT_TRUE(EngineProbe::with_meta(**e, [](const meta::MetaStore& s) { return s.device().has_value(); }));
  // A weak pointer watches the engine without keeping it alive. `e->reset()` then acts on the
  // shared pointer inside the result and drops the test's own reference.
  std::weak_ptr<Engine> weak = *e;
  e->reset();
  // A task in the middle of a pass holds the engine until that pass ends, never longer.
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
  // The double still holds this callback after the engine is gone, so the callback must neither
  // keep the engine alive nor rely on it.
  EXPECT_FALSE((*d->config.uploading)(meta::NodeId::make()));  // gone: nothing is staged
}

TEST_F(EngineOpenTest, AFailedOpenStopsTheSyncClientItStarted) {
  auto d = std::make_shared<SyncDouble>();
  auto c = config();
  c.sync = sync::SyncConfig{.server = "http://127.0.0.1:1"};
  std::filesystem::create_directories(c.root);
  // A regular file blocks the staging folder, so the open fails after the client has started. One
  // stop is expected, as nobody receives an engine that could stop it later.
  std::ofstream(c.root / "staging") << "a file where the staging folder goes";
  auto h = host();
  h.start_sync = SyncDouble::starter(d);
  auto e = try_open(c, h);
  ASSERT_FALSE(e);
  EXPECT_TRUE(std::holds_alternative<EngineError::Io>(e.error().v)) << e.error().text();
  EXPECT_EQ(d->stops.load(), 1);
}

TEST_F(EngineOpenTest, ASyncConfigurationWithoutAClientFails) {
  auto c = config();
  c.sync = sync::SyncConfig{.server = "http://127.0.0.1:1"};
  auto e = try_open(c);
  ASSERT_FALSE(e);
  EXPECT_TRUE(std::holds_alternative<EngineError::Sync>(e.error().v));
}

TEST_F(EngineOpenTest, ReopensWhatItLeft) {
  // Declared outside the block so that the id outlives the first engine, whose pointer is dropped
  // before the same root is opened again.
  meta::NodeId made;
  {
    auto e = open_engine();
    ASSERT_TRUE(e);
    auto id = EngineProbe::with_meta_mut(*e, [](meta::MetaStore& s) { return s.mkdir(meta::NodeId::ROOT, "kept"); });
    ASSERT_TRUE(id);
    made = *id;
  }
  auto e = open_engine();
  ASSERT_TRUE(e);
  auto found =
      EngineProbe::with_meta(*e, [](const meta::MetaStore& s) { return s.tree().lookup(meta::NodeId::ROOT, "kept"); });
  // This only shows that the lookup did not fail. Whether the name was found is settled by the
  // comparison below, as an empty answer does not equal `made`.
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, made);
}

TEST(EngineIds, TheTrashFoldersHaveFixedNameBasedIds) {
  // The id every device gives the virtual .Trashes folder (SHA-1 name-based over the nil UUID).
  EXPECT_EQ(trashes_id().uuid.text(), meta::NodeId{meta::uuid_v5(codec::Uuid::nil(), ".Trashes")}.uuid.text());
  // The high four bits of byte 6 hold a UUID's version, and 5 marks a SHA-1 name-based one.
  EXPECT_EQ(trashes_id().uuid.bytes[6] >> 4, 5);
  EXPECT_NE(trash::uid_dir_id(), trashes_id());
  // RFC 4122's own example of a name-based id: "www.example.com" in the DNS namespace.
  auto dns = codec::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(dns);
  EXPECT_EQ(meta::uuid_v5(*dns, "www.example.com").text(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
}

}  // namespace
}  // namespace vorn::engine
