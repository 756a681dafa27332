// The namespace operations over a real metadata store: the virtual .Trashes folder and this
// user's Trash, hidden and reserved root names, the replace rules of rename, links, removal, and
// the refusals of a view-only drive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorn/base/quote.h"
#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/sync_double.h"
#include "vorn/kv/db.h"
#include "vorn/kv/table.h"
#include "vorn/meta/store.h"

namespace vorn::engine {
namespace {

using meta::NodeId;
using testing::SyncDouble;
using E = EngineError;

// Stands in as the parent for the names made at the top of the drive, in the engine calls and in
// direct calls to the metadata store alike.
const NodeId top = NodeId::ROOT;

// Turns a result into text so that success and refusal can be compared in one check. A call that
// succeeds where a refusal was expected shows up as "ok" against the wanted message, and no error
// is read from a result that holds a value.
template <class T>
std::string failure(const EngineResult<T>& r) {
  return r ? std::string("ok") : r.error().text();
}

// Renders the wanted refusal through the engine's own error type, so the tests spell out the
// message inside it but not the wording the type puts around it.
std::string permission(const std::string& text) { return E{E::Permission{text}}.text(); }

// Keeps the order of the listing, so a comparison with a list of names checks the sorting as well
// as the contents.
std::vector<std::string> names_of(const std::vector<std::pair<std::string, Attr>>& listing) {
  std::vector<std::string> out;
  for (const auto& [name, attr] : listing) out.push_back(name);
  return out;
}

// Opens one engine for each test and wraps the common calls. The helpers return plain ids, which
// keeps the tests short, and report a failed call themselves with the text of its error.
class NamesTest : public testing::EngineFixture {
 protected:
  void SetUp() override {
    e = open_engine();
    ASSERT_TRUE(e);
  }
  // Returns a value, so it cannot use the ASSERT macros, which need a void function. A failed
  // mkdir is recorded by EXPECT and the test runs on with a default id, so later failures may only
  // follow from the first one.
  NodeId dir(const NodeId& in, std::string_view name) {
    auto id = e->mkdir(in, name);
    EXPECT_TRUE(id) << failure(id);
    return id ? *id : NodeId{};
  }
  NodeId file(const NodeId& in, std::string_view name) {
    auto id = e->create(in, name);
    EXPECT_TRUE(id) << failure(id);
    return id ? *id : NodeId{};
  }
  // Two outcomes look alike to the caller: a name that is absent and a lookup that failed both
  // give nullopt. Only the second trips the EXPECT, so a test that wants a lookup error must call
  // e->lookup directly.
  std::optional<NodeId> at(const NodeId& in, std::string_view name) {
    auto id = e->lookup(in, name);
    EXPECT_TRUE(id) << failure(id);
    return id ? *id : std::nullopt;
  }
  // A name straight in the tree, past the engine's own refusals (another device's records).
  NodeId recorded_dir(const NodeId& in, std::string_view name) {
    // Writes through the probe to the metadata store, so the engine's check on reserved names does
    // not run. Through e->mkdir a name such as ".vorn-trash-1" at the root would be refused.
    auto id = EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& s) { return s.mkdir(in, name); });
    EXPECT_TRUE(id);
    return id ? *id : NodeId{};
  }

  // Tests that open a second engine reset this first, so that the fixture's own reference to the
  // old one is dropped before the next open.
  std::shared_ptr<Engine> e;
};

TEST_F(NamesTest, TheRootListsItsNamesThenTrashesAndHidesTheTrashesOwnMoves) {
  const NodeId b = dir(top, "b");
  file(top, "a");
  // Hidden names can only be set up this way, since the engine refuses to make them at the root.
  // The child below it has an ordinary name, which shows that hiding covers the whole subtree.
  const NodeId moving = recorded_dir(top, ".vorn-trash-4f2a");
  const NodeId below = recorded_dir(moving, "inner");
  recorded_dir(top, ".vorn-tras");  // shorter than the prefix: an ordinary name

  auto listing = e->readdir(top);
  ASSERT_TRUE(listing) << failure(listing);
  // The tree's names come sorted and ".Trashes" follows them at the end, although by bytes it
  // would stand first. Drives with local-only rules differ: there it is sorted in among the
  // others.
  EXPECT_EQ(names_of(*listing), (std::vector<std::string>{".vorn-tras", "a", "b", ".Trashes"}));
  EXPECT_EQ(listing->back().second, e->trashes_attr());
  EXPECT_EQ(listing->at(2).second.id, b);
  EXPECT_EQ(listing->at(2).second.kind, Kind::Directory);

  EXPECT_EQ(at(top, ".vorn-trash-4f2a"), std::nullopt);
  EXPECT_EQ(at(top, ".Trashes"), trashes_id());
  // The path fails because it runs through the hidden folder, though "inner" itself is not a
  // hidden name. The error carries the id that was asked about, not that of the hidden parent.
  EXPECT_EQ(e->path_of(below).error(), (E{E::NotFound{below}}));
  EXPECT_EQ(e->path_of(moving).error(), (E{E::NotFound{moving}}));
  // Removal and renaming answer as if the name did not exist, in line with the lookup above. The
  // record is still in the store, so a refusal of another kind would give away that something is
  // there.
  EXPECT_EQ(failure(e->unlink(top, ".vorn-trash-4f2a")), (E{E::NoEntry{top, ".vorn-trash-4f2a"}}.text()));
  EXPECT_EQ(failure(e->rename(top, ".vorn-trash-4f2a", top, "x")),
            (E{E::NoEntry{top, ".vorn-trash-4f2a"}}.text()));
  // Below the top the prefix is an ordinary name.
  EXPECT_TRUE(e->mkdir(b, ".vorn-trash-x"));
  EXPECT_EQ(*e->path_of(*at(b, ".vorn-trash-x")), "b/.vorn-trash-x");
  EXPECT_EQ(*e->path_of(top), "");
}

