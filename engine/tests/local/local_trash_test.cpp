// The local Trash over its folder: ids that last, the namespace operations and their refusals,
// references and the versions they hold, and nothing reached through a link inside the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "vorn/engine/local_trash.h"
#include "vorn/platform/xattr.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using E = EngineError;

// Only outside() exists when a test begins; dir() has to be made by make_uid_dir or by write_file.
// The two are siblings under one temporary folder, so a test can point a link in the Trash at
// outside() and then check that nothing there changed.
class LocalTrashTest : public ::testing::Test {
 protected:
  fs::path dir() const { return fs::path(tmp.path()) / ".Trashes" / trash::uid_name(); }
  fs::path outside() const { return fs::path(tmp.path()) / "outside"; }
  void SetUp() override { fs::create_directories(outside()); }

  // Builds a separate LocalTrash over the same folder at each call. What a second one knows in the
  // same test therefore comes from the disk and not from the memory of the first.
  LocalTrash open() {
    auto t = LocalTrash::open(dir());
    EXPECT_TRUE(t) << t.error().text();
    return std::move(*t);
  }
  // Writes past the LocalTrash and makes the missing parents, dir() among them. An entry made this
  // way has no id until a LocalTrash meets it, at open or by a look-up.
  static void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Folds a failed read into the returned text, so a comparison shows the error itself and the
  // result is not dereferenced without a value.
  static std::string text_of(const EngineResult<base::Bytes>& b) {
    if (!b) return "error: " + b.error().text();
    return std::string(b->begin(), b->end());
  }
  // Reduces results of different types to one string, which lets a single table hold calls to
  // create, mkdir, unlink and rename_within. A call that should have been refused shows up as
  // "succeeded".
  template <class T>
  static std::string failure(const EngineResult<T>& r) {
    return r ? std::string("succeeded") : r.error().text();
  }

  vorn::testing::TempDir tmp;
  // This id is fixed and does not come from the disk, so it can be asked about before the folder
  // exists.
  const meta::NodeId top = trash::uid_dir_id();
};

