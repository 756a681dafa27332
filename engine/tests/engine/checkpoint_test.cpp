// Checkpoints of the metadata log, the stall after a failed one, and syncing to disk.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "vorn/engine/testing/disk_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/sync_double.h"
#include "vorn/engine/testing/versions.h"
#include "vorn/testing/log.h"

namespace vorn::engine {
namespace {

using namespace std::chrono_literals;
using testing::DiskFixture;
using testing::SyncDouble;

class CheckpointTest : public DiskFixture {
 protected:
  std::shared_ptr<Engine> open_syncing() {
    auto c = config();
    c.sync = sync::SyncConfig{.server = "http://127.0.0.1:1"};
    auto h = host();
    h.start_sync = SyncDouble::starter(sync);
    auto e = try_open(c, h);
    EXPECT_TRUE(e) << e.error().text();
    return e ? *e : nullptr;
  }

  // A folder made by another device, as a pulled page brings it: not needed by the outbox.
  void pull(Engine& e) {
    ++gseq;
    meta::GlobalRecord g{gseq, other, gseq,
                         meta::WalRecord{meta::WalRecord::CreateFolder{meta::NodeId::make(), meta::NodeId::ROOT,
                                                                       "pulled " + std::to_string(gseq), 5}}};
    auto r = EngineProbe::with_meta_mut(e, [&](meta::MetaStore& s) {
      return s.commit_remote_page(std::span(&g, 1), [](const meta::Tree&, const meta::GlobalRecord&) {});
    });
    ASSERT_TRUE(r) << r.error().text();
  }

  static bool outbox_unsynced(const Engine& e) {
    return EngineProbe::with_meta(e, [](const meta::MetaStore& s) { return s.outbox_unsynced(); });
  }

  std::shared_ptr<runtime::ManualClock> manual = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<SyncDouble> sync = std::make_shared<SyncDouble>();
  meta::DeviceId other = meta::DeviceId::make();
  std::uint64_t gseq = 0;
};

TEST_F(CheckpointTest, PulledRecordsAreCheckpointedAtMostOncePerPeriodOutboxRecordsAtOnce) {
  clock = manual;
  auto e = open_syncing();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->try_checkpoint());

  // Nothing unsynced: nothing to do and nothing to look at again.
  EXPECT_FALSE(unsynced(*e));
  EXPECT_EQ(e->next_checkpoint_in(), std::nullopt);
  const auto before = syncs(*e);
  e->checkpoint_due();
  EXPECT_EQ(syncs(*e), before);

  // Pulled records wait for the period counted from open (the last checkpoint's time).
  pull(*e);
  ASSERT_TRUE(unsynced(*e));
  ASSERT_FALSE(outbox_unsynced(*e));
  EXPECT_EQ(e->next_checkpoint_in(), std::optional<runtime::Clock::Duration>(1s));
  // Twenty requests 10 ms apart make no checkpoint within the period.
  for (int i = 0; i < 20; ++i) {
    pull(*e);
    e->checkpoint_due();
    e->checkpoint_backstop();
    manual->advance(10ms);
  }
  EXPECT_EQ(syncs(*e), before);
  EXPECT_EQ(e->next_checkpoint_in(), std::optional<runtime::Clock::Duration>(800ms));
  manual->advance(800ms);
  EXPECT_EQ(e->next_checkpoint_in(), std::optional<runtime::Clock::Duration>(0ns));
  e->checkpoint_due();
  EXPECT_EQ(syncs(*e), before + 1);
  EXPECT_FALSE(unsynced(*e));

  // The period starts again at that checkpoint.
  pull(*e);
  e->checkpoint_due();
  EXPECT_EQ(syncs(*e), before + 1);
  EXPECT_EQ(e->next_checkpoint_in(), std::optional<runtime::Clock::Duration>(1s));

  // A local change the outbox needs is checkpointed at once, pulled records with it.
  ASSERT_TRUE(EngineProbe::with_meta_mut(*e, [](meta::MetaStore& s) { return s.mkdir(meta::NodeId::ROOT, "local"); }));
  ASSERT_TRUE(outbox_unsynced(*e));
  EXPECT_EQ(e->next_checkpoint_in(), std::optional<runtime::Clock::Duration>(0ns));
  e->checkpoint_due();
  EXPECT_EQ(syncs(*e), before + 2);
  EXPECT_FALSE(unsynced(*e));
  EXPECT_EQ(e->next_checkpoint_in(), std::nullopt);
}

TEST_F(CheckpointTest, AStagedCopyIsEnteredOnlyOnceTheRecordsItRestsOnAreOnTheDisk) {
  auto e = open_engine();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->try_checkpoint());
  // A file whose version (the base a staging of it names) is recorded here.
  auto make = [&](std::string_view name) {
    auto id =
        EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& s) { return s.create_file(meta::NodeId::ROOT, name); });
    const std::vector<std::uint8_t> bytes(100, 1);
    testing::seed_version(rt, *e, *id, bytes, {});
    return *id;
  };
  // The version's record is not on the disk yet: it is checkpointed before the staging counts.
  const auto fresh = make("fresh");
  ASSERT_TRUE(unsynced(*e));
  const auto before = syncs(*e);
  ASSERT_TRUE(run(e->ensure_staged_with(fresh, false)));
  EXPECT_EQ(syncs(*e), before + 1);
  EXPECT_FALSE(unsynced(*e));
  // Everything on the disk already: no checkpoint.
  const auto settled = make("settled");
  ASSERT_TRUE(e->try_checkpoint());
  const auto now = syncs(*e);
  ASSERT_TRUE(run(e->ensure_staged_with(settled, false)));
  EXPECT_EQ(syncs(*e), now);
}

