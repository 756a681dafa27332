// The namespace operations over a real metadata store: the virtual .Trashes folder and this
// user's Trash, hidden and reserved root names, the replace rules of rename, links, removal, and
// the refusals of a view-only drive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "vorn/base/quote.h"
#include "sync_double.h"
#include "vorn/kv/db.h"
#include "vorn/kv/table.h"
#include "vorn/meta/store.h"

namespace vorn::engine {
namespace {

using meta::NodeId;
using testing::SyncDouble;
using E = EngineError;

const NodeId top = NodeId::ROOT;

// Turns a result into text that can be compared with a wanted refusal. A call that succeeds gives
// "ok", so an unexpected success shows up as a plain mismatch instead of a read of an error that
// is not there.
template <class T>
std::string failure(const EngineResult<T>& r) {
  return r ? std::string("ok") : r.error().text();
}

// Builds the wanted text through the error's own text(), so the tests fix the message and not the
// wording put around it.
std::string permission(const std::string& text) { return E{E::Permission{text}}.text(); }

// Keeps the order of the listing, so comparing the names checks the sorting as well.
std::vector<std::string> names_of(const std::vector<std::pair<std::string, Attr>>& listing) {
  std::vector<std::string> out;
  for (const auto& [name, attr] : listing) out.push_back(name);
  return out;
}

// Gives each test an engine of its own, opened in SetUp, and helpers that note a failure and carry
// on. Tests that need a restart or another configuration reset e and open it again.
class NamesTest : public testing::EngineFixture {
 protected:
  void SetUp() override {
    e = open_engine();
    ASSERT_TRUE(e);
  }
  NodeId dir(const NodeId& in, std::string_view name) {
    auto id = e->mkdir(in, name);
    EXPECT_TRUE(id) << failure(id);
    // After a failure the caller gets a default id, not the value of a failed result; the failure
    // is already noted, and the test goes on.
    return id ? *id : NodeId{};
  }
  NodeId file(const NodeId& in, std::string_view name) {
    auto id = e->create(in, name);
    EXPECT_TRUE(id) << failure(id);
    return id ? *id : NodeId{};
  }
  // A lookup can fail, or succeed and find nothing. A failure is noted here as a test failure, so
  // nullopt in a passing test means the name is absent; tests that want the error call lookup
  // themselves.
  std::optional<NodeId> at(const NodeId& in, std::string_view name) {
    auto id = e->lookup(in, name);
    EXPECT_TRUE(id) << failure(id);
    return id ? *id : std::nullopt;
  }
  // A name straight in the tree, past the engine's own refusals (another device's records).
  NodeId recorded_dir(const NodeId& in, std::string_view name) {
    // Writes to the metadata store under the engine, because the engine's own mkdir refuses the
    // hidden prefix at the root.
    auto id = e->with_meta_mut([&](meta::MetaStore& s) { return s.mkdir(in, name); });
    EXPECT_TRUE(id);
    return id ? *id : NodeId{};
  }