TEST_F(NamesTest, ReservedNamesAtTheRootAndUnderTrashes) {
  const NodeId f = file(top, "f");
  const std::string reserved = " is reserved for the Trash";
  struct Case {
    std::string what;
    std::string got;
    std::string want;
  };
  // The calls run while this table is being built, from top to bottom, and the loop below only
  // compares texts. "f" must therefore survive each refused rename for the next row to have a
  // source. The user's own folder under .Trashes has not been made at this point, and the rows
  // that move or unlink it still expect the permission refusal, not a missing entry.
  const Case cases[] = {
      {"mkdir .Trashes", failure(e->mkdir(top, ".Trashes")), E{E::Exists{top, ".Trashes"}}.text()},
      {"create .Trashes", failure(e->create(top, ".Trashes")), permission("\".Trashes\"" + reserved)},
      {"symlink .Trashes", failure(e->symlink(top, ".Trashes", "t")), permission("\".Trashes\"" + reserved)},
      {"mkdir hidden", failure(e->mkdir(top, ".vorn-trash-1")), permission("\".vorn-trash-1\"" + reserved)},
      {"create hidden", failure(e->create(top, ".vorn-trash-1")), permission("\".vorn-trash-1\"" + reserved)},
      {"rename to hidden", failure(e->rename(top, "f", top, ".vorn-trash-1")),
       permission("\".vorn-trash-1\"" + reserved)},
      {"rename to .Trashes", failure(e->rename(top, "f", top, ".Trashes")), permission("\".Trashes\"" + reserved)},
      {"mkdir other in .Trashes", failure(e->mkdir(trashes_id(), "someone")),
       permission("only this user's Trash lives under .Trashes")},
      {"create in .Trashes", failure(e->create(trashes_id(), trash::uid_name())),
       permission("nothing but the Trash lives under .Trashes")},
      {"symlink in .Trashes", failure(e->symlink(trashes_id(), "l", "t")),
       permission("nothing but the Trash lives under .Trashes")},
      {"move into .Trashes", failure(e->rename(top, "f", trashes_id(), "f")),
       permission("the Trash itself cannot be moved or renamed")},
      {"move out of .Trashes", failure(e->rename(trashes_id(), trash::uid_name(), top, "t")),
       permission("the Trash itself cannot be moved or renamed")},
      {"unlink .Trashes", failure(e->unlink(top, ".Trashes")), permission("the Trash itself cannot be removed")},
      {"unlink in .Trashes", failure(e->unlink(trashes_id(), trash::uid_name())),
       permission("the Trash itself cannot be removed")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(at(top, "f"), f);  // the refused renames left it in place
}

TEST_F(NamesTest, ThisUsersTrashExistsOnlyOnceMadeAndHoldsLocalItems) {
  // The id is known before the folder exists, and the mkdir below must answer with this same id.
  const NodeId uid = trash::uid_dir_id();
  // Before the folder is made the lookup succeeds with no entry, which is how callers tell "not
  // made yet" from a failure.
  EXPECT_EQ(at(trashes_id(), trash::uid_name()), std::nullopt);
  EXPECT_TRUE(e->readdir(trashes_id())->empty());
  EXPECT_EQ(at(trashes_id(), "someone"), std::nullopt);

  auto made = e->mkdir(trashes_id(), trash::uid_name());
  ASSERT_TRUE(made) << failure(made);
  EXPECT_EQ(*made, uid);
  EXPECT_EQ(e->mkdir(trashes_id(), trash::uid_name()).error(), (E{E::Exists{trashes_id(), trash::uid_name()}}));
  struct stat st {};
  ASSERT_EQ(::stat(EngineProbe::config(*e).trash_dir.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions along with the setuid, setgid and
  // sticky bits. An exact 0700 means that only the owner can get in and that no special bit is
  // set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(at(trashes_id(), trash::uid_name()), uid);
  auto trashes = e->readdir(trashes_id());
  ASSERT_TRUE(trashes);
  ASSERT_EQ(names_of(*trashes), (std::vector<std::string>{trash::uid_name()}));
  EXPECT_EQ(trashes->front().second.id, uid);
  EXPECT_EQ(trashes->front().second.parent, trashes_id());
  EXPECT_EQ(*e->path_of(uid), ".Trashes/" + trash::uid_name());
  EXPECT_EQ(*e->path_of(trashes_id()), ".Trashes");
  // The one subfolder is this user's Trash, made above.
  EXPECT_EQ(e->trashes_attr().subdirs, 1u);

  // Items of the Trash live in its folder on this Mac, never in the tree.
  const NodeId sub = dir(uid, "old things");
  const NodeId doc = file(sub, "note.txt");
  const NodeId loose = file(uid, "a.txt");
  // The one node is the root. A folder and two files have just been made in the Trash, so a count
  // of 4 would mean they had leaked into the tree and would be treated as drive content.
  EXPECT_EQ(EngineProbe::with_meta(*e, [](const meta::MetaStore& s) { return s.tree().node_count(); }), 1u);
  EXPECT_TRUE(std::filesystem::is_regular_file(EngineProbe::config(*e).trash_dir / "old things" / "note.txt"));
  EXPECT_EQ(at(uid, "old things"), sub);
  EXPECT_EQ(at(sub, "note.txt"), doc);
  EXPECT_EQ(at(uid, "missing"), std::nullopt);
  EXPECT_EQ(*e->path_of(doc), ".Trashes/" + trash::uid_name() + "/old things/note.txt");
  auto listing = e->readdir(uid);
  ASSERT_TRUE(listing) << failure(listing);
  // Only direct children are listed, sorted by name: "note.txt" lies one level down in "old
  // things" and must not appear.
  EXPECT_EQ(names_of(*listing), (std::vector<std::string>{"a.txt", "old things"}));
  EXPECT_EQ(listing->at(1).second.kind, Kind::Directory);
  EXPECT_EQ(listing->at(1).second.parent, uid);
  EXPECT_EQ(listing->at(1).second.mode, 0755u);
  EXPECT_EQ(listing->at(0).second.mode, 0644u);
  auto trash_attr = e->getattr(uid);
  ASSERT_TRUE(trash_attr) << failure(trash_attr);
  // Counts folders only: "old things" adds one, the file "a.txt" adds nothing.
  EXPECT_EQ(trash_attr->subdirs, 1u);
  EXPECT_EQ(e->getattr(doc)->parent, sub);
  EXPECT_EQ(failure(e->create(uid, "a.txt")), (E{E::Exists{uid, "a.txt"}}.text()));
  EXPECT_EQ(failure(e->create(uid, "a/b")), (E{E::Invalid{"name \"a/b\""}}.text()));
  EXPECT_EQ(failure(e->symlink(uid, "l", "t")), permission("a symlink cannot be made in the Trash"));
  // The item is stored as "a.txt", so the match holds only if case is ignored.
  EXPECT_TRUE(e->may_hold_ignoring_case(uid, "A.TXT"));

  // Moves stay inside the Trash; across its edge they are refused.
  const NodeId outside = file(top, "outside");
  EXPECT_EQ(failure(e->rename(uid, "a.txt", top, "a.txt")),
            permission("a move across the Trash's edge goes through move_to_trash or put_back"));
  EXPECT_EQ(failure(e->rename(top, "outside", uid, "outside")),
            permission("a move across the Trash's edge goes through move_to_trash or put_back"));
  // Changes folder and name in one move, from "a.txt" in the Trash to "old things/b.txt".
  ASSERT_TRUE(e->rename(uid, "a.txt", sub, "b.txt"));
  EXPECT_EQ(at(sub, "b.txt"), loose);  // the item keeps its id
  EXPECT_EQ(failure(e->rename(uid, "old things", sub, "inside")),
            (E{E::Invalid{"a directory cannot be moved into itself"}}.text()));
  ASSERT_TRUE(e->rename(uid, "old things", uid, "older things"));
  EXPECT_EQ(at(uid, "older things"), sub);
  // The document was not touched, yet its path follows the renamed parent. Paths have to be worked
  // out from where the item is now and not from where it was made.
  EXPECT_EQ(*e->path_of(doc), ".Trashes/" + trash::uid_name() + "/older things/note.txt");
  // The folder still holds "note.txt" and "b.txt". The refusal names the folder's own id, not that
  // of its parent.
  EXPECT_EQ(failure(e->unlink(uid, "older things")), (E{E::NotEmpty{sub}}.text()));
  ASSERT_TRUE(e->unlink(sub, "note.txt"));
  EXPECT_EQ(failure(e->unlink(sub, "note.txt")), (E{E::NoEntry{sub, "note.txt"}}.text()));
  EXPECT_FALSE(e->getattr(doc));
  EXPECT_EQ(at(top, "outside"), outside);

  // Ids are kept on the items themselves, so they survive a restart.
  e.reset();
  // Opens the same drive again with nothing carried over in memory by the test. The ids checked
  // next were handed out by the first engine.
  e = open_engine();
  ASSERT_TRUE(e);
  EXPECT_EQ(at(uid, "older things"), sub);
  EXPECT_EQ(at(sub, "b.txt"), loose);
}

TEST_F(NamesTest, TheTrashReplacesAsTheTreeDoes) {
  // The Trash folder has to be made first, since it does not exist on a new drive. The id returned
  // is then the parent for everything in this test.
  const NodeId uid = *e->mkdir(trashes_id(), trash::uid_name());
  file(uid, "f1");
  const NodeId f2 = file(uid, "f2");
  const NodeId d1 = dir(uid, "d1");
  const NodeId d2 = dir(uid, "d2");
  file(d2, "inside");
  // The three refusals name the item at the target, not the one being moved. "d1" is empty and
  // "d2" holds a file, so the third one fails on the contents of the target and not on its kind.
  EXPECT_EQ(failure(e->rename(uid, "f1", uid, "d1")), (E{E::IsADirectory{d1}}.text()));
  EXPECT_EQ(failure(e->rename(uid, "d1", uid, "f2")), (E{E::NotADirectory{f2}}.text()));
  EXPECT_EQ(failure(e->rename(uid, "d1", uid, "d2")), (E{E::NotEmpty{d2}}.text()));
  ASSERT_TRUE(e->rename(uid, "f2", uid, "f1"));
  // The name "f1" now leads to the id of the old "f2". The replaced file is gone, so four items
  // have become three in the listing below.
  EXPECT_EQ(at(uid, "f1"), f2);
  EXPECT_EQ(at(uid, "f2"), std::nullopt);
  EXPECT_EQ(names_of(*e->readdir(uid)), (std::vector<std::string>{"d1", "d2", "f1"}));
}

// Each row: what sits at the source and the target, and what the move answers.
TEST_F(NamesTest, RenameReplaceRules) {
  // Nothing is meaningful for a target only. It stands for a free name, where the move replaces
  // nothing.
  enum What { File, EmptyFolder, FullFolder, Nothing };
  struct Case {
    What source, target;
    std::string outcome;  // "replaced", "moved", or the refusal's variant
  };
  const Case cases[] = {
      {File, File, "replaced"},           {File, EmptyFolder, "IsADirectory"},
      {File, FullFolder, "IsADirectory"}, {EmptyFolder, File, "NotADirectory"},
      {FullFolder, File, "NotADirectory"}, {EmptyFolder, FullFolder, "NotEmpty"},
      {FullFolder, FullFolder, "NotEmpty"}, {EmptyFolder, EmptyFolder, "replaced"},
      {FullFolder, EmptyFolder, "replaced"}, {File, Nothing, "moved"},
  };
  // Each row gets a folder of its own, "case 0", "case 1" and so on, so what one row leaves behind
  // cannot decide the next.
  int n = 0;
  for (const auto& c : cases) {
    const NodeId place = dir(top, "case " + std::to_string(n++));
    // Gives nullopt for Nothing, the same value a lookup gives for an absent name, so the ids made
    // here can be compared directly with the lookups after the move.
    auto make = [&](What w, std::string_view name) -> std::optional<NodeId> {
      if (w == Nothing) return std::nullopt;
      if (w == File) return file(place, name);
      const NodeId d = dir(place, name);
      if (w == FullFolder) file(d, "child");
      return d;
    };
    const auto source = make(c.source, "src");
    const auto target = make(c.target, "dst");
    auto r = e->rename(place, "src", place, "dst");
    // Both names are looked up after the move and before the outcome is judged, so success and
    // refusal are checked against the same state.
    const auto now_src = at(place, "src"), now_dst = at(place, "dst");
    if (c.outcome == "replaced" || c.outcome == "moved") {
      EXPECT_TRUE(r) << failure(r);
      EXPECT_EQ(now_dst, source);
      EXPECT_EQ(now_src, std::nullopt);
      if (target) {
        EXPECT_FALSE(e->getattr(*target)) << "the replaced node has left the tree";
      }
    } else {
      ASSERT_FALSE(r);
      // The refusals carry the target's id, so a row that expects one must have something at the
      // target: dereferencing an empty optional is undefined. An outcome word other than those
      // named in this block and the condition above is taken as NotEmpty.
      const E want = c.outcome == "IsADirectory"    ? E{E::IsADirectory{*target}}
                     : c.outcome == "NotADirectory" ? E{E::NotADirectory{*target}}
                                                    : E{E::NotEmpty{*target}};
      EXPECT_EQ(r.error(), want) << c.source << " onto " << c.target;
      EXPECT_EQ(now_src, source);
      EXPECT_EQ(now_dst, target) << "a refused move leaves the target in place";
    }
  }
  // A node moved onto its own name is left alone.
  const NodeId same = file(top, "same");
  // The target found here is the source itself. Handled as an ordinary replacement, the move would
  // remove the very file it is meant to keep.
  EXPECT_TRUE(e->rename(top, "same", top, "same"));
  EXPECT_EQ(at(top, "same"), same);
  EXPECT_EQ(failure(e->rename(top, "absent", top, "x")), (E{E::NoEntry{top, "absent"}}.text()));
}

TEST_F(NamesTest, ARefusedReplacingMoveKeepsItsTarget) {
  // A folder moved inside itself, onto an empty folder there: the move is refused before the
  // target's removal is recorded.
  const NodeId a = dir(top, "a");
  // Builds a/inner/a, where the innermost folder is empty. The replace rules alone would let a
  // folder take its place, so only the check against moving into itself can stop the first move.
  const NodeId inner = dir(a, "inner");
  const NodeId target = dir(inner, "a");
  EXPECT_EQ(failure(e->rename(top, "a", inner, "a")), (E{E::Invalid{"a directory cannot be moved into itself"}}.text()));
  EXPECT_EQ(at(inner, "a"), target);
  // The same refusal with a free target: "a" holds "inner" but nothing called "a".
  EXPECT_EQ(failure(e->rename(top, "a", a, "a")), (E{E::Invalid{"a directory cannot be moved into itself"}}.text()));
  EXPECT_EQ(at(top, "a"), a);
}

// Opens no engine of its own, because the test has to write and alter meta.db before an engine
// reads it.
class OlderTreeTest : public testing::EngineFixture {};

TEST_F(OlderTreeTest, AMoveOntoANameTheRulesNoLongerTakeKeepsTheTarget) {
  // A tree written under a looser name rule still opens with its long name; moving a file onto
  // that name would record a rename the rules refuse, so the target must not be removed first.
  const std::string long_name(260, 'n');
  auto c = config();
  std::filesystem::create_directories(c.root);
  NodeId target;
  {
    // The block closes the store at its end, before the same file is opened as a plain key-value
    // database below.
    auto s = meta::MetaStore::open(c.root / "meta.db");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->create_file(top, "source"));
    auto t = s->create_file(top, "placeholder");
    ASSERT_TRUE(t);
    target = *t;
    // The next step reads the tree from the snapshot table, so both files must have been written
    // into the snapshot by then.
    ASSERT_TRUE(s->compact());
  }
  {
    constexpr kv::Table<kv::Text, kv::Blob> snapshots{"snapshot"};
    kv::Options o;
    // The database must be the one just written. If the path were wrong, an open that creates
    // would quietly give an empty one.
    o.create = false;
    auto db = kv::Db::open(c.root / "meta.db", o);
    ASSERT_TRUE(db);
    // Copied out so that the bytes outlive the read transaction, which ends with the inner block
    // before the write begins.
    std::optional<std::vector<std::uint8_t>> bytes;
    {
      auto r = db->read();
      ASSERT_TRUE(r);
      auto got = snapshots.get(*r, "tree");
      ASSERT_TRUE(got && *got);
      bytes.emplace((*got)->begin(), (*got)->end());
    }
    auto snap = meta::decode_snapshot(*bytes);
    ASSERT_TRUE(snap);
    // Only the name changes and the id stays, so the engine can later be asked whether this very
    // node survived. Editing the decoded snapshot goes around the name check that the store's own
    // calls would apply.
    for (auto& n : snap->nodes)
      if (n.id == target) n.name = long_name;
    auto w = db->write(kv::Durability::Durable);
    ASSERT_TRUE(w);
    ASSERT_TRUE(snapshots.put(*w, "tree", meta::encode_snapshot(*snap)));
    // Without the commit the altered snapshot would be dropped, and the engine would open the tree
    // with "placeholder" in it.
    ASSERT_TRUE(w->commit());
  }
  auto e = open_engine(c);
  ASSERT_TRUE(e);
  // Makes sure the setup worked: the engine opened the tree and finds the long name. Otherwise the
  // rename below would be tested against a free name.
  ASSERT_EQ(*e->lookup(top, long_name), target);
  auto r = e->rename(top, "source", top, long_name);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (E{E::Invalid{"name " + base::debug_quoted(long_name)}}));
  // The error alone would not prove enough. A rename that removed the target first and then failed
  // would give the same error but lose the file, so the name, the target's id and the source are
  // each looked up again.
  EXPECT_EQ(*e->lookup(top, long_name), target);
  EXPECT_TRUE(e->getattr(target));
  EXPECT_TRUE(*e->lookup(top, "source"));
}

TEST_F(NamesTest, CreationsAndTheTreesRefusals) {
  const NodeId docs = dir(top, "docs");
  const NodeId f = file(docs, "f");
  EXPECT_EQ(e->create(docs, "f").error(), (E{E::Exists{docs, "f"}}));
  EXPECT_EQ(e->mkdir(docs, "f").error(), (E{E::Exists{docs, "f"}}));
  EXPECT_EQ(failure(e->create(docs, "a/b")), (E{E::Invalid{"name \"a/b\""}}.text()));
  EXPECT_EQ(e->create(f, "x").error(), (E{E::NotADirectory{f}}));
  // A new id that was not stored anywhere, so it stands for a parent the drive does not know.
  const NodeId gone = NodeId::make();
  EXPECT_EQ(e->mkdir(gone, "x").error(), (E{E::NotFound{gone}}));
  EXPECT_EQ(e->lookup(gone, "x").error(), (E{E::NotFound{gone}}));
  EXPECT_EQ(e->readdir(f).error(), (E{E::NotADirectory{f}}));
  EXPECT_EQ(failure(e->rename(top, "docs", docs, "docs")),
            (E{E::Invalid{"a directory cannot be moved into itself"}}.text()));

  const NodeId deep = dir(dir(docs, "b"), "c");
  EXPECT_EQ(*e->path_of(deep), "docs/b/c");
  EXPECT_EQ(*e->path_of(f), "docs/f");
  auto a = e->getattr(f);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 0u);
  EXPECT_EQ(a->parent, docs);
  // The count covers direct subfolders only: "b" is one, "f" is a file, and "c" lies inside "b".
  EXPECT_EQ(e->getattr(docs)->subdirs, 1u);
  EXPECT_EQ(e->name_and_mode(f), (std::pair<std::string, std::uint32_t>{"f", 0644u}));
  EXPECT_EQ(e->name_and_mode(docs), (std::pair<std::string, std::uint32_t>{"docs", 0755u}));
  // This call has no error to give, so an unknown id gets a made-up name, "recovered-" and the
  // first eight characters of the id's text, with the mode of an ordinary file.
  EXPECT_EQ(e->name_and_mode(gone), (std::pair<std::string, std::uint32_t>{"recovered-" + gone.text().substr(0, 8), 0644u}));

  file(docs, "ReadMe");
  EXPECT_TRUE(e->may_hold_ignoring_case(docs, "README"));
  EXPECT_FALSE(e->may_hold_ignoring_case(docs, "other"));
  // Nothing of that name is there. A true answer means only that a match cannot be ruled out, so
  // callers must not take it as proof that the name exists.
  EXPECT_TRUE(e->may_hold_ignoring_case(trashes_id(), "anything"));
}

TEST_F(NamesTest, LinksAndTheirTargets) {
  // The target is kept as text and does not have to lead anywhere: "../elsewhere" points above the
  // root and is returned unchanged.
  const NodeId link = *e->symlink(top, "l", "../elsewhere");
  const NodeId f = file(top, "f");
  EXPECT_EQ(*e->readlink(link), "../elsewhere");
  EXPECT_EQ(e->getattr(link)->kind, Kind::Symlink);
  EXPECT_EQ(e->readlink(f).error(), (E{E::Invalid{f.text() + " is not a symlink"}}));
  // The virtual folder is no node of the tree, so the answer is that it was not found, while the
  // ordinary file above is told it is not a symlink.
  EXPECT_EQ(e->readlink(trashes_id()).error(), (E{E::NotFound{trashes_id()}}));
  EXPECT_EQ(failure(e->symlink(top, "bad", "")), (E{E::Meta{meta::StoreError::tree({meta::TreeError::InvalidTarget{""}})}}.text()));
}

TEST_F(NamesTest, LinksWaitForASyncServerThatTakesThem) {
  // Drops the engine from SetUp before another is opened with a sync configuration.
  e.reset();
  auto d = std::make_shared<SyncDouble>();
  d->set_features(std::nullopt);  // no head answer yet: nobody knows whether it takes them
  auto c = config();
  c.sync = sync::SyncConfig{.server = "http://127.0.0.1:1"};
  auto h = host();
  // Puts the double in place of the real sync client, so the test decides which features the
  // server reports and can count the wake-ups.
  h.start_sync = SyncDouble::starter(d);
  auto opened = try_open(c, h);
  ASSERT_TRUE(opened) << failure(opened);
  e = *opened;
  EXPECT_EQ(e->symlink(top, "l", "t").error(), (E{E::Unsupported{"the sync server does not take symlinks yet"}}));
  // The refusal came before anything was recorded. A link left in the tree would be one the server
  // cannot take.
  EXPECT_EQ(at(top, "l"), std::nullopt);
  const int before = d->nudges;
  ASSERT_TRUE(e->mkdir(top, "d"));
  EXPECT_GT(d->nudges, before) << "a recorded change wakes the sync client";
  d->set_features(std::set<std::string>{"symlinks"});  // an answer without the word: still no
  EXPECT_EQ(e->symlink(top, "l", "t").error(), (E{E::Unsupported{"the sync server does not take symlinks yet"}}));
  // The word has to match exactly: "symlinks" did not count, "symlink" does. The engine stays open
  // throughout, so the features are looked at when a link is made and not just once at the start.
  d->set_features(std::set<std::string>{"symlink"});
  EXPECT_TRUE(e->symlink(top, "l", "t"));
}

TEST_F(NamesTest, RemovalOfFilesLinksAndFolders) {
  const NodeId d = dir(top, "d");
  const NodeId f = file(d, "f");
  ASSERT_TRUE(e->symlink(d, "l", "f"));
  EXPECT_EQ(e->unlink(top, "d").error(), (E{E::NotEmpty{d}}));
  EXPECT_EQ(e->unlink(d, "missing").error(), (E{E::NoEntry{d, "missing"}}));
  // The file goes before the link that points at it, so the second removal also shows that a
  // dangling link can be removed.
  ASSERT_TRUE(e->unlink(d, "f"));
  ASSERT_TRUE(e->unlink(d, "l"));
  EXPECT_EQ(e->getattr(f).error(), (E{E::NotFound{f}}));
  ASSERT_TRUE(e->unlink(top, "d"));
  EXPECT_EQ(names_of(*e->readdir(top)), (std::vector<std::string>{".Trashes"}));
}

TEST_F(NamesTest, RemovingAKeepDownloadedRootReleasesIt) {
  const NodeId kept = dir(top, "kept");
  // Marks the folder through the probe, so that the removal below has something to release. The
  // mark is kept by id, outside the tree, and would otherwise outlive the folder.
  EngineProbe::pins(*e)->add_root(kept, 1);
  ASSERT_TRUE(e->unlink(top, "kept"));
  EXPECT_FALSE(EngineProbe::pins(*e)->is_root(kept));
}

TEST_F(NamesTest, AViewOnlyDriveRefusesEveryChangeAndAFullOneOnlyNewData) {
  const NodeId d = dir(top, "d");
  file(d, "f");
  const std::string view_only = E{E::ReadOnly{std::string(message(ReadOnly::ViewOnly))}}.text();
  EngineProbe::allowance(*e)->set_view_only(true);
  EXPECT_EQ(failure(e->mkdir(top, "x")), view_only);
  EXPECT_EQ(failure(e->create(top, "x")), view_only);
  EXPECT_EQ(failure(e->symlink(top, "x", "t")), view_only);
  EXPECT_EQ(failure(e->rename(d, "f", d, "g")), view_only);
  EXPECT_EQ(failure(e->unlink(d, "f")), view_only);
  // The view-only check comes first. On a writable drive the same call is refused because the
  // Trash itself cannot be removed.
  EXPECT_EQ(failure(e->unlink(top, ".Trashes")), view_only);
  // Reading goes on.
  EXPECT_TRUE(at(d, "f"));
  EXPECT_EQ(names_of(*e->readdir(d)), (std::vector<std::string>{"f"}));

  EngineProbe::allowance(*e)->set_view_only(false);
  EngineProbe::allowance(*e)->update_pooled(0, 0);  // a full drive
  // Checks only which kind of error it is, as the details it carries are not the point here.
  EXPECT_TRUE(std::holds_alternative<E::NoSpace>(e->create(top, "x").error().v));
  EXPECT_TRUE(std::holds_alternative<E::NoSpace>(e->mkdir(top, "x").error().v));
  // Renaming and removing need no new space, so a full drive must allow them. Refusing the removal
  // would leave the user no way to free any.
  EXPECT_TRUE(e->rename(d, "f", d, "g"));
  EXPECT_TRUE(e->unlink(d, "g"));
}


// ---- Local-only items ---------------------------------------------------------------------------

// An engine keeping "*.tmp" files and "build/" folders on this Mac, in a mirror under the drive.
class LocalNamesTest : public NamesTest {
 protected:
  // Replaces the base SetUp and does not call it, so one engine is opened, and that one with the
  // rules. "*.tmp" takes files and folders alike, while the trailing slash in "build/" limits that
  // rule to folders.
  void SetUp() override {
    auto c = config();
    c.local_only = LocalOnlyConfig{root() / "local", {"*.tmp", "build/"}};
    e = open_engine(c);
    ASSERT_TRUE(e);
  }
  std::filesystem::path mirrored(const std::string& rel) const { return root() / "local" / rel; }
  // Looks at the entry itself and does not follow links. A mirrored link to "target", which does
  // not exist, would otherwise be reported as missing.
  bool on_disk(const std::string& rel) const {
    std::error_code ec;
    return std::filesystem::symlink_status(mirrored(rel), ec).type() != std::filesystem::file_type::not_found;
  }
  // The last sequence number of the store. Taken before and after a call, equal values show that
  // the call recorded nothing in the tree.
  std::uint64_t records() {
    return EngineProbe::with_meta(*e, [](const meta::MetaStore& s) { return s.last_seq(); });
  }
  // Puts a file in the tree even where the rules would keep the name local, as a record from
  // another device can.
  NodeId recorded_file(const NodeId& in, std::string_view name) {
    auto id = EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& s) { return s.create_file(in, name); });
    EXPECT_TRUE(id);
    return id ? *id : NodeId{};
  }
  // Goes through the ordinary create and then checks that the rules caught the name. It suits
  // names that match a pattern, or any name inside a local folder.
  NodeId local(const NodeId& in, std::string_view name) {
    const auto seq = records();
    const NodeId id = file(in, name);
    EXPECT_TRUE(e->is_local_only(id)) << name;
    EXPECT_EQ(records(), seq) << name << " was recorded";
    return id;
  }
};

