// This Mac's room for changes, the drive's allowance, the volume's space figures, bandwidth
// settings and clearing the cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <limits>

#include "vorn/engine/testing/disk_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/versions.h"
#include "vorn/model/encoder.h"
#include "vorn/testing/log.h"

namespace vorn::engine {
namespace {

using testing::DiskFixture;

constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::string_view local_full_text =
    "This Mac's disk is nearly full. Vorn keeps some space free so the files it is still uploading stay safe: "
    "free some space, and nothing written so far is lost.";

EngineError no_space(std::string_view text) { return {EngineError::NoSpace{std::string(text)}}; }
EngineError read_only(std::string_view text) { return {EngineError::ReadOnly{std::string(text)}}; }

// A small file system of its own, mounted for one test and gone with it.
class Tmpfs {
 public:
  Tmpfs(const std::filesystem::path& at, std::uint64_t bytes) : at_(at) {
    std::filesystem::create_directories(at);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  ~Tmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Takes room with a new file until about `free` bytes are left.
  void leave_free(std::uint64_t free) {
    const std::uint64_t now = local_free_bytes(at_).value();
    ASSERT_GT(now, free);
    const auto path = at_ / ("filler" + std::to_string(fillers_++));
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(now - free)), 0);
    ::close(fd);
  }
  void drop_fillers() {
    for (int i = 0; i < fillers_; ++i) std::filesystem::remove(at_ / ("filler" + std::to_string(i)));
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_;
  int fillers_ = 0;
};

class SpaceTest : public DiskFixture {
 protected:
  EngineConfig roomy() {
    auto c = config();
    c.local_reserve = 0;
    return c;
  }

  // Unpinned chunks of `size` bytes each in the disk cache.
  void fill_cache(Engine& e, int count, std::uint64_t size) {
    for (int i = 0; i < count; ++i) {
      auto bytes = std::make_shared<model::Bytes>(size, static_cast<std::uint8_t>(i + 1));
      const auto key = model::ShardKey::for_stored_bytes(*bytes);
      run(EngineProbe::cache(e)->populate_l2(key, bytes, false));
    }
    ASSERT_EQ(e.cache_stats()->l2_entries, static_cast<std::uint64_t>(count));
  }
};

TEST_F(SpaceTest, AShortDiskGivesBackCachedDownloadsWhenTheyShareIt) {
  Tmpfs disk(root() / "disk", 64 * MiB);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why() << ")";
  vorn::testing::CapturedLog log;
  auto c = config();
  c.root = root() / "disk" / "drive";
  c.cache->dir = root() / "disk" / "cache";
  c.local_reserve = 8 * MiB;
  auto e = open_engine(c);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->cache_on_staging_disk());
  fill_cache(*e, 4, MiB);

  // 9 MiB free, 8 MiB kept back: a 2 MiB change is 1 MiB short, and the cache gives that back.
  disk.leave_free(9 * MiB);
  ASSERT_TRUE(e->ensure_local_space(2 * MiB));
  EXPECT_LT(e->cache_stats()->l2_entries, 4u);
  EXPECT_FALSE(e->local_space_low());
  std::string text = log.take();
  EXPECT_EQ(testing::count_of(text, "event=cache_reclaimed_for_write"), 1u) << text;
  EXPECT_EQ(testing::count_of(text, "event=local_space"), 0u) << text;

  // More than the cache holds: refused, and the shortage is told once however often it is met.
  disk.leave_free(9 * MiB);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(e->ensure_local_space(8 * MiB), std::unexpected(no_space(local_full_text)));
  EXPECT_TRUE(e->local_space_low());
  text = log.take();
  EXPECT_EQ(testing::count_of(text, "event=local_space_low"), 1u) << text;
  EXPECT_EQ(testing::count_of(text, "event=local_space_ok"), 0u) << text;

