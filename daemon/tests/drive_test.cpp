/*
 * Tests what the daemon does to its data directory before a drive is used: making private folders,
 * rebuilding the metadata store when a marker file asks for it, and removing old stores set aside.
 * Each test builds a small directory tree in a temporary folder, runs one step and then looks at
 * the files left behind. Times are passed in, so names and ages that depend on them can be checked
 * exactly.
 */
#include "vorn/daemon/drive.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "vorn/meta/store.h"
#include "vorn/sync/rebuild.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::daemon {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Keeps the setuid, setgid and sticky bits along with the permissions, so comparing with 0700 also
// fails if one of those is set.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777u;
}

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the next line runs.
void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

TEST(DaemonDataDir, MakesEveryFolderPrivateEvenWhenItWasThere) {
  testing::TempDir t;
  const fs::path dir = fs::path(t.path()) / "data";
  // Made beforehand with wider permissions, to show that an existing folder is tightened too and
  // not only new ones.
  fs::create_directories(dir / "cache");
  ::chmod((dir / "cache").c_str(), 0755);
  auto d = prepare_data_dir(dir, "drive-1");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->root, dir / "drives" / "drive-1");
  EXPECT_EQ(d->sentinels, dir / "sentinels");
  for (const auto& p : {dir, dir / "drives", d->root, d->sentinels, dir / "cache"}) EXPECT_EQ(mode_of(p), 0700u) << p;
}

TEST(DaemonDataDir, AFileInTheWayStopsStart) {
  testing::TempDir t;
  const fs::path dir = fs::path(t.path()) / "data";
  fs::create_directories(dir);
  // A plain file takes the name of a folder that is needed, so creating that folder must fail.
  touch(dir / "drives");
  auto d = prepare_data_dir(dir, "d");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("could not make the folder"), std::string::npos) << d.error();
}

TEST(DaemonRebuild, WithoutAMarkerNothingChanges) {
  testing::TempDir t;
  const fs::path root(t.path());
  // Text that no store could open: success, with the text unchanged, shows the file was left
  // alone.
  touch(root / "meta.db", "not a database");
  ASSERT_TRUE(rebuild_if_asked(root, system_clock::now()));
  std::ifstream in(root / "meta.db");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not a database");
}

TEST(DaemonRebuild, TheMarkerRebuildsTheStoreAndSetsTheOldAside) {
  testing::TempDir t;
  const fs::path root(t.path());
  meta::NodeId folder;
  {
    // The inner scope closes the store before the rebuild opens the same file.
    auto store = meta::MetaStore::open_inner(root / "meta.db", true);
    ASSERT_TRUE(store) << store.error().text();
    auto made = store->mkdir(meta::NodeId::ROOT, "kept");
    ASSERT_TRUE(made) << made.error().text();
    folder = *made;
    ASSERT_TRUE(store->sync());
  }
  touch(root / sync::rebuild::marker_name, "diverged at 7");
  // A fixed time, because its seconds become the suffix of the store set aside.
  const auto now = system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto done = rebuild_if_asked(root, now);
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(fs::exists(root / sync::rebuild::marker_name));
  EXPECT_FALSE(fs::exists(root / "meta.db.rebuilding"));
  EXPECT_TRUE(fs::exists(root / "meta.db.diverged-1800000000"));
  auto rebuilt = meta::MetaStore::open(root / "meta.db");
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  auto found = rebuilt->tree().lookup(meta::NodeId::ROOT, "kept");
  ASSERT_TRUE(found);
  // Compares the node id and not just the name: the folder must keep its identity through the
  // rebuild.
  EXPECT_EQ(*found, std::optional<meta::NodeId>(folder));
}

TEST(DaemonRebuild, AStoreThatCannotBeReadStaysInPlaceWithItsMarker) {
  testing::TempDir t;
  const fs::path root(t.path());
  touch(root / "meta.db", "not a database at all, and long enough to be read as a header........");
  touch(root / sync::rebuild::marker_name);
  auto done = rebuild_if_asked(root, system_clock::now());
  ASSERT_FALSE(done);
  // After a failure both files must remain, so the store is not lost and the request still stands
  // for the next start.
  EXPECT_TRUE(fs::exists(root / "meta.db"));
  EXPECT_TRUE(fs::exists(root / sync::rebuild::marker_name));
}

TEST(DaemonRebuild, OnlySetAsideStoresOlderThanThirtyDaysGo) {
  testing::TempDir t;
  const fs::path root(t.path());
  // Thirty days before this is 1797408000. The store aged 31 days has 1797321600 in its name and
  // falls before that, while the one aged 29 days has 1797494400 and stays.
  const std::int64_t now_s = 1'800'000'000;
  const std::int64_t day = 86'400;
  const auto name = [](std::int64_t s) { return "meta.db.diverged-" + std::to_string(s); };
  touch(root / name(now_s - 31 * day));
  touch(root / (name(now_s - 31 * day) + "-wal"));
  touch(root / name(now_s - 29 * day));
  touch(root / "meta.db.diverged-soon");  // not ours to judge
  touch(root / "meta.db");
  const auto removed = remove_old_set_aside(root, system_clock::time_point(std::chrono::seconds(now_s)));
  // One, although two files go: the -wal file is removed along with its store and not counted by
  // itself.
  EXPECT_EQ(removed, 1u);
  EXPECT_FALSE(fs::exists(root / name(now_s - 31 * day)));
  EXPECT_FALSE(fs::exists(root / (name(now_s - 31 * day) + "-wal")));
  EXPECT_TRUE(fs::exists(root / name(now_s - 29 * day)));
  EXPECT_TRUE(fs::exists(root / "meta.db.diverged-soon"));
  EXPECT_TRUE(fs::exists(root / "meta.db"));
}

}  // namespace
}  // namespace vorn::daemon