TEST_F(CheckpointTest, TheBackstopCheckpointsDueRecordsInPlace) {
  clock = manual;
  auto e = open_syncing();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->try_checkpoint());
  const auto before = syncs(*e);
  pull(*e);
  manual->advance(1s);
  e->checkpoint_backstop();
  EXPECT_EQ(syncs(*e), before + 1);
  EXPECT_FALSE(unsynced(*e));
}

// Every database of the engine goes through a VFS that can lose power.
class PowerCutTest : public DiskFixture {
 protected:
  kv::testing::PowerCutVfs vfs{"room-power-cut"};
};

TEST_F(PowerCutTest, AFailedCheckpointStallsTheStoreOnceAndForAll) {
  vorn::testing::CapturedLog log;
  {
    testing::DefaultVfs as_default(vfs);
    auto e = open_engine();
    ASSERT_TRUE(e);
    folder(*e, "made before the cut");
    EXPECT_TRUE(e->restart_safe());
    vfs.cut_now();

    auto first = e->try_checkpoint();
    ASSERT_FALSE(first);
    ASSERT_TRUE(std::holds_alternative<EngineError::MetaStalled>(first.error().v)) << first.error().text();
    const std::string reason = std::get<EngineError::MetaStalled>(first.error().v).text;
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(e->meta_stalled(), reason);
    EXPECT_FALSE(e->restart_safe());

    // Later attempts fail at once with the first reason and never reach the database.
    const auto ops = vfs.ops();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(e->try_checkpoint(), first);
      EXPECT_EQ(e->checkpoint_through(0), first);
      e->checkpoint_due();
    }
    EXPECT_EQ(e->sync_all(), first);
    EXPECT_EQ(vfs.ops(), ops);

    const std::string text = log.take();
    EXPECT_EQ(testing::count_of(text, "event=metadata_commit_failed"), 1u) << text;
    EXPECT_NE(text.find("metadata sync failed; this drive can no longer record changes safely"), std::string::npos);
    EXPECT_NE(text.find(reason), std::string::npos);
    drop(e);
  }
  vfs.restore(kv::testing::Loss::All, 1);
}

TEST_F(PowerCutTest, ACutAfterSyncAllKeepsEveryName) {
  struct Case {
    kv::testing::Loss loss;
    std::uint64_t seed;
  };
  const Case cases[] = {{kv::testing::Loss::All, 1}, {kv::testing::Loss::Some, 7}, {kv::testing::Loss::Torn, 11}};
  int run = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(run);
    auto c = config();
    c.root = root() / ("drive" + std::to_string(run++));
    {
      testing::DefaultVfs as_default(vfs);
      auto e = open_engine(c);
      ASSERT_TRUE(e);
      const auto a = folder(*e, "a");
      folder(*e, "b", a);
      staged_file(*e, "c", "unsent bytes");
      ASSERT_TRUE(e->sync_all());
      // Made after the sync: nothing promises these.
      vfs.cut_now();
      (void)EngineProbe::with_meta_mut(*e, [](meta::MetaStore& s) { return s.mkdir(meta::NodeId::ROOT, "after"); });
      drop(e);  // every database is closed before the power comes back
      vfs.restore(tc.loss, tc.seed);
    }
    auto store = meta::MetaStore::open(c.root / "meta.db");
    ASSERT_TRUE(store) << store.error().text();
    const meta::Tree& tree = store->tree();
    auto a = tree.lookup(meta::NodeId::ROOT, "a");
    ASSERT_TRUE(a && *a);
    EXPECT_TRUE(*tree.lookup(**a, "b"));
    EXPECT_TRUE(*tree.lookup(meta::NodeId::ROOT, "c"));
  }
}

TEST_F(PowerCutTest, WithoutASyncACutLosesRelaxedCommits) {
  // The other side of the test above: the names survive because of the sync, not by chance.
  auto c = config();
  {
    testing::DefaultVfs as_default(vfs);
    auto e = open_engine(c);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->sync_all());
    folder(*e, "unsynced");
    vfs.cut_now();
    drop(e);
    vfs.restore(kv::testing::Loss::All, 1);
  }
  auto store = meta::MetaStore::open(c.root / "meta.db");
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_FALSE(*store->tree().lookup(meta::NodeId::ROOT, "unsynced"));
}

class SyncAllTest : public DiskFixture {};