  // Room again: told once.
  disk.drop_fillers();
  ASSERT_TRUE(e->ensure_local_space(8 * MiB));
  ASSERT_TRUE(e->ensure_writable());
  EXPECT_FALSE(e->local_space_low());
  text = log.take();
  EXPECT_EQ(testing::count_of(text, "event=local_space_ok"), 1u) << text;
  EXPECT_EQ(testing::count_of(text, "event=local_space_low"), 0u) << text;
  drop(e);
}

TEST_F(SpaceTest, WithTheCacheOnAnotherDiskTheRefusalIsImmediate) {
  Tmpfs disk(root() / "disk", 64 * MiB);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why() << ")";
  vorn::testing::CapturedLog log;
  auto c = config();
  c.root = root() / "disk" / "drive";
  c.local_reserve = 8 * MiB;  // the cache stays in the test's folder, on another file system
  auto e = open_engine(c);
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->cache_on_staging_disk());
  fill_cache(*e, 4, MiB);

  disk.leave_free(9 * MiB);
  EXPECT_EQ(e->ensure_local_space(2 * MiB), std::unexpected(no_space(local_full_text)));
  EXPECT_EQ(e->cache_stats()->l2_entries, 4u) << "nothing on another disk is given back";
  const std::string text = log.take();
  EXPECT_EQ(testing::count_of(text, "event=cache_reclaimed_for_write"), 0u) << text;
  EXPECT_EQ(testing::count_of(text, "event=local_space_low"), 1u) << text;
  drop(e);
}

// The same shortage met by the write path itself: a change that would stage a version whole is
// refused before anything is staged, a change to a new file only once the reserve itself is
// reached, and both go through once there is room again.
TEST_F(SpaceTest, WritesOnAShortDiskAreRefusedWithNothingHalfStaged) {
  Tmpfs disk(root() / "disk", 64 * MiB);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why() << ")";
  auto c = config();
  c.root = root() / "disk" / "drive";
  c.local_reserve = 8 * MiB;  // the cache and the chunk store stay on another file system
  auto e = open_engine(c);
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->cache_on_staging_disk());

  // A 6 MiB version from another device, and a new file.
  base::Bytes version(6 * MiB);
  for (std::size_t i = 0; i < version.size(); ++i) version[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  auto durable = e->create(meta::NodeId::ROOT, "durable");
  ASSERT_TRUE(durable);
  testing::seed_version(rt, *e, *durable, version, {.store = store()});
  ASSERT_FALSE(HasFailure());
  auto fresh = e->create(meta::NodeId::ROOT, "fresh");
  ASSERT_TRUE(fresh);
  const base::Bytes patch(MiB, 0xab);

  // 12 MiB free, 8 kept back: the version's 6 MiB do not fit, a new file's bytes still do.
  disk.leave_free(12 * MiB);
  EXPECT_EQ(run(e->write(*durable, 10, patch)), std::unexpected(no_space(local_full_text)));
  EXPECT_FALSE(EngineProbe::staging(*e).get(*durable)) << "nothing half staged";
  auto read = run(e->read(*durable, 0, 6 * MiB));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(std::equal(read->span().begin(), read->span().end(), version.begin())) << "the version reads as it was";
  ASSERT_TRUE(run(e->write(*fresh, 0, patch)));

  // Below the reserve: a new file's next write and a growing truncate are refused too, and its
  // staged bytes stay as they were.
  disk.leave_free(7 * MiB);
  EXPECT_EQ(run(e->write(*fresh, MiB, patch)), std::unexpected(no_space(local_full_text)));
  EXPECT_EQ(run(e->truncate(*fresh, 3 * MiB)), std::unexpected(no_space(local_full_text)));
  EXPECT_EQ(e->getattr(*fresh)->size, MiB);
  EXPECT_TRUE(e->local_space_low());

  // Room again: both changes land.
  disk.drop_fillers();
  ASSERT_TRUE(run(e->write(*fresh, MiB, patch)));
  EXPECT_EQ(e->getattr(*fresh)->size, 2 * MiB);
  auto w = run(e->write(*durable, 10, patch));
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->size, 6 * MiB);
  base::Bytes expected = version;
  std::copy(patch.begin(), patch.end(), expected.begin() + 10);
  read = run(e->read(*durable, 0, 6 * MiB));
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::equal(read->span().begin(), read->span().end(), expected.begin()));
  EXPECT_FALSE(e->local_space_low());
  drop(e);
}

