/*
 * Drives the share's backend with client-style paths and open intents, and checks both its answers
 * and what the engine then holds. Tests set items up through the engine or the fixture's helpers,
 * act through `open` or the backend's own calls, and compare errors as whole `SmbError` values.
 * Steps within a test build on each other: one that succeeds can create, cut, move or delete an
 * item that later ones rely on, so their order matters.
 */
#include "vorn/smb/backend.h"

#include <gtest/gtest.h>

#include "share_fixture.h"
#include "vorn/engine/local_trash.h"

namespace vorn::smb {
namespace {

using testing::path;
using E = SmbError;

class BackendTest : public testing::ShareFixture {
 protected:
  // The error of an open, or none when it succeeded (the handle is closed).
  std::optional<E> refusal(std::string_view p, OpenOptions o) {
    // The open is real although its handle is closed at once: an intent that creates or truncates
    // leaves its mark on the drive.
    auto h = open(p, o);
    if (!h) return h.error();
    EXPECT_TRUE(close(std::move(*h)));
    return std::nullopt;
  }
  // The item has to exist, as the `getattr` result is used without a check.
  std::uint64_t size_of(std::string_view p) { return engine->getattr(id_of(p))->size; }
};

TEST_F(BackendTest, EveryIntentAgainstExistingAndMissingFilesAndFolders) {
  put("file", "twelve bytes");
  ASSERT_TRUE(engine->mkdir(meta::NodeId::ROOT, "dir"));
  struct Case {
    std::string what;
    std::string path;
    OpenIntent intent;
    bool directory;
    std::optional<E> want;
  };
  // No row that succeeds makes or cuts a file, so the size check below covers them all. A missing
  // last name gives NotFound; a missing folder on the way gives PathNotFound, even when the intent
  // may create.
  const std::vector<Case> cases = {
      {"open a file", "file", OpenIntent::Open, false, std::nullopt},
      {"create a file that exists", "file", OpenIntent::Create, false, E{E::Exists{}}},
      {"open-or-create a file", "file", OpenIntent::OpenOrCreate, false, std::nullopt},
      {"open a folder", "dir", OpenIntent::Open, true, std::nullopt},
      {"create a folder that exists", "dir", OpenIntent::Create, true, E{E::Exists{}}},
      {"overwrite a folder opens it", "dir", OpenIntent::OverwriteOrCreate, false, std::nullopt},
      {"open a missing file", "nofile", OpenIntent::Open, false, E{E::NotFound{}}},
      {"truncate a missing file", "nofile", OpenIntent::Truncate, false, E{E::NotFound{}}},
      {"open a missing folder", "nodir", OpenIntent::Open, true, E{E::NotFound{}}},
      {"through a missing folder", "nodir\\x", OpenIntent::OpenOrCreate, false, E{E::PathNotFound{}}},
      {"through a file", "file\\x", OpenIntent::Open, false, E{E::NotADirectory{}}},
      {"a folder asked of a file", "file", OpenIntent::Open, true, E{E::NotADirectory{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.path, opts(c.intent, c.directory)), c.want) << c.what;
  EXPECT_EQ(refusal("dir", opts(OpenIntent::Open, false, true)), E{E::IsADirectory{}});
  EXPECT_EQ(size_of("file"), 12u) << "nothing above cut the file";

  // The ones that make or cut.
  EXPECT_EQ(refusal("made", opts(OpenIntent::Create)), std::nullopt);
  EXPECT_EQ(engine->getattr(id_of("made"))->kind, engine::Kind::File);
  EXPECT_EQ(refusal("madedir", opts(OpenIntent::OpenOrCreate, true)), std::nullopt);
  EXPECT_EQ(engine->getattr(id_of("madedir"))->kind, engine::Kind::Directory);
  EXPECT_EQ(refusal("fresh", opts(OpenIntent::OverwriteOrCreate)), std::nullopt);
  EXPECT_EQ(size_of("fresh"), 0u);
  EXPECT_EQ(refusal("file", opts(OpenIntent::OverwriteOrCreate)), std::nullopt);
  EXPECT_EQ(size_of("file"), 0u);
  // Refilled because the overwrite above left zero bytes, and truncating an empty file would prove
  // nothing.
  put("file", "again");
  EXPECT_EQ(refusal("file", opts(OpenIntent::Truncate)), std::nullopt);
  EXPECT_EQ(size_of("file"), 0u);
}

// CREATE answers FILE_CREATED from this: it must say whether the open made the item, whatever
// the disposition that allowed making it.
TEST_F(BackendTest, AHandleSaysWhetherItsOpenMadeTheItem) {
  put("old", "kept");
  ASSERT_TRUE(engine->mkdir(meta::NodeId::ROOT, "olddir"));
  struct Case {
    std::string path;
    OpenIntent intent;
    bool directory;
    bool made;
  };
  // Each row expected to make an item has a name of its own, since a second open would find the
  // item already there. For `old:note` the flag speaks of the stream: the file exists, but the
  // stream does not.
  const std::vector<Case> cases = {
      {"new1", OpenIntent::Create, false, true},
      {"new2", OpenIntent::OpenOrCreate, false, true},
      {"new3", OpenIntent::OverwriteOrCreate, false, true},
      {"newdir", OpenIntent::OpenOrCreate, true, true},
      {"old", OpenIntent::Open, false, false},
      {"old", OpenIntent::OpenOrCreate, false, false},
      {"old", OpenIntent::OverwriteOrCreate, false, false},
      {"old", OpenIntent::Truncate, false, false},
      {"olddir", OpenIntent::OpenOrCreate, true, false},
      {"old:note", OpenIntent::OpenOrCreate, false, true},
  };
  for (const auto& c : cases) {
    auto h = must_open(c.path, opts(c.intent, c.directory));
    ASSERT_TRUE(h) << c.path;
    EXPECT_EQ(h->created(), c.made) << c.path << " " << intent_name(c.intent);
    EXPECT_TRUE(close(std::move(h)));
  }
}

TEST_F(BackendTest, TheRootAndTheTrashes) {
  // The root opens whatever the intent: Create does not answer Exists, and the third argument,
  // which makes `dir` fail with IsADirectory in the first test, does not refuse it.
  for (auto intent : {OpenIntent::Open, OpenIntent::Create, OpenIntent::OverwriteOrCreate}) {
    auto h = open("", opts(intent, false, true));
    ASSERT_TRUE(h);
    auto info = run((*h)->stat());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->is_directory);
    EXPECT_EQ(info->file_id, 2u);
  }
  // At the root, the folder itself is denied, names below it have no path, and a stream on it is
  // not found.
  EXPECT_EQ(refusal(".Trashes", opts(OpenIntent::Open, true)), E{E::AccessDenied{}});
  EXPECT_EQ(refusal(".Trashes\\x", opts(OpenIntent::Open)), E{E::PathNotFound{}});
  EXPECT_EQ(refusal(".Trashes\\x:s", opts(OpenIntent::Open)), E{E::PathNotFound{}});
  EXPECT_EQ(refusal(".Trashes:s", opts(OpenIntent::Open)), E{E::NotFound{}});
  // Below the root a folder of that name is an ordinary folder.
  ASSERT_TRUE(engine->mkdir(meta::NodeId::ROOT, "sub"));
  // This open makes the folder that the next one needs as its parent.
  EXPECT_EQ(refusal("sub\\.Trashes", opts(OpenIntent::Create, true)), std::nullopt);
  EXPECT_EQ(refusal("sub\\.Trashes\\f", opts(OpenIntent::Create)), std::nullopt);
  // An empty path is the root, which can be neither deleted nor renamed.
  EXPECT_EQ(run(backend->unlink(SmbPath{})), std::unexpected(E{E::InvalidName{}}));
  EXPECT_EQ(run(backend->rename(SmbPath{}, path("x"))), std::unexpected(E{E::InvalidName{}}));
}

TEST_F(BackendTest, SymbolicLinksCannotBeOpened) {
  ASSERT_TRUE(engine->symlink(meta::NodeId::ROOT, "link", "target"));
  // `target` is never made, yet the answer is NotSupported and not NotFound.
  EXPECT_EQ(refusal("link", opts(OpenIntent::Open)), E{E::NotSupported{}});
}

TEST_F(BackendTest, RenamesRefuseAnExistingTargetUnlessToldToReplaceIt) {
  put("a", "from a");
  put("b", "from b");
  EXPECT_EQ(run(backend->rename(path("a"), path("b"))), std::unexpected(E{E::Exists{}}));
  EXPECT_EQ(run(backend->rename_replacing(path("a"), path("b"), false)), std::unexpected(E{E::Exists{}}));
  // Shows that both refused renames left the target's bytes alone, so it has to come before the
  // replacing one.
  EXPECT_EQ(get("b"), "from b");
  ASSERT_TRUE(run(backend->rename_replacing(path("a"), path("b"), true)));
  EXPECT_EQ(get("b"), "from a");
  EXPECT_EQ(refusal("a", opts(OpenIntent::Open)), E{E::NotFound{}});
  // Into a folder, under a name with a mapped character.
  ASSERT_TRUE(engine->mkdir(meta::NodeId::ROOT, "dir"));
  std::string wire_name = "q";
  // The client sends U+F025 in place of a question mark; the engine must end up with the plain
  // character.
  base::utf8::append(wire_name, 0xF025);  // "q?"
  ASSERT_TRUE(run(backend->rename(path("b"), path("dir\\" + wire_name))));
  // The outer result says whether the lookup ran, the inner one whether the name exists; the star
  // makes this check the inner one.
  EXPECT_TRUE(*engine->lookup(id_of("dir"), "q?"));
  // The file exists by now, so what is refused is the stream name, first in the source and then in
  // the target.
  EXPECT_EQ(run(backend->rename(path("dir\\" + wire_name + ":s"), path("c"))), std::unexpected(E{E::NotSupported{}}));
  EXPECT_EQ(run(backend->rename(path("dir\\" + wire_name), path("c:s"))), std::unexpected(E{E::NotSupported{}}));
}

TEST_F(BackendTest, UnlinkRemovesFilesAndEmptyFoldersOnly) {
  ASSERT_TRUE(engine->mkdir(meta::NodeId::ROOT, "full"));
  put("full\\f", "x");
  // The same folder gives three answers in turn: NotEmpty while `f` is inside, success once it is
  // gone, then NotFound.
  EXPECT_EQ(run(backend->unlink(path("full"))), std::unexpected(E{E::NotEmpty{}}));
  ASSERT_TRUE(run(backend->unlink(path("full\\f"))));
  ASSERT_TRUE(run(backend->unlink(path("full"))));
  EXPECT_EQ(run(backend->unlink(path("full"))), std::unexpected(E{E::NotFound{}}));
  EXPECT_EQ(run(backend->unlink(path("gone\\f"))), std::unexpected(E{E::PathNotFound{}}));
}

TEST_F(BackendTest, DotUnderscoreNamesOfItemsAreTheirSidecarsAndRealOnesAreFiles) {
  put("doc", "content");
  EXPECT_EQ(refusal("._missing", opts(OpenIntent::Open)), E{E::NotFound{}});
  EXPECT_EQ(refusal("._missing", opts(OpenIntent::Create)), E{E::NotFound{}});
  // Asking for a folder gives its own error, even though `doc` has no attributes and a plain open
  // finds nothing.
  EXPECT_EQ(refusal("._doc", opts(OpenIntent::Open, true)), E{E::NotADirectory{}});
  EXPECT_EQ(refusal("._doc", opts(OpenIntent::Open)), E{E::NotFound{}}) << "no attributes: no file";
  // Deleting and renaming a sidecar changes nothing and succeeds, for a missing item too.
  EXPECT_TRUE(run(backend->unlink(path("._doc"))));
  EXPECT_TRUE(run(backend->unlink(path("._missing"))));
  EXPECT_TRUE(run(backend->rename(path("._doc"), path("._other"))));
  EXPECT_EQ(get("doc"), "content");

  // A file stored under a "._" name is a file like any other (only the engine makes one: a "._"
  // name of a missing item cannot be created through the share).
  auto real = engine->create(meta::NodeId::ROOT, "._real");
  ASSERT_TRUE(real);
  ASSERT_TRUE(run(engine->write(*real, 0, testing::view("stored"))));
  EXPECT_EQ(get("._real"), "stored");
  // A stored file really moves, unlike the sidecar above, whose rename succeeds without effect.
  ASSERT_TRUE(run(backend->rename(path("._real"), path("._moved"))));
  EXPECT_EQ(get("._moved"), "stored");
  ASSERT_TRUE(run(backend->unlink(path("._moved"))));
  EXPECT_FALSE(*engine->lookup(meta::NodeId::ROOT, "._moved"));
}

TEST_F(BackendTest, VolumeSizeAndCapabilitiesComeFromTheEngine) {
  // Other work on this disk moves the free bytes between two calls; the total stays.
  const auto space = engine->space();
  const auto [total, free] = backend->volume_size();
  EXPECT_EQ(total, space.total_bytes);
  EXPECT_LE(free, total);
  // Compared for equality, so a further capability bit would fail here too.
  EXPECT_EQ(backend->capabilities(), smb_server::CAP_NAMED_STREAMS);
}

}  // namespace
}  // namespace vorn::smb