TEST_F(LocalTrashTest, EntriesKeepTheirIdsAcrossOpensAndTheFolderItsFixedOne) {
  {
    // The scope ends this instance before the files are written, so the ids checked later come
    // from a fresh open.
    auto none = open();
    EXPECT_FALSE(none.exists());
    EXPECT_FALSE(none.is_local(top));
    EXPECT_EQ(failure(none.attr(top)), (E{E::NotFound{top}}.text()));
    ASSERT_TRUE(none.make_uid_dir());
    EXPECT_TRUE(none.is_local_dir(top));
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
    // the comma inside Exists{...} would otherwise split the macro's arguments.
    EXPECT_EQ(failure(none.make_uid_dir()), (E{E::Exists{trashes_id(), trash::uid_name()}}.text()));
    struct stat st {};
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  write_file(dir() / "a/b.txt", "bee");
  write_file(dir() / "c", "sea");

  auto t = open();
  auto a = t.lookup(top, "a");
  ASSERT_TRUE(a && *a);
  auto b = t.lookup(**a, "b.txt");
  ASSERT_TRUE(b && *b);
  // Reads the attribute straight from the file, which shows that the id was stored on disk and not
  // just handed out.
  EXPECT_EQ(mirror::id_from_xattr((dir() / "a/b.txt").string()), **b) << "the id lives on the entry itself";
  EXPECT_EQ(t.rel_of(**b), "a/b.txt");
  EXPECT_EQ(t.path_of(**b), dir() / "a/b.txt");
  EXPECT_EQ(t.path_of(top), dir());
  EXPECT_EQ(t.attr(**a)->parent, top);
  EXPECT_EQ(t.attr(**b)->parent, **a);
  EXPECT_EQ(t.attr(top)->parent, trashes_id());
  // The folder holds "a" and "c", and just "a" is a folder, so the count is 1.
  EXPECT_EQ(t.attr(top)->subdirs, 1u);

  auto again = open();
  EXPECT_EQ(again.rel_of(**b), "a/b.txt") << "indexed at open, before any look-up";
  EXPECT_TRUE(again.is_local(**a));
  EXPECT_TRUE(again.is_local_dir(**a));
  EXPECT_FALSE(again.is_local_dir(**b));
  // "bee" has 3 bytes. From offset 1 a request for 10 gives the 2 that remain, and from offset 3,
  // the very end, it gives an empty success and not an error.
  EXPECT_EQ(text_of(again.read_local(**b, 1, 10)), "ee");
  EXPECT_EQ(text_of(again.read_local(**b, 3, 10)), "");
}

TEST_F(LocalTrashTest, ACopyThatKeptItsAttributesGetsAnIdOfItsOwn) {
  write_file(dir() / "one", "1");
  const meta::NodeId id = meta::NodeId::make();
  // The id is put on "one" before any open, so the walk finds it already there and has to respect
  // it.
  ASSERT_TRUE(mirror::write_id((dir() / "one").string(), id));
  fs::copy_file(dir() / "one", dir() / "two");
  // Written explicitly because a plain copy may or may not carry extended attributes, depending on
  // the library and platform.
  ASSERT_TRUE(mirror::write_id((dir() / "two").string(), id));  // as a copy that kept its attributes

  auto t = open();
  auto one = t.lookup(top, "one");
  auto two = t.lookup(top, "two");
  ASSERT_TRUE(one && *one && two && *two);
  EXPECT_NE(**one, **two);
  // Which of the two is met first is not fixed, so either may keep the shared id; what matters is
  // that one of them does.
  EXPECT_TRUE(**one == id || **two == id);
}

TEST_F(LocalTrashTest, NamespaceOperationsAnswerAsTheEnginesDo) {
  auto t = open();
  ASSERT_TRUE(t.make_uid_dir());
  auto box = t.mkdir(top, "box", 0750);
  ASSERT_TRUE(box) << box.error().text();
  auto f = t.create(*box, "f");
  ASSERT_TRUE(f);
  ASSERT_TRUE(t.write_local(*f, 0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("hello"), 5)));
  // Cuts the five bytes of "hello" to four, which gives the "hell" that is checked here and again
  // after the refusals.
  ASSERT_TRUE(t.truncate_local(*f, 4));
  EXPECT_EQ(contents(dir() / "box/f"), "hell");
  EXPECT_EQ(t.attr(*box)->mode & 0777, 0750u);
  auto full = t.mkdir(top, "full", 0755);
  ASSERT_TRUE(full);
  ASSERT_TRUE(t.create(*full, "inside"));
  auto empty = t.mkdir(top, "empty", 0755);
  ASSERT_TRUE(empty);
  // A valid id that belongs to no entry, for the case of a folder the Trash does not hold.
  const auto other = meta::NodeId::make();

  // The call is stored as a function so that it runs inside the loop, under the trace that names
  // its case, and not while the table is being built.
  struct Case {
    std::string what;
    std::function<std::string()> call;
    std::string want;
  };
  // The cases share one Trash and each is to be refused, so none prepares the ground for another.
  // In the replacement cases the error carries the id of the target: "f" over "empty" names empty,
  // "empty" over "f" names f, and "empty" over "full" names full.
  const Case cases[] = {
      {"create onto a taken name", [&] { return failure(t.create(*box, "f")); }, E{E::Exists{*box, "f"}}.text()},
      {"mkdir onto a taken name", [&] { return failure(t.mkdir(top, "box", 0755)); }, E{E::Exists{top, "box"}}.text()},
      {"a bad name", [&] { return failure(t.create(*box, "a/b")); },
       E::from(meta::TreeError{meta::TreeError::InvalidName{"a/b"}}).text()},
      {"a folder the Trash does not hold", [&] { return failure(t.create(other, "x")); }, E{E::NotFound{other}}.text()},
      {"a file is no folder", [&] { return failure(t.create(*f, "x")); }, E{E::NotFound{*f}}.text()},
      {"unlink of nothing", [&] { return failure(t.unlink(*box, "nope")); }, E{E::NoEntry{*box, "nope"}}.text()},
      {"unlink of a folder with entries", [&] { return failure(t.unlink(top, "full")); }, E{E::NotEmpty{*full}}.text()},
      {"rename of nothing", [&] { return failure(t.rename_within(top, "nope", top, "x")); },
       E{E::NoEntry{top, "nope"}}.text()},
      {"a folder into itself", [&] { return failure(t.rename_within(top, "box", *box, "deeper")); },
       E{E::Invalid{"a directory cannot be moved into itself"}}.text()},
      {"a file over a folder", [&] { return failure(t.rename_within(*box, "f", top, "empty")); },
       E{E::IsADirectory{*empty}}.text()},
      {"a folder over a file", [&] { return failure(t.rename_within(top, "empty", *box, "f")); },
       E{E::NotADirectory{*f}}.text()},
      {"a folder over one with entries", [&] { return failure(t.rename_within(top, "empty", top, "full")); },
       E{E::NotEmpty{*full}}.text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.want);
  }
  EXPECT_EQ(contents(dir() / "box/f"), "hell") << "the refusals changed nothing";
  EXPECT_TRUE(fs::exists(dir() / "full/inside"));

  // A rename keeps the ids of everything it moves; what it replaced is forgotten.
  ASSERT_TRUE(t.rename_within(top, "box", *full, "moved"));
  EXPECT_EQ(t.rel_of(*box), "full/moved");
  // The rename named just the folder, yet the path of the file below it has to follow: "box/f"
  // becomes "full/moved/f".
  EXPECT_EQ(t.rel_of(*f), "full/moved/f");
  EXPECT_EQ(t.lookup(*box, "f").value(), *f);
  auto g = t.create(top, "g");
  ASSERT_TRUE(g);
  // The parent is given by the id of box, which now lives at "full/moved"; ids stay usable as
  // parents after a move. The name "g" then resolves to f, and the id of the old g is dropped.
  ASSERT_TRUE(t.rename_within(*box, "f", top, "g"));
  EXPECT_FALSE(t.is_local(*g));
  EXPECT_EQ(t.lookup(top, "g").value(), *f);
  ASSERT_TRUE(t.rename_within(top, "empty", *full, "inside2"));
  EXPECT_EQ(t.rel_of(*empty), "full/inside2");

  // "g" is by now the name of f, so this removes f and its id stops being local.
  ASSERT_TRUE(t.unlink(top, "g"));
  EXPECT_FALSE(t.is_local(*f));
  EXPECT_FALSE(fs::exists(dir() / "g"));

  auto listed = t.readdir(*full);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  // The positions rely on a listing sorted by name. "moved" arrived before "inside2" but is
  // expected after it, so order of arrival would fail here.
  EXPECT_EQ((*listed)[0].first, "inside");
  EXPECT_EQ((*listed)[1].first, "inside2");
  EXPECT_EQ((*listed)[1].second.id, *empty);
  EXPECT_EQ((*listed)[2].first, "moved");
  EXPECT_EQ((*listed)[2].second.parent, *full);
  EXPECT_EQ((*listed)[2].second.kind, Kind::Directory);
}