// With no reserve the disk itself runs out in the middle of a write: the write fails, and the
// bytes it did put in the staged copy make that copy a change like any other, so what this Mac
// reads and what it later uploads agree, and nothing drops the copy as if it held the version.
TEST_F(SpaceTest, AWriteTheDiskCutsShortStillLeavesAChange) {
  Tmpfs disk(root() / "disk", 32 * MiB);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why() << ")";
  auto c = config();
  c.root = root() / "disk" / "drive";
  c.local_reserve = 0;
  c.paused = true;
  auto e = open_engine(c);
  ASSERT_TRUE(e);

  base::Bytes version(2 * MiB);
  for (std::size_t i = 0; i < version.size(); ++i) version[i] = static_cast<std::uint8_t>(i * 13 + i / 4096);
  auto id = e->create(meta::NodeId::ROOT, "cut short");
  ASSERT_TRUE(id);
  testing::seed_version(rt, *e, *id, version, {.store = store()});
  ASSERT_FALSE(HasFailure());

  // Room for the version's copy and half a MiB more: 1 MiB over the copy's second half lands in
  // place, the 1 MiB past its end does not fit.
  disk.leave_free(2 * MiB + MiB / 2);
  const base::Bytes patch(2 * MiB, 0xcd);
  auto w = run(e->write(*id, MiB, patch));
  ASSERT_FALSE(w) << "the disk had no room for the write";
  auto cell = EngineProbe::staging(*e).get(*id);
  ASSERT_TRUE(cell) << "the staged copy of the version stays";
  {
    std::lock_guard lock(cell->mutex);
    auto held = cell->staged.read_at(0, 2 * MiB);
    ASSERT_TRUE(held);
    ASSERT_FALSE(std::equal(held->begin(), held->end(), version.begin())) << "the write landed in part";
    EXPECT_TRUE(cell->staged.dirty()) << "a copy whose bytes differ from its version is a change";
    EXPECT_EQ(cell->staged.size, 2 * MiB);
  }
  // Dropping clean copies leaves this one: its bytes are what reads see.
  e->clear_cache_with(false);
  ASSERT_TRUE(EngineProbe::staging(*e).get(*id));
  auto after = run(e->read(*id, 0, 2 * MiB));
  ASSERT_TRUE(after);
  EXPECT_TRUE(std::equal(after->span().begin(), after->span().begin() + MiB, version.begin()));
  EXPECT_TRUE(std::all_of(after->span().begin() + MiB, after->span().begin() + MiB + 4096,
                          [](std::uint8_t b) { return b == 0xcd; }));

  // Grown with room again, the file reads zeros past its old end: nothing of the failed tail.
  disk.drop_fillers();
  auto grown = run(e->truncate(*id, 3 * MiB));
  ASSERT_TRUE(grown) << grown.error().text();
  auto tail = run(e->read(*id, 2 * MiB, MiB));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), MiB);
  EXPECT_TRUE(std::all_of(tail->span().begin(), tail->span().end(), [](std::uint8_t b) { return b == 0; }));
  drop(e);
}

TEST_F(SpaceTest, WhichChangesTheDriveAndThisMacAllow) {
  const std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
  const std::string view_only(message(ReadOnly::ViewOnly)), full(message(ReadOnly::Full));
  struct Case {
    std::string name;
    std::uint64_t reserve;
    std::uint64_t capacity;  // the pool, with nothing used elsewhere
    bool view_only;
    std::optional<EngineError> data, metadata, move;
  };
  const Case cases[] = {
      {"room everywhere", 0, 1ull << 40, false, {}, {}, {}},
      {"view only", 0, 1ull << 40, true, read_only(view_only), read_only(view_only), read_only(view_only)},
      // Refused before any room check: the shortage of this Mac's disk is never noticed.
      {"view only, no room here", never, 1ull << 40, true, read_only(view_only), read_only(view_only),
       read_only(view_only)},
      {"drive full", 0, 100, false, no_space(full), {}, {}},
      {"drive of no size", 0, 0, false, no_space(full), {}, {}},
      {"no room here", never, 1ull << 40, false, no_space(local_full_text), {}, {}},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = config();
    c.root = root() / ("drive" + std::to_string(n++));
    c.local_reserve = tc.reserve;
    auto e = open_engine(c);
    ASSERT_TRUE(e);
    staged_file(*e, "big", std::string(200, 'x'));  // 200 bytes in use
    e->apply_allowance(tc.capacity, tc.capacity, 0, tc.view_only);
    auto expect = [](const EngineResult<void>& got, const std::optional<EngineError>& want) {
      if (want) {
        EXPECT_EQ(got, std::unexpected(*want));
      } else {
        EXPECT_TRUE(got) << got.error().text();
      }
    };
    expect(e->ensure_writable_for(WriteKind::Data), tc.data);
    expect(e->ensure_writable_for(WriteKind::Metadata), tc.metadata);
    expect(e->ensure_writable_for(WriteKind::Move), tc.move);
    EXPECT_EQ(e->local_space_low(), tc.data == no_space(local_full_text));
  }
}

