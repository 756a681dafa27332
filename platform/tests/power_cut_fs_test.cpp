/*
 * Runs short sequences of file calls through a PowerCutFs, lets it restore what a power cut would
 * leave, and compares the disk with what the syncs had covered. Each test builds a Tree, which
 * holds a temporary folder, the watched folder inside it and the file system object that tracks
 * it. Two kinds of sync matter: one on a file keeps its bytes, one on a folder keeps the names in
 * it, and a new file needs both. The usual order is to make changes through fs, sync some of them,
 * call restore, and then read the result with ordinary calls.
 */
#include "vorn/platform/testing/power_cut_fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/platform/xattr.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::platform::testing {
namespace {

using vorn::testing::TempDir;

std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A missing file gives nullopt and an empty one gives "". The tests need the difference: a lost
// name and lost bytes are separate outcomes.
std::optional<std::string> read_file(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The members are built in order: dir needs tmp, and fs needs dir. The watched folder itself is
// created in the constructor body, after fs has been given its path.
struct Tree {
  TempDir tmp;
  std::string dir = tmp / "watched";
  PowerCutFs fs{{dir}};
  Tree() { std::filesystem::create_directory(dir); }
  std::string at(const std::string& name) const { return dir + "/" + name; }
  // Replaces the whole content. With sync_file the bytes are covered, but the name is not until
  // the caller syncs the folder.
  void put(const std::string& name, std::string_view text, bool sync_file) {
    auto fd = fs.open(at(name), O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(fs.pwrite(fd->get(), bytes(text), 0));
    if (sync_file) {
      ASSERT_TRUE(fs.fsync(fd->get()));
    }
  }
};

// What a power cut leaves of a few short scripts, every write lost that no sync covered.
TEST(PowerCutFs, KeepsOnlyWhatASyncCovered) {
  // One script, and what its named file holds after the cut; nullopt means that no such file is
  // left.
  struct Case {
    const char* what;
    std::function<void(Tree&)> script;
    const char* name;
    std::optional<std::string> after_cut;
  };
  const std::vector<Case> cases = {
      {"a new file without a folder sync is gone", [](Tree& t) { t.put("a", "one", true); }, "a", std::nullopt},
      {"a new file synced with its folder stays",
       [](Tree& t) {
         t.put("a", "one", true);
         ASSERT_TRUE(t.fs.sync_dir(t.dir));
       },
       "a", "one"},
      {"a file whose folder was synced but not the file comes back empty",
       [](Tree& t) {
         // The reverse of the first case: the name is covered and the bytes are not, so the file
         // is there with nothing in it.
         t.put("a", "one", false);
         ASSERT_TRUE(t.fs.sync_dir(t.dir));
       },
       "a", ""},
      {"renamed into place without a sync of the file is empty",
       [](Tree& t) {
         t.put("a.tmp", "one", false);
         // A rename moves the name, not the sync state: the bytes written as a.tmp are still
         // uncovered under the name a.
         ASSERT_TRUE(t.fs.rename(t.at("a.tmp"), t.at("a")));
         ASSERT_TRUE(t.fs.sync_dir(t.dir));
       },
       "a", ""},
      {"a rename whose folder was not synced is undone",
       [](Tree& t) {
         t.put("a", "old", true);
         ASSERT_TRUE(t.fs.sync_dir(t.dir));
         t.put("a.tmp", "new", true);
         // The new bytes were synced, but the folder's last sync still has a naming the old file,
         // so "old" comes back.
         ASSERT_TRUE(t.fs.rename(t.at("a.tmp"), t.at("a")));
       },
       "a", "old"},
      {"a write after the last sync is lost",
       [](Tree& t) {
         t.put("a", "old", true);
         ASSERT_TRUE(t.fs.sync_dir(t.dir));
         auto fd = t.fs.open(t.at("a"), O_RDWR);
         ASSERT_TRUE(t.fs.pwrite(fd->get(), bytes("NEW"), 0));
       },
       "a", "old"},
      {"an unlink whose folder was not synced is undone",
       [](Tree& t) {
         t.put("a", "old", true);
         ASSERT_TRUE(t.fs.sync_dir(t.dir));
         ASSERT_TRUE(t.fs.unlink(t.at("a")));
       },
       "a", "old"},
      {"a file in a new folder needs both folders synced",
       [](Tree& t) {
         ASSERT_TRUE(t.fs.mkdir(t.at("sub"), 0700));
         // The sync of sub covers the name a inside it. The name sub itself is in the watched
         // folder, which is never synced, so the file goes with its folder.
         t.put("sub/a", "one", true);
         ASSERT_TRUE(t.fs.sync_dir(t.at("sub")));
       },
       "sub/a", std::nullopt},
      {"a file written before the cut was armed survives as it was",
       [](Tree& t) { ASSERT_TRUE(std::ofstream(t.at("a")) << "outside"); },
       "a", "outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    c.script(t);
    // No cut was armed: restore alone drops what was not synced. The Tree is new for each case, so
    // no sync carries over from the one before.
    t.fs.restore(FsLoss::All, 1);
    EXPECT_EQ(read_file(t.at(c.name)), c.after_cut);
  }
}

TEST(PowerCutFs, NotesAreKeptByAFullSyncOnly) {
  Tree t;
  t.put("a", "x", true);
  ASSERT_TRUE(t.fs.sync_dir(t.dir));
  {
    auto fd = t.fs.open(t.at("a"), O_RDWR);
    ASSERT_TRUE(t.fs.set_xattr(fd->get(), "vorn.kept", bytes("1")));
    ASSERT_TRUE(t.fs.fsync(fd->get()));
    // Set after the fsync and followed by fdatasync alone, which does not cover attributes here,
    // so this one is lost while the first stays.
    ASSERT_TRUE(t.fs.set_xattr(fd->get(), "vorn.lost", bytes("2")));
    ASSERT_TRUE(t.fs.fdatasync(fd->get()));
  }
  t.fs.restore(FsLoss::All, 1);
  EXPECT_TRUE(read_xattr(t.at("a"), "vorn.kept"));
  EXPECT_FALSE(read_xattr(t.at("a"), "vorn.lost"));
}

TEST(PowerCutFs, AnArmedCutFailsThatCallAndEveryOneAfterAndCallsItsHook) {
  Tree t;
  int hooked = 0;
  t.fs.on_cut([&] { ++hooked; });
  // Calls are counted from here: the open and the write go through, and the third fails without
  // taking effect.
  t.fs.cut_after(3);
  auto fd = t.fs.open(t.at("a"), O_RDWR | O_CREAT);                // 1
  ASSERT_TRUE(fd);
  EXPECT_TRUE(t.fs.pwrite(fd->get(), bytes("ab"), 0));             // 2
  auto third = t.fs.fsync(fd->get());                              // 3: the cut
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().value(), EIO);
  // Fails as well, being after the cut, yet the hook still counts one: it runs at the cut and not
  // again for later failures.
  EXPECT_FALSE(t.fs.sync_dir(t.dir));
  EXPECT_TRUE(t.fs.is_cut());
  EXPECT_EQ(hooked, 1);
  // Restoring also ends the cut state. Neither the file nor its folder had a completed sync, so
  // the file is gone.
  t.fs.restore(FsLoss::All, 1);
  EXPECT_FALSE(t.fs.is_cut());
  EXPECT_FALSE(read_file(t.at("a")));
}

// Eight synced a's are overwritten by twelve b's. A tear after 5 bytes leaves bbbbbaaa, one after
// 10 leaves ten b's, and one at 0 leaves the old content. Each seed has to give a result of this
// form.
TEST(PowerCutFs, ATornCutKeepsAPrefixOfTheNewBytesOverTheSyncedOnes) {
  bool saw_torn = false;
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    Tree t;
    t.put("a", "aaaaaaaa", true);
    ASSERT_TRUE(t.fs.sync_dir(t.dir));
    {
      auto fd = t.fs.open(t.at("a"), O_RDWR);
      ASSERT_TRUE(t.fs.pwrite(fd->get(), bytes("bbbbbbbbbbbb"), 0));
    }
    t.fs.restore(FsLoss::Torn, seed);
    const std::string got = read_file(t.at("a")).value_or("?");
    const std::size_t b = got.find_first_not_of('b');
    // With no other character found, the content is b's to its end and its length is the number
    // kept.
    const std::size_t kept = b == std::string::npos ? got.size() : b;
    EXPECT_EQ(got.substr(0, kept), std::string(kept, 'b'));
    // Old bytes show only where the new ones did not reach: 8 - kept of them, and none from 8 on,
    // where the old file ended.
    EXPECT_EQ(got.substr(kept), std::string(kept >= 8 ? 0 : 8 - kept, 'a')) << got;
    // A seed may keep none or all of the write, so a real tear is asked of the 40 seeds together,
    // not of each one.
    if (kept > 0 && kept < 12 && got != "aaaaaaaa") saw_torn = true;
  }
  EXPECT_TRUE(saw_torn);
}


// A tree removed through the file system is gone for good once its parent is synced; a link in it
// goes, not what it points at; a path that is not there is no failure.
TEST(PowerCutFs, RemoveAllTakesATreeThroughItsCallsAndLeavesWhatALinkPointsAt) {
  Tree t;
  const std::string outside = t.tmp / "outside";
  { std::ofstream(outside) << "kept"; }
  ASSERT_TRUE(t.fs.mkdir(t.at("top"), 0700));
  ASSERT_TRUE(t.fs.mkdir(t.at("top/sub"), 0700));
  t.put("top/sub/a", "one", true);
  t.put("top/b", "two", true);
  std::filesystem::create_symlink(outside, t.at("top/sub/link"));
  const std::string outside_dir = t.tmp / "outside-dir";
  // Made through the standard library, not fs. remove_all has to delete this link as an entry;
  // going into it would take x, which lies outside the tree.
  std::filesystem::create_symlink(outside_dir, t.at("top/dirlink"));
  std::filesystem::create_directory(outside_dir);
  { std::ofstream(outside_dir + "/x") << "x"; }
  t.fs.reset();

  ASSERT_TRUE(t.fs.remove_all(t.at("top")));
  EXPECT_FALSE(std::filesystem::exists(t.at("top")));
  EXPECT_EQ(read_file(outside), "kept");
  EXPECT_EQ(read_file(outside_dir + "/x"), "x");
  EXPECT_TRUE(t.fs.remove_all(t.at("top")));
  EXPECT_TRUE(t.fs.remove_all(t.at("never")));

  // The name top is in the watched folder, so this sync makes the removal last. Without it,
  // restore could bring the tree back, as in the unlink case above.
  ASSERT_TRUE(t.fs.sync_dir(t.dir));
  t.fs.cut_now();
  t.fs.restore(FsLoss::All, 1);
  EXPECT_FALSE(std::filesystem::exists(t.at("top")));
}

// The calls on a name inside an open folder: the name is one component and a link at it is never
// followed; the power-cut bookkeeping sees them as it sees the calls by path.
TEST(PowerCutFs, CallsInsideAnOpenFolderAreKeptOnlyAsASyncCovers) {
  Tree t;
  const std::string outside = t.tmp / "outside";
  { std::ofstream(outside) << "kept"; }
  std::filesystem::create_symlink(outside, t.at("link"));
  // An O_PATH descriptor can serve as the base for names but cannot be synced, which is why the
  // folder is opened a second time for reading further down.
  UniqueFd dir(::open(t.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.ok());

  for (const std::string& bad : std::vector<std::string>{"", "..", "a/b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    auto fd = t.fs.open_at(dir.get(), bad, O_WRONLY | O_CREAT, 0600);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().value(), EINVAL);
    auto made = t.fs.mkdir_at(dir.get(), bad, 0700);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().value(), EINVAL);
  }
  // A link at the name is not followed: the file it points at is not written.
  EXPECT_FALSE(t.fs.open_at(dir.get(), "link", O_WRONLY | O_TRUNC));
  EXPECT_EQ(read_file(outside), "kept");
  t.fs.reset();

  // A file and a folder made, a link made, a rename and an unlink; only "kept" and "sub" are in
  // the folder's sync, and "kept" alone had its bytes synced.
  auto kept = t.fs.open_at(dir.get(), "kept", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(t.fs.pwrite(kept->get(), bytes("bytes"), 0));
  ASSERT_TRUE(t.fs.fsync(kept->get()));
  ASSERT_TRUE(t.fs.mkdir_at(dir.get(), "sub", 0700));
  ASSERT_TRUE(t.fs.symlink_at("kept", dir.get(), "to-kept"));
  ASSERT_TRUE(t.fs.unlink_at(dir.get(), "link", false));
  UniqueFd listing(::open(t.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // An fsync on the folder's descriptor does the work of sync_dir. It covers the names made so
  // far, to-kept among them, and the removal of link.
  ASSERT_TRUE(t.fs.fsync(listing.get()));
  auto late = t.fs.open_at(dir.get(), "late", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(late);
  // Syncs the bytes of late but not its name, which came after the folder's sync, so the file is
  // lost all the same.
  ASSERT_TRUE(t.fs.fsync(late->get()));
  ASSERT_TRUE(t.fs.rename_at(dir.get(), "kept", dir.get(), "moved"));
  // The last argument is true for a folder and false for the link removed above.
  ASSERT_TRUE(t.fs.unlink_at(dir.get(), "sub", true));
  kept->reset();
  late->reset();

  t.fs.restore(FsLoss::All, 1);
  EXPECT_EQ(read_file(t.at("kept")), "bytes") << "the rename was never synced";
  EXPECT_FALSE(read_file(t.at("moved")));
  EXPECT_FALSE(read_file(t.at("late"))) << "made after the folder's sync";
  EXPECT_TRUE(std::filesystem::is_directory(t.at("sub"))) << "removed after the folder's sync";
  EXPECT_EQ(std::filesystem::read_symlink(t.at("to-kept")), "kept");
  // symlink_status looks at the link itself, not at what it points at.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(t.at("link"))));
  EXPECT_EQ(read_file(outside), "kept");
}

}  // namespace
}  // namespace vorn::platform::testing