TEST_F(LocalNamesTest, ListingsMergeTheMirrorInByteOrder) {
  // The names are picked for byte order: "-" comes before ".", then capitals, then small letters.
  // Sorting that ignores case would put "Upper" last.
  dir(top, "-dash");
  file(top, "Upper");
  file(top, "ab");
  const NodeId src = dir(top, "src");
  // With rules a listing is sorted even while the mirror holds nothing.
  EXPECT_EQ(names_of(*e->readdir(top)), (std::vector<std::string>{"-dash", ".Trashes", "Upper", "ab", "src"}));
  const NodeId scratch = local(top, "ab.tmp");
  const NodeId build = dir(top, "build");
  ASSERT_TRUE(e->is_local_only(build));
  const NodeId inner = local(src, "X.tmp");
  const NodeId deep = local(build, "o");  // anything inside a local folder is local
  // Made directly on disk, since the engine refuses to make such a name at the root.
  std::filesystem::create_directories(mirrored(".vorn-trash-9"));  // hidden in the mirror too

  auto listing = e->readdir(top);
  ASSERT_TRUE(listing) << failure(listing);
  EXPECT_EQ(names_of(*listing),
            (std::vector<std::string>{"-dash", ".Trashes", "Upper", "ab", "ab.tmp", "build", "src"}));
  EXPECT_EQ(listing->at(1).second, e->trashes_attr());
  EXPECT_EQ(listing->at(4).second.id, scratch);
  EXPECT_EQ(listing->at(5).second.kind, Kind::Directory);
  EXPECT_EQ(at(top, ".vorn-trash-9"), std::nullopt);
  EXPECT_EQ(e->unlink(top, ".vorn-trash-9").error(), (E{E::NoEntry{top, ".vorn-trash-9"}}));

  // A synced folder shows the local items that share its path; the tree's entry wins a name both
  // hold (one another device recorded while it was local here).
  std::filesystem::create_directories(mirrored("src"));
  // Written straight to disk so that the same name can exist in both places. Through the engine
  // the file would get the name first, and the mirror's copy could not be slipped in beneath it.
  std::ofstream(mirrored("src/dup.tmp")) << "here";
  const NodeId dup = recorded_file(src, "dup.tmp");
  auto in_src = e->readdir(src);
  ASSERT_TRUE(in_src) << failure(in_src);
  // "dup.tmp" appears once though both sides hold it, and the id checked below is the tree's.
  EXPECT_EQ(names_of(*in_src), (std::vector<std::string>{"X.tmp", "dup.tmp"}));
  EXPECT_EQ(in_src->at(0).second.parent, src);
  EXPECT_EQ(in_src->at(1).second.id, dup);
  EXPECT_EQ(names_of(*e->readdir(build)), (std::vector<std::string>{"o"}));

  // Looking up, describing and naming a local item; its parent is the folder it shows under.
  EXPECT_EQ(at(src, "X.tmp"), inner);
  EXPECT_EQ(at(build, "o"), deep);
  EXPECT_EQ(e->getattr(inner)->parent, src);
  EXPECT_EQ(e->getattr(deep)->parent, build);
  EXPECT_EQ(e->getattr(scratch)->parent, top);
  EXPECT_EQ(*e->path_of(inner), "src/X.tmp");
  EXPECT_EQ(*e->path_of(deep), "build/o");
  EXPECT_TRUE(e->may_hold_ignoring_case(src, "x.TMP"));
  // Inside a local folder the answer is true even for a name that is not there, so it is only a
  // hint. The line above tests a real match that differs in case.
  EXPECT_TRUE(e->may_hold_ignoring_case(build, "anything"));
}