TEST_F(LocalTrashTest, ReferencesAreKeptHiddenAndHoldTheirVersions) {
  auto t = open();
  ASSERT_TRUE(t.make_uid_dir());
  write_file(dir() / "placeholder", "");
  write_file(dir() / "made here", "own");
  auto found_placeholder = t.lookup(top, "placeholder");
  ASSERT_TRUE(found_placeholder && *found_placeholder);
  const meta::NodeId placeholder = **found_placeholder;

  TrashReference ref;
  ref.id = meta::NodeId::make();
  ref.parent = meta::NodeId::make();
  ref.name = "report.txt";
  ref.version = meta::VersionId::make();
  ref.mode = 0640;
  ref.moved_ms = 1'700'000'000'123;
  // The reference is set by path and read back by the placeholder's id. That id differs from
  // ref.id, which was freshly made above.
  ASSERT_TRUE(t.set_reference("placeholder", ref));
  EXPECT_EQ(t.reference(placeholder), ref);
  auto own = t.lookup(top, "made here");
  ASSERT_TRUE(own && *own);
  // An entry without a reference answers with none and adds nothing to the held versions, so the
  // set below has exactly one member.
  EXPECT_FALSE(t.reference(**own));
  EXPECT_EQ(t.held_versions(), std::set<meta::VersionId>{*ref.version});

  const std::uint8_t v[] = {'1'};
  ASSERT_TRUE(t.set_xattr(placeholder, "user.tag", v));
  EXPECT_EQ(t.xattr_names(placeholder).value(), std::vector<std::string>{"user.tag"});
  EXPECT_EQ(t.attr(placeholder)->xattr_names, std::vector<std::string>{"user.tag"});
  // Reading a reserved name answers as if it were absent, while setting or removing it is refused
  // with Permission, so a caller can neither see nor disturb it.
  for (const std::string name : {"com.vorn.trash-reference", "com.vorn.local-id", "com.apple.provenance"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure(t.xattr(placeholder, name)), (E{E::NoAttr{placeholder, name}}.text()));
    EXPECT_EQ(failure(t.set_xattr(placeholder, name, v)), (E{E::Permission{name + " is Vorn's"}}.text()));
    EXPECT_EQ(failure(t.remove_xattr(placeholder, name)), (E{E::Permission{name + " is Vorn's"}}.text()));
  }
  EXPECT_EQ(t.reference(placeholder), ref) << "the refusals left it";

  // Still there at the next open, and gone with the entry.
  auto again = open();
  auto found = again.lookup(top, "placeholder");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, placeholder);
  // This instance was never told of the version, so it must have read the reference from the disk.
  EXPECT_EQ(again.held_versions(), std::set<meta::VersionId>{*ref.version});
  ASSERT_TRUE(again.unlink(top, "placeholder"));
  EXPECT_TRUE(again.held_versions().empty());
}

