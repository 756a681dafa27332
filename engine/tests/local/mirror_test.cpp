/*
 * Runs Mirror against real files in a temporary folder, comparing its answers with what is on the
 * disk. Most tests lay out entries directly, call index so that entries get ids and the mirror
 * learns their paths, and then act through the mirror. An id is stored in an extended attribute of
 * its entry, which is how a second Mirror over the same root finds the ids again; the filesystem
 * must therefore support such attributes. Operations on names take paths relative to the root,
 * with "" for the root itself, while those on contents and attributes take ids. What is changed
 * behind the mirror's back is used to check that it trusts the disk over its memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "vorn/engine/mirror.h"
#include "vorn/platform/xattr.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;

// The root lies one level down, beside outside(), so that even a path such as "../x" would land in
// the temporary folder if it were let through.
class MirrorTest : public ::testing::Test {
 protected:
  fs::path root() const { return fs::path(dir.path()) / "m"; }
  fs::path outside() const { return fs::path(dir.path()) / "outside"; }
  void SetUp() override {
    fs::create_directories(root());
    fs::create_directories(outside());
  }
  // Writes past the mirror, so an entry made here is unknown to it until index or id_of meets it.
  void file(const std::string& rel, const std::string& text = "x") {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel) << text;
  }
  // Asks the disk and not a Mirror, so that the two can be compared.
  std::optional<meta::NodeId> disk_id(const std::string& rel) {
    return mirror::id_from_xattr((root() / rel).string());
  }
  vorn::testing::TempDir dir;
};

TEST_F(MirrorTest, TheWalkGivesIdsThatLast) {
  file("a/b.txt");
  file("c");
  fs::create_directory(root() / "a/empty");
  Mirror m(root());
  ASSERT_TRUE(m.index(""));
  // Three views have to agree for each entry: the id on disk, the id by path and the path by id.
  for (const char* rel : {"a", "a/b.txt", "c", "a/empty"}) {
    auto id = disk_id(rel);
    ASSERT_TRUE(id) << rel;
    EXPECT_EQ(m.known_id(rel), id);
    EXPECT_EQ(m.rel_of(*id), rel);
  }
  EXPECT_FALSE(m.known_id(""));  // the root gets no id
  // Its memory starts empty, so an equal id can only have come from the attribute.
  Mirror again(root());
  ASSERT_TRUE(again.index(""));
  EXPECT_EQ(again.known_id("a/b.txt"), m.known_id("a/b.txt"));
}

TEST_F(MirrorTest, BadAndCopiedIdsAreReplaced) {
  file("bad");
  file("one");
  file("two");
  const std::string junk = "not a uuid";
  ASSERT_TRUE(platform::write_xattr((root() / "bad").string(), Mirror::id_attr,
                                    std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size())));
  const auto shared = meta::NodeId::make();
  ASSERT_TRUE(mirror::write_id((root() / "one").string(), shared));
  ASSERT_TRUE(mirror::write_id((root() / "two").string(), shared));  // a copy that kept its attributes
  Mirror m(root());
  ASSERT_TRUE(m.index(""));
  // An attribute that does not parse as an id counts as having none; the walk has to write a valid
  // one over it.
  EXPECT_TRUE(disk_id("bad"));
  auto one = m.known_id("one"), two = m.known_id("two");
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  EXPECT_TRUE(*one == shared || *two == shared);
  // Checking the path by id for both shows that the replaced id was entered in the index as well
  // as on disk.
  EXPECT_EQ(m.rel_of(*one), "one");
  EXPECT_EQ(m.rel_of(*two), "two");
}

TEST_F(MirrorTest, ACopyMadeAtRunTimeWithItsAttributesGetsAnIdOfItsOwn) {
  file("one");
  file("moved");
  Mirror m(root());
  ASSERT_TRUE(m.index(""));
  const auto one = *m.known_id("one"), moved = *m.known_id("moved");
  // Made after index, so it is id_of that first meets the copy and has to settle whose id it is.
  fs::copy_file(root() / "one", root() / "copy");
  ASSERT_TRUE(mirror::write_id((root() / "copy").string(), one));  // as a copy that keeps attributes
  const auto copy = m.id_of("copy");
  EXPECT_NE(copy, one);
  EXPECT_EQ(disk_id("copy"), copy);
  EXPECT_EQ(m.rel_of(one), "one");
  // An entry moved behind the mirror's back keeps its id at its new place.
  fs::rename(root() / "moved", root() / "there");
  // As with "copy", the new path carries an id the mirror already knows. The difference is at the
  // old path: "one" is still there, so the copy got a new id, while "moved" is gone, so this is
  // the same entry at a new place.
  EXPECT_EQ(m.id_of("there"), moved);
  EXPECT_EQ(m.rel_of(moved), "there");
}

TEST_F(MirrorTest, OnlyRegularFilesAreOpenedForTheirContents) {
  Mirror m(root());
  // A FIFO still gets an id and can be looked up; it is just its contents that are refused.
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  fs::create_directory(root() / "folder");
  ASSERT_TRUE(m.index(""));
  const auto pipe = *m.known_id("pipe"), folder = *m.known_id("folder");
  // A FIFO with no writer would block an open for reading for ever.
  auto r = m.read(pipe, 0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (EngineError{EngineError::Invalid{pipe.text() + " is not a regular file"}}));
  const std::string data = "x";
  // Opening a FIFO for writing can also block, when nothing reads from it, so this has to be
  // refused before the open waits.
  EXPECT_FALSE(m.write(pipe, 0, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
  EXPECT_FALSE(m.truncate(pipe, 0));
  // A folder is not a regular file either, but it gets an error of its own that names it.
  EXPECT_EQ(m.read(folder, 0, 10).error(), (EngineError{EngineError::IsADirectory{folder}}));
}

TEST_F(MirrorTest, LinksAreEnteredNeverWalked) {
  file("outside_marker");
  fs::create_directory_symlink(outside(), root() / "out");
  fs::create_directory(root() / "loop");
  // The target is relative to "loop", so ".." is the root itself. A walk that followed links would
  // go round through loop/up/loop/up without end.
  fs::create_directory_symlink("..", root() / "loop/up");
  std::ofstream(outside() / "secret") << "s";
  Mirror m(root());
  ASSERT_TRUE(m.index(""));
  EXPECT_TRUE(m.known_id("out"));
  EXPECT_TRUE(m.known_id("loop/up"));
  EXPECT_FALSE(m.known_id("out/secret"));
  // The walk writes an id onto what it visits, so a file without one shows that the link was not
  // followed.
  EXPECT_FALSE(mirror::id_from_xattr((outside() / "secret").string()));
}

TEST_F(MirrorTest, NothingReachesThroughALinkInsideTheTree) {
  fs::create_directory_symlink(outside(), root() / "d");
  Mirror m(root());
  ASSERT_TRUE(m.index(""));
  // A creation, a listing and a removal below the link are refused, and nothing outside changes.
  EXPECT_FALSE(m.make_file("d/new", 0644));
  EXPECT_FALSE(fs::exists(outside() / "new"));
  EXPECT_FALSE(m.make_dir("d/sub", std::nullopt, 0755));
  EXPECT_FALSE(fs::exists(outside() / "sub"));
  // A real file is needed here, or the removal could fail simply for want of anything to remove.
  std::ofstream(outside() / "victim") << "v";
  EXPECT_FALSE(m.remove("d/victim"));
  EXPECT_TRUE(fs::exists(outside() / "victim"));
  EXPECT_FALSE(m.names_in("d"));
  // An indexed file whose folder is swapped for a link is not written through it.
  file("f/target", "inside");
  // A second mirror is used because "f" was made after the first one's index. It learns the id
  // while "f" is still a folder.
  Mirror m2(root());
  ASSERT_TRUE(m2.index(""));
  auto id = m2.known_id("f/target");
  ASSERT_TRUE(id);
  fs::rename(root() / "f", root() / "f.real");
  fs::create_directory_symlink(outside(), root() / "f");
  // Once the link stands in for "f", the indexed path "f/target" leads here when links are
  // followed.
  std::ofstream(outside() / "target") << "outside";
  const std::string data = "overwritten";
  EXPECT_FALSE(m2.write(*id, 0, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
  std::ifstream in(outside() / "target");
  std::string got;
  in >> got;
  EXPECT_EQ(got, "outside");
  // Paths that leave the root are refused outright.
  for (const char* bad : {"../x", "a/../../x", "/etc/passwd", "./x"}) {
    auto r = m.make_file(bad, 0644);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(std::holds_alternative<EngineError::Invalid>(r.error().v)) << bad;
    EXPECT_FALSE(m.exists(bad));
    EXPECT_FALSE(m.lookup("", bad));
  }
}

TEST_F(MirrorTest, RenameMovesIdsAndForgetsWhatItReplaced) {
  file("a/one");
  file("a/two/deep");
  file("victim");
  Mirror m(root());
  ASSERT_TRUE(m.index(""));
  const auto a = *m.known_id("a"), deep = *m.known_id("a/two/deep"), victim = *m.known_id("victim");
  ASSERT_TRUE(m.rename("missing", "elsewhere"));  // nothing there: nothing done
  EXPECT_FALSE(fs::exists(root() / "elsewhere"));
  ASSERT_TRUE(m.rename("a", "x/y"));
  EXPECT_TRUE(fs::is_directory(root() / "x"));
  EXPECT_FALSE(m.known_id("x"));  // made on the way, given an id by the next walk
  EXPECT_EQ(m.rel_of(a), "x/y");
  // Below a renamed folder the front of each path is exchanged: "a" becomes "x/y", so "a/two/deep"
  // becomes "x/y/two/deep", and the id stays.
  EXPECT_EQ(m.rel_of(deep), "x/y/two/deep");
  EXPECT_FALSE(m.known_id("a/one"));
  // A file moved over another: the replaced one's id no longer resolves.
  ASSERT_TRUE(m.rename("x/y/one", "victim"));
  EXPECT_FALSE(m.rel_of(victim));
  // The name "victim" now belongs to the file that was moved onto it, so it must not answer with
  // the old id.
  EXPECT_NE(m.known_id("victim"), victim);
}

TEST_F(MirrorTest, RemovalRules) {
  file("full/f");
  // "a/bc" begins with the same characters as "a/b" without lying inside it. Removing the tree
  // "a/b" must forget "a/b/x" but keep "a/bc/y", so paths have to be compared by whole parts.
  file("a/b/x");
  file("a/bc/y");
  Mirror m(root());
  ASSERT_TRUE(m.index(""));
  auto full = m.remove("full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), (EngineError{EngineError::NotEmpty{*m.known_id("full")}}));
  auto missing = m.remove("full/nothing");
  ASSERT_FALSE(missing);
  // The error carries the id of the parent folder and the last part of the path.
  EXPECT_EQ(missing.error(), (EngineError{EngineError::NoEntry{*m.known_id("full"), "nothing"}}));
  ASSERT_TRUE(m.remove_tree("a/b"));
  EXPECT_FALSE(m.known_id("a/b"));
  EXPECT_FALSE(m.known_id("a/b/x"));
  EXPECT_TRUE(m.known_id("a/bc/y"));
  ASSERT_TRUE(m.remove("full/f"));
  EXPECT_FALSE(m.known_id("full/f"));
  ASSERT_TRUE(m.remove("full"));
}

TEST_F(MirrorTest, ContentsAndCreation) {
  file("h", std::string(100, 'h'));
  Mirror m(root());
  ASSERT_TRUE(m.index(""));
  const auto h = *m.known_id("h");
  // Of 100 bytes, 5 remain from offset 95, so a request for 10 is cut short. At the end or past it
  // a read succeeds with nothing.
  EXPECT_EQ(m.read(h, 95, 10)->size(), 5u);
  EXPECT_EQ(m.read(h, 100, 10)->size(), 0u);
  EXPECT_EQ(m.read(h, 500, 10)->size(), 0u);
  auto again = m.make_file("h", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(std::holds_alternative<EngineError::Exists>(again.error().v));
  // The refused creation must not have truncated the file that was already there.
  EXPECT_EQ(fs::file_size(root() / "h"), 100u);
  const auto given = meta::NodeId::make();
  // The missing parent "new" is made on the way, and the id given by the caller is used in place
  // of a fresh one.
  ASSERT_EQ(m.make_dir("new/dir", given, 0700), given);
  EXPECT_EQ(disk_id("new/dir"), given);
  EXPECT_EQ(fs::status(root() / "new/dir").permissions() & fs::perms::all, fs::perms::owner_all);
  auto f = m.make_file("new/dir/f", 0640);
  ASSERT_TRUE(f);
  const std::string data = "hello";
  ASSERT_TRUE(m.write(*f, 10, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
  auto back = m.read(*f, 0, 100);
  ASSERT_TRUE(back);
  // Five bytes written at offset 10 of an empty file make 15, and the gap before them reads as
  // zeros.
  EXPECT_EQ(back->size(), 15u);
  EXPECT_EQ((*back)[0], 0);
  ASSERT_TRUE(m.truncate(*f, 3));
  EXPECT_EQ(fs::file_size(root() / "new/dir/f"), 3u);
  auto l = m.make_symlink("lnk", "new/dir");
  ASSERT_TRUE(l);
  // The target comes back as the text that was stored, not resolved to a full path.
  EXPECT_EQ(m.readlink(*l), "new/dir");
  auto not_link = m.readlink(*f);
  ASSERT_FALSE(not_link);
  EXPECT_EQ(not_link.error(), (EngineError{EngineError::Invalid{f->text() + " is not a symlink"}}));
  // A link's contents are never reached through it.
  EXPECT_FALSE(m.read(*l, 0, 10));
  EXPECT_TRUE(m.set_times(*f, std::nullopt));
  EXPECT_FALSE(m.set_times(meta::NodeId::make(), 5));
}

TEST_F(MirrorTest, AttributesHideVornsOwn) {
  file("f");
  Mirror m(root(), {"com.vorn.trash-reference"});
  ASSERT_TRUE(m.index(""));
  const auto f = *m.known_id("f");
  // The walk has put an id attribute on the file, so an empty list means that it was filtered out.
  EXPECT_EQ(m.xattr_names(f), std::vector<std::string>{});
  auto hidden = m.xattr(f, "com.vorn.local-id");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), (EngineError{EngineError::NoAttr{f, "com.vorn.local-id"}}));
  const std::vector<std::uint8_t> v{1, 2};
  auto refused = m.set_xattr(meta::NodeId::make(), "com.apple.provenance", v);  // even for an unknown id
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (EngineError{EngineError::Permission{"com.apple.provenance is Vorn's"}}));
  EXPECT_FALSE(m.set_xattr(f, "com.vorn.trash-reference", v));  // the owner's hidden name too
  ASSERT_TRUE(m.set_xattr(f, "user.note", v));
  EXPECT_EQ(m.xattr_names(f), std::vector<std::string>{"user.note"});
  EXPECT_EQ(m.xattrs_of(f).size(), 1u);
  auto gone = m.remove_xattr(f, "absent");
  ASSERT_FALSE(gone);
  // Removing an absent name that is not reserved reaches the filesystem and returns its failure as
  // Io, unlike the NoAttr given for reading a hidden name.
  EXPECT_TRUE(std::holds_alternative<EngineError::Io>(gone.error().v));
}

TEST_F(MirrorTest, AttrAtCountsFoldersLinksIncluded) {
  file("d/file");
  fs::create_directory(root() / "d/sub");
  fs::create_directory_symlink("sub", root() / "d/link");
  Mirror m(root());
  ASSERT_TRUE(m.index(""));
  auto a = m.attr_at("d", *m.known_id("d"), meta::NodeId::ROOT);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, Kind::Directory);
  // "sub" and the link to it both count, "file" does not.
  EXPECT_EQ(a->subdirs, 2u);
  auto l = m.attr_at("d/link", *m.known_id("d/link"), a->id);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->kind, Kind::Symlink);
  // The size of a link is the length of its target text: "sub" has 3 bytes.
  EXPECT_EQ(l->size, 3u);
  const auto unknown = meta::NodeId::make();
  // The id is supplied by the caller and not looked up, so the error for a missing path can name
  // it.
  EXPECT_EQ(m.attr_at("nothing", unknown, std::nullopt).error(), (EngineError{EngineError::NotFound{unknown}}));
}

TEST_F(MirrorTest, NamesAreSortedAndMadeText) {
  file("b");
  file("a");
  // The byte 0xff cannot occur in UTF-8. The listing puts the replacement character U+FFFD, the
  // bytes ef bf bd, in its place.
  file(std::string("bad\xff"));
  Mirror m(root());
  // No index was made before this, so the names come from the disk.
  auto names = m.names_in("");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "bad\xef\xbf\xbd"}));
  EXPECT_TRUE(m.lookup("", "a"));
  EXPECT_FALSE(m.lookup("", "zzz"));
}

}  // namespace
}  // namespace vorn::engine