TEST_F(SpaceTest, TheVolumeReportsThePoolAndWhatIsLeftOfTheQuota) {
  struct Case {
    std::string name;
    std::uint64_t reserve, pool, elsewhere;
    std::function<void(const Space&)> check;
  };
  const std::uint64_t GiB = 1ull << 30;
  const Case cases[] = {
      {"a drive in a pool", 0, 10 * GiB, 4 * GiB,
       [&](const Space& s) {
         EXPECT_EQ(s.total_bytes, 10 * GiB);
         EXPECT_EQ(s.unused_bytes, 6 * GiB - 5);
         EXPECT_LE(s.free_bytes, s.unused_bytes);
         EXPECT_GT(s.free_bytes, 0u);
       }},
      {"others use more than the pool", 0, 10 * GiB, 11 * GiB,
       [](const Space& s) {
         EXPECT_EQ(s.unused_bytes, 0u);
         EXPECT_EQ(s.free_bytes, 0u);
       }},
      {"the reserve takes every free byte", std::numeric_limits<std::uint64_t>::max(), 10 * GiB, 0,
       [&](const Space& s) {
         EXPECT_EQ(s.unused_bytes, 10 * GiB - 5);
         EXPECT_EQ(s.free_bytes, 0u);
       }},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = config();
    c.root = root() / ("drive" + std::to_string(n++));
    c.local_reserve = tc.reserve;
    auto e = open_engine(c);
    ASSERT_TRUE(e);
    staged_file(*e, "five", "12345");
    e->apply_allowance(0, tc.pool, tc.elsewhere, false);
    const Space s = e->space();
    EXPECT_EQ(s.files, 2u);  // the root and the file
    EXPECT_EQ(s.used_bytes, 5u);
    tc.check(s);
  }
}

TEST_F(SpaceTest, BandwidthIsStoredThenApplied) {
  auto c = roomy();
  {
    auto e = open_engine(c);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->set_bandwidth(1000, 2000));
    EXPECT_EQ(e->bandwidth().up_bps, 1000u);
    EXPECT_EQ(e->bandwidth().down_bps, 2000u);
    ASSERT_TRUE(e->set_bandwidth(0, 0));
    EXPECT_EQ(e->bandwidth().up_bps, 0u);
    EXPECT_EQ(e->bandwidth().down_bps, 0u);
  }
  auto local = LocalState::open(c.root / "local.db");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->setting_u64(max_upload_bps_key).value(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(local->setting_u64(max_download_bps_key).value(), std::optional<std::uint64_t>(0));
}

TEST_F(SpaceTest, ABandwidthThatCannotBeStoredIsNotApplied) {
  kv::testing::PowerCutVfs vfs("room-bandwidth");
  {
    testing::DefaultVfs as_default(vfs);
    auto e = open_engine(roomy());
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->set_bandwidth(1000, 2000));
    vfs.cut_now();
    auto r = e->set_bandwidth(5, 6);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<EngineError::Io>(r.error().v)) << r.error().text();
    EXPECT_EQ(e->bandwidth().up_bps, 1000u);
    EXPECT_EQ(e->bandwidth().down_bps, 2000u);
    drop(e);
  }
  vfs.restore(kv::testing::Loss::All, 1);
}