TEST_F(LocalTrashTest, ALinkInsideTheTrashLeadsNowhereOutsideIt) {
  // Three levels are looked up before the swap so that their ids are already known; the later
  // calls then start from ids whose paths have become misleading.
  write_file(dir() / "d/e/kept", "inside");
  auto t = open();
  auto d = t.lookup(top, "d");
  ASSERT_TRUE(d && *d);
  auto e = t.lookup(**d, "e");
  ASSERT_TRUE(e && *e);
  auto kept = t.lookup(**e, "kept");
  ASSERT_TRUE(kept && *kept);

  // Behind the Trash's back its folder is swapped for a link to a folder of the same shape.
  write_file(outside() / "e/kept", "outside");
  fs::rename(dir() / "d", fs::path(tmp.path()) / "d.moved");
  fs::create_directory_symlink(outside(), dir() / "d");

  EXPECT_FALSE(t.is_local_dir(**e));
  EXPECT_EQ(failure(t.create(**e, "planted")), (E{E::NotFound{**e}}.text()));
  EXPECT_FALSE(t.read_local(**kept, 0, 100));
  EXPECT_FALSE(t.write_local(**kept, 0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x"), 1)));
  EXPECT_FALSE(t.truncate_local(**kept, 0));
  EXPECT_FALSE(t.set_reference("d/e/kept", TrashReference{}));
  // The refused set_reference could have left its attribute on the file outside, which a check of
  // the contents would not reveal.
  EXPECT_FALSE(platform::read_xattr((outside() / "e/kept").string(), LocalTrash::reference_attr));
  EXPECT_FALSE(fs::exists(outside() / "e/planted"));
  EXPECT_EQ(contents(outside() / "e/kept"), "outside");

  // The link itself is an entry of the Trash, never walked into.
  auto link = t.lookup(top, "d");
  ASSERT_TRUE(link && *link);
  EXPECT_EQ(t.attr(**link)->kind, Kind::Symlink);
  auto reopened = open();
  // The real "e" now lies in "d.moved", outside the Trash, and a walk that does not enter the link
  // cannot meet its id.
  EXPECT_FALSE(reopened.rel_of(**e));
}

}  // namespace
}  // namespace vorn::engine
