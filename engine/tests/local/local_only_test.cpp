/*
 * Runs LocalOnly against a mirror folder in a temporary directory, from matching paths to keeping
 * items on disk. Each instance is opened over the same `local` path, so a test can close one and
 * open another on what the first left behind. The rule tests ask which paths match; the mirror
 * tests create, write and remove entries, then compare the object's answers and counts with the
 * real folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "vorn/engine/local_only.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;

class LocalOnlyTest : public ::testing::Test {
 protected:
  // A failed open is recorded here and gives null, so callers assert the pointer before they use
  // it.
  std::unique_ptr<LocalOnly> open(std::vector<std::string> patterns) {
    auto lo = LocalOnly::open(LocalOnlyConfig{fs::path(dir.path()) / "local", std::move(patterns)});
    EXPECT_TRUE(lo.has_value());
    return lo ? std::move(*lo) : nullptr;
  }
  vorn::testing::TempDir dir;
};

TEST_F(LocalOnlyTest, PatternsComeFirstAndTheGitignoreOverrides) {
  auto lo = open({"*.log", "build/"});
  ASSERT_TRUE(lo);
  EXPECT_EQ(lo->rule_count(), 2u);
  EXPECT_TRUE(lo->matches("x.log", false));
  EXPECT_TRUE(lo->matches("build", true));
  EXPECT_FALSE(lo->matches("build", false));  // a folder pattern leaves a file of that name synced
  EXPECT_TRUE(lo->matches("build/a/b.c", false));
  // The empty path stands for the drive's root, as in the mkdir_in calls below.
  EXPECT_FALSE(lo->matches("", true));
  // Two rules come out of this text, `!keep.log` and `secret`, which makes 2 + 2 = 4. The carriage
  // return and the trailing spaces must not become part of a pattern, or the checks on keep.log
  // and secret would fail.
  lo->set_root_gitignore("!keep.log\r\n# note\n\nsecret  \n");
  EXPECT_EQ(lo->rule_count(), 4u);
  EXPECT_FALSE(lo->matches("keep.log", false));
  EXPECT_TRUE(lo->matches("other.log", false));
  EXPECT_TRUE(lo->matches("secret", false));
  lo->set_root_gitignore(std::nullopt);
  EXPECT_EQ(lo->rule_count(), 2u);
  EXPECT_TRUE(lo->matches("keep.log", false));
  EXPECT_FALSE(lo->matches("secret", false));
}

TEST_F(LocalOnlyTest, NothingIsLocalWithoutRules) {
  auto lo = open({});
  ASSERT_TRUE(lo);
  EXPECT_EQ(lo->rule_count(), 0u);
  EXPECT_FALSE(lo->matches("anything", false));
  EXPECT_EQ(lo->stats(), (LocalOnlyStats{}));
}

TEST_F(LocalOnlyTest, ItemsLiveInTheMirror) {
  auto lo = open({"build/"});
  ASSERT_TRUE(lo);
  auto folder = lo->mkdir_in("", "build");
  ASSERT_TRUE(folder);
  auto file = lo->create_in("build", "out.o");
  ASSERT_TRUE(file);
  EXPECT_TRUE(lo->is_local(*file));
  EXPECT_EQ(lo->local_parent(*file), *folder);
  // `build` sits directly in the root, which is not a local item, so it has no local parent.
  EXPECT_FALSE(lo->local_parent(*folder));
  const std::string data = "12345";
  ASSERT_TRUE(lo->write(*file, 0, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
  auto a = lo->attr(*file, *folder);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 5u);
  EXPECT_EQ(a->mode, 0644u);
  auto listed = lo->readdir_in("build", *folder);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, "out.o");
  EXPECT_EQ(listed[0].second.id, *file);
  EXPECT_TRUE(lo->mirror_has_entries("build"));
  lo->drop_empty_mirror("build");  // not empty: stays
  EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "local/build"));
  // A folder holding only local items without matching itself is not counted as a folder.
  ASSERT_TRUE(lo->mkdir_in("", "src"));
  ASSERT_TRUE(lo->create_in("src", "x.tmp"));
  // One rule, two files (out.o and x.tmp), one folder (build), and the five bytes written to
  // out.o.
  EXPECT_EQ(lo->stats(), (LocalOnlyStats{1, 2, 1, 5}));
  ASSERT_TRUE(lo->unlink_in("build", "out.o"));
  lo->drop_empty_mirror("build");
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "local/build"));
  // Items found at open keep their ids.
  const auto kept = *lo->mirror().known_id("src/x.tmp");
  // The first instance must be gone before the reopen, so that the id can only come from what is
  // on disk.
  lo.reset();
  auto again = open({"build/"});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_local(kept));
}

TEST_F(LocalOnlyTest, StatsNeverFollowLinks) {
  auto lo = open({"*"});
  ASSERT_TRUE(lo);
  // Following this link would count the whole file system, and following `self` would lead back
  // into the mirror again and again.
  fs::create_directory_symlink("/", fs::path(dir.path()) / "local/root");
  fs::create_directory_symlink(".", fs::path(dir.path()) / "local/self");
  const auto s = lo->stats();
  EXPECT_EQ(s.files, 2u);  // the two links, as entries
  EXPECT_EQ(s.folders, 0u);
}

}  // namespace
}  // namespace vorn::engine