TEST_F(SpaceTest, ClearingTheCacheKeepsEveryStagedChangeAndPinnedChunksUnlessAsked) {
  vorn::testing::CapturedLog log;
  auto e = open_engine(roomy());
  ASSERT_TRUE(e);
  auto content = [&](const meta::NodeId& id, model::WriteState state) {
    testing::seed_version(rt, *e, id, {}, {.state = state});
  };
  const auto durable_clean = staged_file(*e, "durable clean", "a", true);
  content(durable_clean, model::WriteState::ContentDurable);
  const auto recorded_clean = staged_file(*e, "recorded clean", "b", true);
  content(recorded_clean, model::WriteState::RecordDurable);
  const auto durable_dirty = staged_file(*e, "durable dirty", "c");
  content(durable_dirty, model::WriteState::ContentDurable);

  auto pinned = std::make_shared<model::Bytes>(100, 1), loose = std::make_shared<model::Bytes>(100, 2);
  const auto pinned_key = model::ShardKey::for_stored_bytes(*pinned);
  EngineProbe::cache(*e)->pin_keys({pinned_key});
  run(EngineProbe::cache(*e)->populate_l2(pinned_key, pinned, true));
  run(EngineProbe::cache(*e)->populate_l2(model::ShardKey::for_stored_bytes(*loose), loose, false));

  const auto cursor = e->states()->cursor();
  e->clear_cache_with(false);
  EXPECT_FALSE(EngineProbe::staging(*e).get(durable_clean));
  EXPECT_TRUE(EngineProbe::staging(*e).get(recorded_clean));
  EXPECT_TRUE(EngineProbe::staging(*e).get(durable_dirty));
  EXPECT_TRUE(EngineProbe::cache(*e)->is_on_disk(pinned_key));
  EXPECT_FALSE(EngineProbe::cache(*e)->is_on_disk(model::ShardKey::for_stored_bytes(*loose)));
  EXPECT_NE(log.take().find("cache cleared include_pinned=false staged_copies_dropped=1"), std::string::npos);
  auto pushed = e->states()->since(cursor);
  ASSERT_EQ(pushed.entries.size(), 1u);
  EXPECT_EQ(pushed.entries[0].node, meta::NodeId::ROOT);
  EXPECT_TRUE(pushed.entries[0].subtree);

  e->clear_cache_with(true);
  EXPECT_FALSE(EngineProbe::cache(*e)->is_on_disk(pinned_key));
  EXPECT_TRUE(EngineProbe::staging(*e).get(durable_dirty));
  EXPECT_NE(log.take().find("cache cleared include_pinned=true staged_copies_dropped=0"), std::string::npos);
}

TEST_F(SpaceTest, StatisticsAndTheCacheFolder) {
  auto c = roomy();
  auto e = open_engine(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->cache_dir(), c.cache->dir);
  EXPECT_TRUE(e->cache_stats());
  EXPECT_EQ(e->remote_stats(), storage::metered::Sample{});

  c.root = root() / "uncached";
  c.cache.reset();
  auto bare = open_engine(c);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->cache_dir(), std::nullopt);
  EXPECT_EQ(bare->cache_stats(), std::nullopt);
  bare->clear_cache_with(true);  // nothing to clear, and no failure
}

TEST_F(SpaceTest, ADriveThatStopsBeingViewOnlyRetriesWhatWasParked) {
  vorn::testing::CapturedLog log;
  auto e = open_engine(roomy());
  ASSERT_TRUE(e);
  e->apply_allowance(0, 1ull << 40, 0, true);
  auto cell = EngineProbe::staging(*e).get(staged_file(*e, "parked", "x"));
  {
    std::lock_guard lock(cell->mutex);
    cell->staged.parked = Parked{"this drive is view only", 1, true};
  }
  e->apply_allowance(0, 1ull << 40, 0, true);  // still view only: nothing moves
  EXPECT_EQ(e->parked().size(), 1u);
  e->apply_allowance(0, 1ull << 40, 0, false);
  EXPECT_TRUE(e->parked().empty());
  EXPECT_FALSE(EngineProbe::allowance(*e)->view_only());
  EXPECT_EQ(testing::count_of(log.take(), "writes resumed: retrying what was parked count=1"), 1u);
  e->apply_allowance(0, 1ull << 40, 0, false);  // was not view only: nothing to tell
  EXPECT_EQ(testing::count_of(log.take(), "writes resumed"), 0u);
}

}  // namespace
}  // namespace vorn::engine