TEST_F(LocalNamesTest, AParentTwinWithAnIdOfItsOwnStillReportsTheSyncedFolder) {
  const NodeId src = dir(top, "src");
  const NodeId inner = local(src, "x.tmp");
  // The next open walks the mirror and gives the twin folder "src" an id of its own.
  auto c = EngineProbe::config(*e);
  // The configuration was copied out beforehand because the engine that holds it goes away here.
  // The shutdown has to finish before the last reference is dropped and the same drive is opened
  // again.
  ASSERT_TRUE(run(e->shutdown()));
  e.reset();
  e = open_engine(c);
  ASSERT_TRUE(e);
  // Confirms that the case has really come about. If the mirror had no id for "src", the parent
  // check at the end would pass without testing anything.
  ASSERT_TRUE(EngineProbe::local_only(*e)->mirror().known_id("src"));
  EXPECT_EQ(at(top, "src"), src);
  EXPECT_EQ(e->getattr(inner)->parent, src);
}

TEST_F(LocalNamesTest, NewNamesTheRulesKeepAreMadeInTheMirror) {
  const NodeId src = dir(top, "src");
  const NodeId build = dir(top, "build");
  // Matches "*.tmp" and yet sits in the tree, as does the "build" recorded inside "src" below. New
  // local items must not take these names.
  recorded_file(top, "held.tmp");
  const NodeId other = dir(top, "other");
  recorded_dir(src, "build");
  enum Op { Mkdir, Create, Symlink };
  struct Case {
    Op op;
    NodeId in;
    std::string name;
    std::string where;  // the mirror path, "tree" when recorded, or the refusal
  };
  // The order of the rows matters: the last one expects "a.tmp" to be taken, and it is the first
  // row that makes it. "build2" is recorded because the folder pattern has to match the whole
  // name.
  const Case cases[] = {
      {Create, top, "a.tmp", "a.tmp"},
      {Mkdir, top, "dir.tmp", "dir.tmp"},
      {Symlink, top, "l.tmp", "l.tmp"},
      {Create, src, "x.tmp", "src/x.tmp"},
      {Create, build, "o.o", "build/o.o"},
      {Mkdir, build, "sub", "build/sub"},
      {Symlink, build, "l", "build/l"},
      {Mkdir, src, "build2", "tree"},
      {Create, other, "build", "tree"},  // a folder pattern leaves a file synced
      {Create, top, "held.tmp", E{E::Exists{top, "held.tmp"}}.text()},
      {Mkdir, src, "build", E{E::Exists{src, "build"}}.text()},
      {Create, top, "a.tmp", E{E::Exists{NodeId{}, "a.tmp"}}.text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seq = records();
    auto made = c.op == Mkdir ? e->mkdir(c.in, c.name) : c.op == Create ? e->create(c.in, c.name)
                                                                       : e->symlink(c.in, c.name, "target");
    if (c.where == "tree") {
      ASSERT_TRUE(made) << failure(made);
      EXPECT_FALSE(e->is_local_only(*made));
      EXPECT_GT(records(), seq);
      continue;
    }
    // One field serves both kinds of row. If a row meant to succeed is refused, its error text is
    // compared with a mirror path and fails. If a row meant to be refused succeeds, the disk check
    // fails, as no file is called like the error text.
    if (!made) {
      EXPECT_EQ(made.error().text(), c.where);
      continue;
    }
    EXPECT_TRUE(e->is_local_only(*made));
    EXPECT_EQ(records(), seq) << "a local item is never recorded";
    EXPECT_TRUE(on_disk(c.where));
    EXPECT_EQ(at(c.in, c.name), *made);
    EXPECT_EQ(*e->path_of(*made), c.where);
    auto a = e->getattr(*made);
    ASSERT_TRUE(a) << failure(a);
    EXPECT_EQ(a->kind, c.op == Mkdir ? Kind::Directory : c.op == Create ? Kind::File : Kind::Symlink);
    if (c.op == Symlink) {
      EXPECT_EQ(*e->readlink(*made), "target");
    }
  }
  // Asks about a local file made by the first row, so the refusal comes from the mirror's side and
  // reads the same as for a file in the tree.
  EXPECT_EQ(e->readlink(*at(top, "a.tmp")).error(), (E{E::Invalid{at(top, "a.tmp")->text() + " is not a symlink"}}));
}

TEST_F(LocalNamesTest, RemovalSettlesASyncedFoldersTwin) {
  const NodeId src = dir(top, "src");
  const NodeId kept = dir(top, "kept");
  local(src, "x.tmp");
  const NodeId build = dir(top, "build");
  local(build, "o");
  const auto seq = records();
  // In the tree "src" is empty, as its one item lives only in the mirror. Looking at the tree
  // alone would remove the folder and leave "x.tmp" with no folder to show it under.
  EXPECT_EQ(e->unlink(top, "src").error(), (E{E::NotEmpty{src}})) << "the twin holds a local item";
  EXPECT_EQ(at(top, "src"), src);
  EXPECT_EQ(e->unlink(top, "build").error(), (E{E::NotEmpty{build}}));
  ASSERT_TRUE(e->unlink(src, "x.tmp"));
  ASSERT_TRUE(e->unlink(build, "o"));
  ASSERT_TRUE(e->unlink(top, "build"));
  // Checked before the synced folder "src" is removed further down, since the count is meant to
  // cover local removals only.
  EXPECT_EQ(records(), seq) << "local removals are not recorded";
  EXPECT_FALSE(on_disk("build/o"));
  EXPECT_FALSE(on_disk("build"));
  EXPECT_TRUE(on_disk("src")) << "the empty twin stays until its folder goes";
  ASSERT_TRUE(e->unlink(top, "src"));
  EXPECT_FALSE(on_disk("src"));
  EXPECT_FALSE(at(top, "src"));
  // The name matches a rule, but the folder has no twin in the mirror. That must read as a missing
  // entry and not as a disk error.
  EXPECT_EQ(e->unlink(kept, "gone.tmp").error(), (E{E::NoEntry{kept, "gone.tmp"}}));
}

TEST_F(LocalNamesTest, MovesAcrossTheEdgeAreRefusedAndLocalMovesStayInTheMirror) {
  enum What { SyncedFile, SyncedFolder, LocalFile, LocalFolder };
  struct Case {
    What source;
    std::string from, to;
    std::string outcome;  // "local" (moved in the mirror), "synced" (moved in the tree), a refusal
    bool into_build = false;  // the target's folder is a local "build" folder
    std::string existing;  // a local item already at this name in the case's folder
  };
  const std::string cross = E{E::CrossDevice{"a move across the local-only edge is a copy and a delete"}}.text();
  // Which side an item belongs to is decided by its new name and its new folder together. "f"
  // moved to "o" is refused only when "o" lies in a local "build" folder. "a.tmp" may become "o"
  // there, since both ends are local, but may not become "a.txt" in the synced folder.
  const Case cases[] = {
      {SyncedFile, "f", "f.tmp", cross},
      {SyncedFile, "f", "g", "synced"},
      {SyncedFile, "f", "o", cross, true},
      {LocalFile, "a.tmp", "a.txt", cross},
      {LocalFile, "a.tmp", "c.tmp", "local"},
      {LocalFile, "a.tmp", "a.tmp", "local"},
      {LocalFile, "a.tmp", "o", "local", true},
      {LocalFile, "a.tmp", "b.tmp", "Exists", false, "b.tmp"},
      {LocalFolder, "build", "build.tmp", "local"},
      {LocalFolder, "build", "other", cross},
      {SyncedFolder, "out", "build", "synced"},  // only a folder pattern matches: stays synced
      {SyncedFolder, "out", "out.tmp", cross},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to + " #" + std::to_string(n));
    // The counter has gone up by the time the path is built, hence n - 1 there: the first row
    // makes "case 0", leaves n at 1, and gets the path "case 0".
    const NodeId place = dir(top, "case " + std::to_string(n++));
    const std::string path = "case " + std::to_string(n - 1);
    const NodeId target_dir = c.into_build ? dir(place, "build") : place;
    const std::string target_path = c.into_build ? path + "/build" : path;
    if (!c.existing.empty()) local(place, c.existing);
    const bool folder = c.source == SyncedFolder || c.source == LocalFolder;
    const NodeId source = folder ? dir(place, c.from) : file(place, c.from);
    // Guards the table itself. A source on the wrong side would make the row test another rule
    // than the one it names.
    ASSERT_EQ(e->is_local_only(source), c.source == LocalFile || c.source == LocalFolder);
    // Taken after the setup, which records folders and synced files of its own, so only the move
    // is measured.
    const auto seq = records();
    auto r = e->rename(place, c.from, target_dir, c.to);
    if (c.outcome == "local" || c.outcome == "synced") {
      ASSERT_TRUE(r) << failure(r);
      EXPECT_EQ(at(target_dir, c.to), source);
      EXPECT_EQ(e->is_local_only(source), c.outcome == "local");
      if (c.outcome == "local") {
        EXPECT_EQ(records(), seq);
        EXPECT_TRUE(on_disk(target_path + "/" + c.to));
        EXPECT_EQ(*e->path_of(source), target_path + "/" + c.to);
      } else {
        EXPECT_GT(records(), seq);
      }
      continue;
    }
    ASSERT_FALSE(r);
    if (c.outcome == "Exists") {
      EXPECT_EQ(r.error(), (E{E::Exists{target_dir, c.to}}));
    } else {
      // Here the outcome holds the full text of the error, while "Exists" is a short word, because
      // its error needs the id of a folder made in this round.
      EXPECT_EQ(r.error().text(), c.outcome);
    }
    EXPECT_EQ(at(place, c.from), source) << "a refused move leaves the source in place";
    EXPECT_EQ(records(), seq);
  }
}