  // Held by pointer so that a test can drop the engine and open another one in its place.
  std::shared_ptr<Engine> e;
};

TEST_F(NamesTest, TheRootListsItsNamesThenTrashesAndHidesTheTrashesOwnMoves) {
  const NodeId b = dir(top, "b");
  file(top, "a");
  const NodeId moving = recorded_dir(top, ".vorn-trash-4f2a");
  const NodeId below = recorded_dir(moving, "inner");
  recorded_dir(top, ".vorn-tras");  // shorter than the prefix: an ordinary name

  auto listing = e->readdir(top);
  ASSERT_TRUE(listing) << failure(listing);
  // The tree's names come sorted, a before b although b was made first. The virtual .Trashes is
  // put after them: by its bytes it would sort ahead of ".vorn-tras".
  EXPECT_EQ(names_of(*listing), (std::vector<std::string>{".vorn-tras", "a", "b", ".Trashes"}));
  EXPECT_EQ(listing->back().second, e->trashes_attr());
  EXPECT_EQ(listing->at(2).second.id, b);
  EXPECT_EQ(listing->at(2).second.kind, Kind::Directory);

  EXPECT_EQ(at(top, ".vorn-trash-4f2a"), std::nullopt);
  EXPECT_EQ(at(top, ".Trashes"), trashes_id());
  // Hiding reaches down: a folder below a hidden one has no path either, and the error names the
  // id that was asked for, not the hidden ancestor.
  EXPECT_EQ(e->path_of(below).error(), (E{E::NotFound{below}}));
  EXPECT_EQ(e->path_of(moving).error(), (E{E::NotFound{moving}}));
  // To removal and rename a hidden name looks absent, hence NoEntry. Making something under such a
  // name is refused with Permission instead, as the next test shows.
  EXPECT_EQ(failure(e->unlink(top, ".vorn-trash-4f2a")), (E{E::NoEntry{top, ".vorn-trash-4f2a"}}.text()));
  EXPECT_EQ(failure(e->rename(top, ".vorn-trash-4f2a", top, "x")),
            (E{E::NoEntry{top, ".vorn-trash-4f2a"}}.text()));
  // Below the top the prefix is an ordinary name.
  EXPECT_TRUE(e->mkdir(b, ".vorn-trash-x"));
  EXPECT_EQ(*e->path_of(*at(b, ".vorn-trash-x")), "b/.vorn-trash-x");
  // The root's path is empty, so the paths of its children start with their own name and no slash.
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
  // The calls run in order while this table is built, and the loop below compares texts already
  // gathered. This user's Trash has not been made here, so the refusals under .Trashes do not
  // depend on its being there. Making .Trashes as a folder answers Exists, as the virtual folder
  // is in place, while a file or link of that name gets Permission.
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
  const NodeId uid = trash::uid_dir_id();
  // The virtual .Trashes is there from the start, but this user's folder in it is absent, and not
  // an error, until mkdir makes it.
  EXPECT_EQ(at(trashes_id(), trash::uid_name()), std::nullopt);
  EXPECT_TRUE(e->readdir(trashes_id())->empty());
  EXPECT_EQ(at(trashes_id(), "someone"), std::nullopt);

  auto made = e->mkdir(trashes_id(), trash::uid_name());
  ASSERT_TRUE(made) << failure(made);
  // The Trash folder has a fixed id, known before the folder exists, so mkdir returns that one and
  // does not make up a new one.
  EXPECT_EQ(*made, uid);
  EXPECT_EQ(e->mkdir(trashes_id(), trash::uid_name()).error(), (E{E::Exists{trashes_id(), trash::uid_name()}}));
  struct stat st {};
  ASSERT_EQ(::stat(e->config().trash_dir.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so the mode has to be exactly 0700:
  // open to its owner and to nobody else.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(at(trashes_id(), trash::uid_name()), uid);
  auto trashes = e->readdir(trashes_id());
  ASSERT_TRUE(trashes);
  ASSERT_EQ(names_of(*trashes), (std::vector<std::string>{trash::uid_name()}));
  EXPECT_EQ(trashes->front().second.id, uid);
  EXPECT_EQ(trashes->front().second.parent, trashes_id());
  EXPECT_EQ(*e->path_of(uid), ".Trashes/" + trash::uid_name());
  EXPECT_EQ(*e->path_of(trashes_id()), ".Trashes");
  // The virtual folder counts its one subfolder now that the user's Trash has been made.
  EXPECT_EQ(e->trashes_attr().subdirs, 1u);

  // Items of the Trash live in its folder on this Mac, never in the tree.
  const NodeId sub = dir(uid, "old things");
  const NodeId doc = file(sub, "note.txt");
  const NodeId loose = file(uid, "a.txt");
  // Three items were made in the Trash, and the tree still counts a single node.
  EXPECT_EQ(e->with_meta([](const meta::MetaStore& s) { return s.tree().node_count(); }), 1u);
  EXPECT_TRUE(std::filesystem::is_regular_file(e->config().trash_dir / "old things" / "note.txt"));
  EXPECT_EQ(at(uid, "old things"), sub);
  EXPECT_EQ(at(sub, "note.txt"), doc);
  EXPECT_EQ(at(uid, "missing"), std::nullopt);
  EXPECT_EQ(*e->path_of(doc), ".Trashes/" + trash::uid_name() + "/old things/note.txt");
  auto listing = e->readdir(uid);
  ASSERT_TRUE(listing) << failure(listing);
  // The listing of the Trash is sorted as well: a.txt was made last and comes first.
  EXPECT_EQ(names_of(*listing), (std::vector<std::string>{"a.txt", "old things"}));
  EXPECT_EQ(listing->at(1).second.kind, Kind::Directory);
  EXPECT_EQ(listing->at(1).second.parent, uid);
  EXPECT_EQ(listing->at(1).second.mode, 0755u);
  EXPECT_EQ(listing->at(0).second.mode, 0644u);
  auto trash_attr = e->getattr(uid);
  ASSERT_TRUE(trash_attr) << failure(trash_attr);
  // Of the two items straight in the Trash only the folder counts; a.txt is a file.
  EXPECT_EQ(trash_attr->subdirs, 1u);
  EXPECT_EQ(e->getattr(doc)->parent, sub);
  EXPECT_EQ(failure(e->create(uid, "a.txt")), (E{E::Exists{uid, "a.txt"}}.text()));
  EXPECT_EQ(failure(e->create(uid, "a/b")), (E{E::Invalid{"name \"a/b\""}}.text()));
  EXPECT_EQ(failure(e->symlink(uid, "l", "t")), permission("a symlink cannot be made in the Trash"));
  EXPECT_TRUE(e->may_hold_ignoring_case(uid, "A.TXT"));

  // Moves stay inside the Trash; across its edge they are refused.
  const NodeId outside = file(top, "outside");
  // A plain rename is refused in both directions with the same text. The two calls it names do the
  // crossing, and rename does not stand in for them.
  EXPECT_EQ(failure(e->rename(uid, "a.txt", top, "a.txt")),
            permission("a move across the Trash's edge goes through move_to_trash or put_back"));
  EXPECT_EQ(failure(e->rename(top, "outside", uid, "outside")),
            permission("a move across the Trash's edge goes through move_to_trash or put_back"));
  ASSERT_TRUE(e->rename(uid, "a.txt", sub, "b.txt"));
  EXPECT_EQ(at(sub, "b.txt"), loose);  // the item keeps its id
  // sub is "old things" itself, so this would put the folder inside itself.
  EXPECT_EQ(failure(e->rename(uid, "old things", sub, "inside")),
            (E{E::Invalid{"a directory cannot be moved into itself"}}.text()));
  ASSERT_TRUE(e->rename(uid, "old things", uid, "older things"));
  EXPECT_EQ(at(uid, "older things"), sub);
  // Renaming the folder changes the path of the file below it, though the file was not touched and
  // keeps its id.
  EXPECT_EQ(*e->path_of(doc), ".Trashes/" + trash::uid_name() + "/older things/note.txt");
  // The folder still holds note.txt and b.txt. The error carries the id of the folder that is not
  // empty, not its parent's.
  EXPECT_EQ(failure(e->unlink(uid, "older things")), (E{E::NotEmpty{sub}}.text()));
  // b.txt stays behind, as the restart below looks it up.
  ASSERT_TRUE(e->unlink(sub, "note.txt"));
  EXPECT_EQ(failure(e->unlink(sub, "note.txt")), (E{E::NoEntry{sub, "note.txt"}}.text()));
  EXPECT_FALSE(e->getattr(doc));
  EXPECT_EQ(at(top, "outside"), outside);

  // Ids are kept on the items themselves, so they survive a restart.
  e.reset();
  e = open_engine();
  ASSERT_TRUE(e);
  EXPECT_EQ(at(uid, "older things"), sub);
  EXPECT_EQ(at(sub, "b.txt"), loose);
}

TEST_F(NamesTest, TheTrashReplacesAsTheTreeDoes) {
  const NodeId uid = *e->mkdir(trashes_id(), trash::uid_name());
  file(uid, "f1");
  const NodeId f2 = file(uid, "f2");
  const NodeId d1 = dir(uid, "d1");
  const NodeId d2 = dir(uid, "d2");
  file(d2, "inside");
  // These three refusals carry the id of the target, the item that stands in the way, and leave
  // source and target where they were for the moves that follow.
  EXPECT_EQ(failure(e->rename(uid, "f1", uid, "d1")), (E{E::IsADirectory{d1}}.text()));
  EXPECT_EQ(failure(e->rename(uid, "d1", uid, "f2")), (E{E::NotADirectory{f2}}.text()));
  EXPECT_EQ(failure(e->rename(uid, "d1", uid, "d2")), (E{E::NotEmpty{d2}}.text()));
  ASSERT_TRUE(e->rename(uid, "f2", uid, "f1"));
  // The moved item keeps its id under the new name, and the file that had the name is gone: four
  // names become three.
  EXPECT_EQ(at(uid, "f1"), f2);
  EXPECT_EQ(at(uid, "f2"), std::nullopt);
  EXPECT_EQ(names_of(*e->readdir(uid)), (std::vector<std::string>{"d1", "d2", "f1"}));
}

// Each row: what sits at the source and the target, and what the move answers.
TEST_F(NamesTest, RenameReplaceRules) {
  enum What { File, EmptyFolder, FullFolder, Nothing };
  struct Case {
    What source, target;
    std::string outcome;  // "replaced", "moved", or the refusal's variant
  };
  // All nine pairs of file, empty folder and full folder, and one move to a free name. What the
  // source folder holds makes no difference; a full target folder is refused, and a file and a
  // folder do not replace each other.
  const Case cases[] = {
      {File, File, "replaced"},           {File, EmptyFolder, "IsADirectory"},
      {File, FullFolder, "IsADirectory"}, {EmptyFolder, File, "NotADirectory"},
      {FullFolder, File, "NotADirectory"}, {EmptyFolder, FullFolder, "NotEmpty"},
      {FullFolder, FullFolder, "NotEmpty"}, {EmptyFolder, EmptyFolder, "replaced"},
      {FullFolder, EmptyFolder, "replaced"}, {File, Nothing, "moved"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row works in a folder of its own, "case 0", "case 1" and so on, so that src and dst of
    // one row cannot meet those of another.
    const NodeId place = dir(top, "case " + std::to_string(n++));
    // Makes the wanted item and returns its id, or nothing for Nothing, which leaves the name
    // free.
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
    // Read after the move whatever its result, since a refusal has to leave both names as they
    // were.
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
      // The target can be read here: the one row without a target ends in "moved" and does not
      // reach this branch.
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
  // Source and target are one node here. Taking the target away first, as for other replacing
  // moves, would lose the file.
  EXPECT_TRUE(e->rename(top, "same", top, "same"));
  EXPECT_EQ(at(top, "same"), same);
  EXPECT_EQ(failure(e->rename(top, "absent", top, "x")), (E{E::NoEntry{top, "absent"}}.text()));
}

TEST_F(NamesTest, ARefusedReplacingMoveKeepsItsTarget) {
  // A folder moved inside itself, onto an empty folder there: the move is refused before the
  // target's removal is recorded.
  const NodeId a = dir(top, "a");
  const NodeId inner = dir(a, "inner");
  const NodeId target = dir(inner, "a");
  // Folder onto empty folder passes the replace rules, so it is the move into itself that gets
  // refused. Were the target removed before that check, the refusal would still have cost the
  // folder inner/a.
  EXPECT_EQ(failure(e->rename(top, "a", inner, "a")), (E{E::Invalid{"a directory cannot be moved into itself"}}.text()));
  EXPECT_EQ(at(inner, "a"), target);
  // The same refusal with no target in the way: a holds inner and nothing named a.
  EXPECT_EQ(failure(e->rename(top, "a", a, "a")), (E{E::Invalid{"a directory cannot be moved into itself"}}.text()));
  EXPECT_EQ(at(top, "a"), a);
}

// Opens no engine in SetUp, because the test has to write the store's file before an engine reads
// it.
class OlderTreeTest : public testing::EngineFixture {};

TEST_F(OlderTreeTest, AMoveOntoANameTheRulesNoLongerTakeKeepsTheTarget) {
  // A tree written under a looser name rule still opens with its long name; moving a file onto
  // that name would record a rename the rules refuse, so the target must not be removed first.
  const std::string long_name(260, 'n');
  auto c = config();
  std::filesystem::create_directories(c.root);
  NodeId target;
  {
    // The store lives in a block of its own, so it is closed before the same file is opened below
    // as a plain database.
    auto s = meta::MetaStore::open(c.root / "meta.db");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->create_file(top, "source"));
    // The store gets a name it accepts; the long one is put in its place in the snapshot below.
    auto t = s->create_file(top, "placeholder");
    ASSERT_TRUE(t);
    target = *t;
    // Brings the nodes into the snapshot row, which is where the next block reads and changes
    // them.
    ASSERT_TRUE(s->compact());
  }
  {
    constexpr kv::Table<kv::Text, kv::Blob> snapshots{"snapshot"};
    kv::Options o;
    // With create off, a missing file makes the open fail instead of giving an empty database to
    // edit.
    o.create = false;
    auto db = kv::Db::open(c.root / "meta.db", o);
    ASSERT_TRUE(db);
    // The bytes are copied out so that they outlive the read transaction, which ends with the
    // inner block before the write starts.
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
    for (auto& n : snap->nodes)
      if (n.id == target) n.name = long_name;
    auto w = db->write(kv::Durability::Durable);
    ASSERT_TRUE(w);
    ASSERT_TRUE(snapshots.put(*w, "tree", meta::encode_snapshot(*snap)));
    ASSERT_TRUE(w->commit());
  }
  auto e = open_engine(c);
  ASSERT_TRUE(e);
  // Finding an item by the long name still works; the name rule is applied when a change is made.
  ASSERT_EQ(*e->lookup(top, long_name), target);
  // A file onto a file passes the replace rules, which leaves the name as the reason to refuse.
  auto r = e->rename(top, "source", top, long_name);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (E{E::Invalid{"name " + base::debug_quoted(long_name)}}));
  EXPECT_EQ(*e->lookup(top, long_name), target);
  EXPECT_TRUE(e->getattr(target));
  EXPECT_TRUE(*e->lookup(top, "source"));
}

TEST_F(NamesTest, CreationsAndTheTreesRefusals) {
  const NodeId docs = dir(top, "docs");
  const NodeId f = file(docs, "f");
  EXPECT_EQ(e->create(docs, "f").error(), (E{E::Exists{docs, "f"}}));
  // A taken name is refused whatever kind is asked for: here a folder is wanted and a file has the
  // name.
  EXPECT_EQ(e->mkdir(docs, "f").error(), (E{E::Exists{docs, "f"}}));
  EXPECT_EQ(failure(e->create(docs, "a/b")), (E{E::Invalid{"name \"a/b\""}}.text()));
  EXPECT_EQ(e->create(f, "x").error(), (E{E::NotADirectory{f}}));
  // A fresh id that was not given to any node, to stand for a parent that is not in the tree.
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
  // Counts direct subfolders: b is one, while c lies deeper and f is a file.
  EXPECT_EQ(e->getattr(docs)->subdirs, 1u);
  EXPECT_EQ(e->name_and_mode(f), (std::pair<std::string, std::uint32_t>{"f", 0644u}));
  EXPECT_EQ(e->name_and_mode(docs), (std::pair<std::string, std::uint32_t>{"docs", 0755u}));
  // An unknown id gets a made-up name, "recovered-" and the first 8 characters of the id, with the
  // mode of a plain file. The call gives no error, so its callers have to check for the node
  // elsewhere if that matters.
  EXPECT_EQ(e->name_and_mode(gone), (std::pair<std::string, std::uint32_t>{"recovered-" + gone.text().substr(0, 8), 0644u}));

  file(docs, "ReadMe");
  EXPECT_TRUE(e->may_hold_ignoring_case(docs, "README"));
  EXPECT_FALSE(e->may_hold_ignoring_case(docs, "other"));
  // True although .Trashes holds no such name: a true answer means that a match is not ruled out,
  // and does not promise one.
  EXPECT_TRUE(e->may_hold_ignoring_case(trashes_id(), "anything"));
}

TEST_F(NamesTest, LinksAndTheirTargets) {
  const NodeId link = *e->symlink(top, "l", "../elsewhere");
  const NodeId f = file(top, "f");
  // The target comes back as it was written; it is not resolved, and nothing has to exist there.
  EXPECT_EQ(*e->readlink(link), "../elsewhere");
  EXPECT_EQ(e->getattr(link)->kind, Kind::Symlink);
  EXPECT_EQ(e->readlink(f).error(), (E{E::Invalid{f.text() + " is not a symlink"}}));
  // .Trashes has no node in the tree, so the answer is NotFound and not the "is not a symlink"
  // that a file gets.
  EXPECT_EQ(e->readlink(trashes_id()).error(), (E{E::NotFound{trashes_id()}}));
  // A refusal by the tree itself reaches the caller wrapped in a Meta error, with its cause kept.
  EXPECT_EQ(failure(e->symlink(top, "bad", "")), (E{E::Meta{meta::StoreError::tree({meta::TreeError::InvalidTarget{""}})}}.text()));
}

TEST_F(NamesTest, LinksWaitForASyncServerThatTakesThem) {
  // The engine from SetUp is dropped first, since this test opens the same drive again with sync
  // set up.
  e.reset();
  // The test and the engine share the double, so the test can change its features while the engine
  // runs.
  auto d = std::make_shared<SyncDouble>();
  d->features.clear();
  auto c = config();
  c.sync = SyncConfig{.server = "http://127.0.0.1:1"};
  auto h = host();
  // The engine starts the double in place of a sync client of its own.
  h.start_sync = SyncDouble::starter(d);
  auto opened = try_open(c, h);
  ASSERT_TRUE(opened) << failure(opened);
  e = *opened;
  EXPECT_EQ(e->symlink(top, "l", "t").error(), (E{E::Unsupported{"the sync server does not take symlinks yet"}}));
  // The refusal comes before anything is recorded, so no link is left behind that the server could
  // not take.
  EXPECT_EQ(at(top, "l"), std::nullopt);
  const int before = d->nudges;
  ASSERT_TRUE(e->mkdir(top, "d"));
  EXPECT_GT(d->nudges, before) << "a recorded change wakes the sync client";
  // The feature is looked up at each call: the next symlink succeeds without a restart.
  d->features.insert("symlink");
  EXPECT_TRUE(e->symlink(top, "l", "t"));
}

TEST_F(NamesTest, RemovalOfFilesLinksAndFolders) {
  const NodeId d = dir(top, "d");
  const NodeId f = file(d, "f");
  ASSERT_TRUE(e->symlink(d, "l", "f"));
  EXPECT_EQ(e->unlink(top, "d").error(), (E{E::NotEmpty{d}}));
  EXPECT_EQ(e->unlink(d, "missing").error(), (E{E::NoEntry{d, "missing"}}));
  ASSERT_TRUE(e->unlink(d, "f"));
  // The file the link names is already gone; unlink removes the link itself and does not follow
  // it.
  ASSERT_TRUE(e->unlink(d, "l"));
  EXPECT_EQ(e->getattr(f).error(), (E{E::NotFound{f}}));
  ASSERT_TRUE(e->unlink(top, "d"));
  // An otherwise empty root still lists the virtual .Trashes.
  EXPECT_EQ(names_of(*e->readdir(top)), (std::vector<std::string>{".Trashes"}));
}

TEST_F(NamesTest, RemovingAKeepDownloadedRootReleasesIt) {
  const NodeId kept = dir(top, "kept");
  e->pins()->add_root(kept, 1);
  // Unlink has to drop the pin too, or the pins would keep a root whose folder has left the tree.
  ASSERT_TRUE(e->unlink(top, "kept"));
  EXPECT_FALSE(e->pins()->is_root(kept));
}

TEST_F(NamesTest, AViewOnlyDriveRefusesEveryChangeAndAFullOneOnlyNewData) {
  const NodeId d = dir(top, "d");
  // Made before the drive turns view-only, as the helpers would be refused afterwards.
  file(d, "f");
  const std::string view_only = E{E::ReadOnly{std::string(message(ReadOnly::ViewOnly))}}.text();
  e->allowance()->set_view_only(true);
  EXPECT_EQ(failure(e->mkdir(top, "x")), view_only);
  EXPECT_EQ(failure(e->create(top, "x")), view_only);
  EXPECT_EQ(failure(e->symlink(top, "x", "t")), view_only);
  EXPECT_EQ(failure(e->rename(d, "f", d, "g")), view_only);
  EXPECT_EQ(failure(e->unlink(d, "f")), view_only);
  // The view-only check comes ahead of the Trash's own refusal, which this call gets on a drive
  // that takes changes.
  EXPECT_EQ(failure(e->unlink(top, ".Trashes")), view_only);
  // Reading goes on.
  EXPECT_TRUE(at(d, "f"));
  EXPECT_EQ(names_of(*e->readdir(d)), (std::vector<std::string>{"f"}));

  e->allowance()->set_view_only(false);
  e->allowance()->update_pooled(0, 0);  // a full drive
  // The kind of the error is compared here and not its text.
  EXPECT_TRUE(std::holds_alternative<E::NoSpace>(e->create(top, "x").error().v));
  EXPECT_TRUE(std::holds_alternative<E::NoSpace>(e->mkdir(top, "x").error().v));
  // Renaming and removing add no data, so a full drive still takes them; otherwise nothing could
  // be deleted to make room.
  EXPECT_TRUE(e->rename(d, "f", d, "g"));
  EXPECT_TRUE(e->unlink(d, "g"));
}

}  // namespace
}  // namespace vorn::engine