TEST_F(SyncAllTest, AKeptFileDeletedMeanwhileIsNoFailure) {
  auto e = open_engine();
  ASSERT_TRUE(e);
  ASSERT_TRUE(std::filesystem::create_directories(EngineProbe::config(*e).trash_dir));
  folder(*e, "pending");
  e->mirror_wrote(trash::uid_dir_id());
  std::filesystem::remove_all(EngineProbe::config(*e).trash_dir);
  EXPECT_TRUE(e->sync_all());
  EXPECT_FALSE(unsynced(*e));
}

TEST_F(SyncAllTest, AKeptFileThatFailsStillCheckpointsAndIsTriedAgainNextTime) {
  auto c = config();
  const auto blocker = root() / "blocker";
  c.trash_dir = blocker / "trash";
  auto e = open_engine(c);
  ASSERT_TRUE(e);
  // A regular file where the Trash's folder should be: opening anything under it fails.
  std::ofstream(blocker) << "not a folder";
  folder(*e, "pending");
  e->mirror_wrote(trash::uid_dir_id());

  auto r = e->sync_all();
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<EngineError::Io>(r.error().v)) << r.error().text();
  EXPECT_EQ(std::get<EngineError::Io>(r.error().v).error, std::errc::not_a_directory);
  EXPECT_FALSE(unsynced(*e)) << "the checkpoint runs all the same";

  // Still noted: the next sync fails the same way until the file can be reached.
  EXPECT_EQ(e->sync_all(), r);
  std::filesystem::remove(blocker);
  std::filesystem::create_directories(c.trash_dir);
  EXPECT_TRUE(e->sync_all());
  EXPECT_TRUE(e->sync_all());
}

TEST_F(SyncAllTest, AFileKeptOnlyOnThisMacIsFlushedByItsMirrorPath) {
  auto c = config();
  c.local_only = LocalOnlyConfig{.mirror_dir = root() / "mirror", .patterns = {"*.log"}};
  std::filesystem::create_directories(c.local_only->mirror_dir);
  std::ofstream(c.local_only->mirror_dir / "build.log") << "kept here";
  auto e = open_engine(c);
  ASSERT_TRUE(e);
  ASSERT_TRUE(EngineProbe::local_only(*e));
  const auto id = EngineProbe::local_only(*e)->mirror().known_id("build.log");
  ASSERT_TRUE(id);

  folder(*e, "pending");
  ASSERT_TRUE(e->fsync(*id));
  EXPECT_TRUE(unsynced(*e)) << "an item kept on this Mac needs no checkpoint";
  e->mirror_wrote(*id);
  ASSERT_TRUE(e->sync_all());
  EXPECT_FALSE(unsynced(*e));

  // Gone from the disk meanwhile: nothing to flush, and no failure.
  std::filesystem::remove(c.local_only->mirror_dir / "build.log");
  e->mirror_wrote(*id);
  EXPECT_TRUE(e->sync_all());
}

TEST_F(SyncAllTest, FlushesStagedFilesAndTheLog) {
  auto e = open_engine();
  ASSERT_TRUE(e);
  const auto id = staged_file(*e, "f", "bytes");
  ASSERT_TRUE(unsynced(*e));
  ASSERT_TRUE(e->sync_all());
  EXPECT_FALSE(unsynced(*e));
  auto cell = EngineProbe::staging(*e).get(id);
  std::lock_guard lock(cell->mutex);
  EXPECT_FALSE(cell->staged.needs_sync);
}

TEST_F(SyncAllTest, FsyncOfAnItemWithoutAStagedFileStillCheckpoints) {
  auto e = open_engine();
  ASSERT_TRUE(e);
  const auto plain = folder(*e, "plain");
  ASSERT_TRUE(e->fsync(plain));
  EXPECT_FALSE(unsynced(*e));

  const auto staged = staged_file(*e, "staged", "x");
  ASSERT_TRUE(e->fsync(staged));
  EXPECT_FALSE(unsynced(*e));
  auto cell = EngineProbe::staging(*e).get(staged);
  std::lock_guard lock(cell->mutex);
  EXPECT_FALSE(cell->staged.needs_sync);
  EXPECT_TRUE(cell->staged.due_now) << "finalized at the flusher's next pass";
}

TEST_F(SyncAllTest, FsyncOfTheTrashFolderFlushesItAlone) {
  auto e = open_engine();
  ASSERT_TRUE(e);
  ASSERT_TRUE(std::filesystem::create_directories(EngineProbe::config(*e).trash_dir));
  folder(*e, "pending");
  ASSERT_TRUE(e->fsync(trash::uid_dir_id()));
  EXPECT_TRUE(unsynced(*e)) << "an item kept on this Mac needs no checkpoint";
}

TEST_F(SyncAllTest, RestartIsSafeOnlyWithNothingDirty) {
  auto e = open_engine();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->restart_safe());
  const auto id = staged_file(*e, "f", "bytes");
  EXPECT_FALSE(e->restart_safe());
  {
    auto cell = EngineProbe::staging(*e).get(id);
    std::lock_guard lock(cell->mutex);
    cell->staged.mark_clean(cell->staged.generation);
  }
  EXPECT_TRUE(e->restart_safe());
  EXPECT_EQ(e->meta_stalled(), std::nullopt);
}

}  // namespace
}  // namespace vorn::engine