TEST_F(LocalNamesTest, ALocalMoveNeverHidesBehindASyncedName) {
  const NodeId src = dir(top, "src");
  const NodeId scratch = local(top, "a.tmp");
  // Both names match "*.tmp", so this is a local move and the edge rule does not stop it, and in
  // the mirror "src/a.tmp" is free. Only a look into the tree finds that the name is taken.
  // Without it the moved file would be hidden behind the synced one.
  const NodeId held = recorded_file(src, "a.tmp");
  EXPECT_EQ(e->rename(top, "a.tmp", src, "a.tmp").error(), (E{E::Exists{src, "a.tmp"}}));
  EXPECT_EQ(at(top, "a.tmp"), scratch);
  EXPECT_EQ(at(src, "a.tmp"), held);
}

TEST_F(LocalNamesTest, ASyncedFolderTakesItsLocalItemsAlong) {
  const NodeId src = dir(top, "src");
  const NodeId inner = local(src, "x.tmp");
  const NodeId build = dir(src, "build");
  const NodeId deep = local(build, "o");
  const NodeId lib = dir(top, "lib");
  // One rename has to move two things, the folder's record in the tree and its twin on disk.
  // Nothing local has been put under "lib" yet, so the mirror must also get a place for it there.
  ASSERT_TRUE(e->rename(top, "src", lib, "moved"));
  EXPECT_EQ(at(lib, "moved"), src);
  const NodeId moved = *at(lib, "moved");
  // The ids from before the move still hold, both for a file directly in the folder and for one
  // inside a local folder below it, so whoever holds such an id is not cut off by the move.
  EXPECT_EQ(at(moved, "x.tmp"), inner);
  EXPECT_EQ(at(moved, "build"), build);
  EXPECT_EQ(at(build, "o"), deep);
  EXPECT_EQ(*e->path_of(inner), "lib/moved/x.tmp");
  EXPECT_EQ(*e->path_of(deep), "lib/moved/build/o");
  EXPECT_EQ(e->getattr(inner)->parent, src);
  EXPECT_TRUE(on_disk("lib/moved/build/o"));
  EXPECT_FALSE(on_disk("src"));
  // A folder without local items moves alone.
  dir(top, "plain");
  ASSERT_TRUE(e->rename(top, "plain", top, "plainer"));
  // There was no twin to move, and the rename must not make an empty one.
  EXPECT_FALSE(on_disk("plainer"));
}

}  // namespace
}  // namespace vorn::engine
