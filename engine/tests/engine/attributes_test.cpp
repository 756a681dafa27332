// Modes, times and extended attributes over a real metadata store: the tree's limits, blank
// resource forks, the set policies, the .Trashes folder and this user's Trash, a staged file's
// time, and the refusals of view-only and full drives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "vorn/base/quote.h"
#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/platform/xattr.h"

namespace vorn::engine {
namespace {

using meta::NodeId;
using E = EngineError;

const NodeId top = NodeId::ROOT;
constexpr std::string_view fork_name = "com.apple.ResourceFork";

// Reduces any result to one string, "ok" or the error's text, so results of different types can be
// compared alike and a failed assertion prints its reason.
template <class T>
std::string failure(const EngineResult<T>& r) {
  return r ? std::string("ok") : r.error().text();
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A resource-fork header with no resource data whose map fills the rest: a blank fork.
std::vector<std::uint8_t> blank_header() {
  // 286 is 256 + 30, so the map runs from byte 256 exactly to the end of the vector. The header's
  // numbers are big-endian: 0x01 in byte 6 makes bytes 4 to 7 read 256, and 30 in byte 15 is the
  // low byte of the map's length. The data length in bytes 8 to 11 stays 0.
  std::vector<std::uint8_t> v(286, 0);
  v[6] = 0x01;  // map offset 256
  v[15] = 30;   // map length 30
  return v;
}

// Gives each test an engine of its own with one empty file, `f`, in the root. `set` and `get` turn
// outcomes into strings, so a line of a test can state a value, "ok" or an error in the same way.
// `records` is read before and after a group of calls: an equal number shows that they added
// nothing to the metadata log.
class AttributesTest : public testing::EngineFixture {
 protected:
  void SetUp() override {
    e = open_engine();
    // A fatal failure here ends `SetUp`, and gtest then skips the test's body, so tests may use
    // `e` and `f` unchecked.
    ASSERT_TRUE(e);
    auto id = e->create(top, "f");
    ASSERT_TRUE(id) << failure(id);
    f = *id;
  }
  std::string set(std::string_view name, std::span<const std::uint8_t> value, XattrPolicy p = XattrPolicy::Any) {
    return failure(e->set_xattr(f, name, value, p));
  }
  // Returns the value or, on failure, the error's text in the same string. Callers compare with
  // the whole expected text, so the two are not confused.
  std::string get(std::string_view name) {
    auto v = e->xattr(f, name);
    return v ? std::string(v->begin(), v->end()) : v.error().text();
  }
  std::uint64_t records() {
    return EngineProbe::with_meta(*e, [](const meta::MetaStore& s) { return s.last_seq(); });
  }

  std::shared_ptr<Engine> e;
  NodeId f;
};

TEST_F(AttributesTest, ModesAndTimesOfTreeNodes) {
  auto a = e->set_mode(f, 0600);
  ASSERT_TRUE(a) << failure(a);
  EXPECT_EQ(a->mode, 0600u);
  EXPECT_EQ(e->getattr(f)->mode, 0600u);
  // The modification time comes first and the creation time second. The two values differ, so
  // swapped arguments would show in the checks below.
  auto t = e->set_times(f, 1'700'000'000'123, 1'600'000'000'000);
  ASSERT_TRUE(t) << failure(t);
  EXPECT_EQ(t->modified_ms, 1'700'000'000'123u);
  EXPECT_EQ(t->created_ms, 1'600'000'000'000u);
  // Only the given time changes.
  t = e->set_times(f, std::nullopt, 1'500'000'000'000);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->modified_ms, 1'700'000'000'123u);
  EXPECT_EQ(t->created_ms, 1'500'000'000'000u);
  // A freshly made id that no node has: both setters must report it as not found.
  const NodeId gone = NodeId::make();
  EXPECT_EQ(e->set_mode(gone, 0600).error(), (E{E::NotFound{gone}}));
  EXPECT_EQ(e->set_times(gone, 1, 1).error(), (E{E::NotFound{gone}}));
}

TEST_F(AttributesTest, TheTrashesFolderTakesChangesAndKeepsNone) {
  // Taken before any change, as the setters below must return exactly these attributes while still
  // reporting success.
  const Attr before = e->trashes_attr();
  const auto seq = records();
  auto m = e->set_mode(trashes_id(), 0700);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, before);
  auto t = e->set_times(trashes_id(), 5, 5);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, before);
  EXPECT_TRUE(e->set_xattr(trashes_id(), "a", bytes("v"), XattrPolicy::Any));
  EXPECT_TRUE(e->remove_xattr(trashes_id(), "a"));
  // Setting and removing both succeed, yet a read names the folder itself as not found, where an
  // ordinary file would give `NoAttr`.
  EXPECT_EQ(e->xattr(trashes_id(), "a").error(), (E{E::NotFound{trashes_id()}}));
  EXPECT_EQ(records(), seq);
}

TEST_F(AttributesTest, TheTreesLimitsOnNamesAndValues) {
  // Both limits are inclusive: 1,048,576 bytes (1024 * 1024) and a name of 127 bytes are accepted,
  // one byte more is refused.
  const std::vector<std::uint8_t> mib(1'048'576, 'x'), more(1'048'577, 'x');
  const std::string n127(127, 'a'), n128(128, 'a');
  struct Case {
    std::string what;
    std::string name;
    // Points at vectors declared outside the table, so the large values are not copied for each
    // case. They must outlive `cases`.
    const std::vector<std::uint8_t>* value;
    std::string want;
  };
  const std::vector<std::uint8_t> one = bytes("1");
  const Case cases[] = {
      {"a 127-byte name", n127, &one, "ok"},
      {"a 128-byte name", n128, &one,
       E{E::Invalid{"extended attribute " + base::debug_quoted(n128) + ": too long"}}.text()},
      {"an empty name", "", &one, E{E::Invalid{"extended attribute \"\": empty"}}.text()},
      {"a NUL in the name", std::string("a\0b", 3), &one, E{E::Invalid{"extended attribute \"a\\0b\": contains NUL"}}.text()},
      {"a 1 MiB value", "big", &mib, "ok"},
      {"one byte more", "bigger", &more,
       E{E::Invalid{"extended attribute \"bigger\": 1048577 bytes, more than 1048576"}}.text()},
  };
  for (const auto& c : cases) EXPECT_EQ(set(c.name, *c.value), c.want) << c.what;
  EXPECT_EQ(e->xattr(f, "big")->size(), mib.size());
  EXPECT_EQ(get(n127), "1");
  // A refused value leaves no attribute behind, not even a shortened one.
  EXPECT_EQ(get("bigger"), (E{E::NoAttr{f, "bigger"}}.text()));
  // Of the six cases the two accepted ones leave a name. The run of a's comes before "big" both by
  // time of setting and by byte order, so the check does not settle which order the list follows.
  EXPECT_EQ(*e->xattr_names(f), (std::vector<std::string>{n127, "big"}));
}

TEST_F(AttributesTest, PoliciesAndRemoval) {
  // The steps build on each other: the attribute must be absent here for `MustReplace` to fail,
  // and present two lines down for `MustCreate` to fail.
  EXPECT_EQ(set("a", bytes("1"), XattrPolicy::MustReplace), (E{E::NoAttr{f, "a"}}.text()));
  EXPECT_EQ(set("a", bytes("1"), XattrPolicy::MustCreate), "ok");
  EXPECT_EQ(set("a", bytes("2"), XattrPolicy::MustCreate), (E{E::AttrExists{f, "a"}}.text()));
  EXPECT_EQ(set("a", bytes("3"), XattrPolicy::MustReplace), "ok");
  EXPECT_EQ(get("a"), "3");
  EXPECT_EQ(set("a", bytes("4")), "ok");
  EXPECT_EQ(get("a"), "4");
  EXPECT_EQ(e->getattr(f)->xattr_names, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(e->remove_xattr(f, "a"));
  // The first removal took the attribute away, so a second one is an error rather than a silent
  // success.
  EXPECT_EQ(e->remove_xattr(f, "a").error(), (E{E::NoAttr{f, "a"}}));
  EXPECT_EQ(get("a"), (E{E::NoAttr{f, "a"}}.text()));
  EXPECT_TRUE(e->xattr_names(f)->empty());
}

TEST_F(AttributesTest, ABlankResourceForkIsNoForkAtAll) {
  // Setting an empty fork on a node that has none records nothing.
  const auto seq = records();
  EXPECT_EQ(set(fork_name, {}), "ok");
  EXPECT_EQ(records(), seq);
  EXPECT_EQ(get(fork_name), (E{E::NoAttr{f, std::string(fork_name)}}.text()));

  // A node holding a blank fork (another device's record): hidden from reads and the name list,
  // still in `Attr`, and counted as absent by the policies.
  ASSERT_TRUE(
      EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& s) { return s.set_xattr(f, fork_name, blank_header()); }));
  EXPECT_EQ(get(fork_name), (E{E::NoAttr{f, std::string(fork_name)}}.text()));
  EXPECT_TRUE(e->xattr_names(f)->empty());
  EXPECT_EQ(e->getattr(f)->xattr_names, (std::vector<std::string>{std::string(fork_name)}));
  // The blank fork is stored, but the policy sees no attribute, so there is nothing to replace.
  // For the same reason `MustCreate` succeeds on the next line.
  EXPECT_EQ(set(fork_name, bytes("x"), XattrPolicy::MustReplace), (E{E::NoAttr{f, std::string(fork_name)}}.text()));
  EXPECT_EQ(set(fork_name, bytes("real fork"), XattrPolicy::MustCreate), "ok");
  EXPECT_EQ(get(fork_name), "real fork");

  // Writing a blank fork over a real one removes it.
  EXPECT_EQ(set(fork_name, blank_header()), "ok");
  // `Attr` is asked here rather than `xattr_names`, because it lists a stored blank fork too, as
  // seen above. An empty list therefore proves removal and not mere hiding.
  EXPECT_TRUE(e->getattr(f)->xattr_names.empty());

  // Fifteen bytes are too short to be a header: an ordinary value.
  const std::vector<std::uint8_t> fifteen(15, 0);
  // The header's four 32-bit numbers take 16 bytes, so 15 is the longest value that cannot hold
  // one. All its bytes are zero, yet it must be stored and listed.
  EXPECT_EQ(set(fork_name, fifteen), "ok");
  auto v = e->xattr(f, fork_name);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 15u);
  EXPECT_EQ(*e->xattr_names(f), (std::vector<std::string>{std::string(fork_name)}));
}

TEST_F(AttributesTest, AStagedFilesTimeFollowsAModificationTime) {
  // A staged copy is created and then promoted before it is written. The write goes through the
  // cell that `promote` returns.
  auto cell = EngineProbe::staging(*e).create(f, std::nullopt);
  ASSERT_TRUE(cell) << failure(cell);
  auto promoted = EngineProbe::staging(*e).promote(f, *cell);
  ASSERT_TRUE(promoted) << failure(promoted);
  {
    // The block releases the cell's mutex before the engine is called again. An engine call that
    // locks the same cell would otherwise wait for this thread forever.
    std::lock_guard lock((*promoted)->mutex);
    ASSERT_TRUE((*promoted)->staged.write_at(0, bytes("hello"), EngineProbe::now_ms(*e)));
  }
  auto a = e->getattr(f);
  ASSERT_TRUE(a);
  // Without a staged copy the time check below would test the recorded time alone.
  ASSERT_TRUE(a->staged);
  // A time older than the staged write: the staged copy's time must move too, or `Attr` would
  // keep reporting the write's.
  auto t = e->set_times(f, 1'000'000, std::nullopt);
  ASSERT_TRUE(t) << failure(t);
  EXPECT_EQ(t->modified_ms, 1'000'000u);
  // Five bytes, the length of "hello": moving the time leaves the staged size as it was.
  EXPECT_EQ(t->size, 5u);
}

TEST_F(AttributesTest, ViewOnlyRefusesEveryChangeAndAFullDriveOnlyNewAttributes) {
  // Set before the drive becomes view-only, as it would be refused afterwards. It serves the
  // checks that reading still works and that removal is refused.
  ASSERT_EQ(set("kept", bytes("v")), "ok");
  const std::string view_only = E{E::ReadOnly{std::string(message(ReadOnly::ViewOnly))}}.text();
  EngineProbe::allowance(*e)->set_view_only(true);
  EXPECT_EQ(failure(e->set_mode(f, 0600)), view_only);
  EXPECT_EQ(failure(e->set_times(f, 1, 1)), view_only);
  EXPECT_EQ(set("a", bytes("1")), view_only);
  EXPECT_EQ(failure(e->remove_xattr(f, "kept")), view_only);
  EXPECT_EQ(get("kept"), "v");
  EXPECT_EQ(*e->xattr_names(f), (std::vector<std::string>{"kept"}));

  // View-only must be lifted first, or the mode change, time change and removal below would still
  // be refused.
  EngineProbe::allowance(*e)->set_view_only(false);
  EngineProbe::allowance(*e)->update_pooled(0, 0);
  // The error is `NoSpace` and not `ReadOnly`, although its text comes from the `ReadOnly::Full`
  // message.
  EXPECT_EQ(set("a", bytes("1")), (E{E::NoSpace{std::string(message(ReadOnly::Full))}}.text()));
  EXPECT_TRUE(e->set_mode(f, 0600));
  EXPECT_TRUE(e->set_times(f, 1, 1));
  EXPECT_TRUE(e->remove_xattr(f, "kept"));
}

TEST_F(AttributesTest, TheTrashFolderAndItsItemsKeepAttributesOnThisMac) {
  const NodeId uid = *e->mkdir(trashes_id(), trash::uid_name());
  const NodeId item = *e->create(uid, "item");
  // Taken after the folder and the item are made, so the comparison at the end covers the
  // attribute changes alone.
  const auto seq = records();
  const std::filesystem::path folder = EngineProbe::config(*e).trash_dir;

  auto m = e->set_mode(uid, 0750);
  ASSERT_TRUE(m) << failure(m);
  EXPECT_EQ(m->mode, 0750u);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file-type bits that `stat` puts in the same field. The real folder must
  // carry the mode, not just the returned `Attr`.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(e->set_mode(item, 0600)->mode, 0600u);
  // The odd 500 ms shows that the time is not cut to whole seconds.
  auto t = e->set_times(item, 1'600'000'000'500, 1);
  ASSERT_TRUE(t) << failure(t);
  EXPECT_EQ(t->modified_ms, 1'600'000'000'500u);
  EXPECT_TRUE(e->set_times(uid, 1, std::nullopt));

  for (const NodeId& id : {uid, item}) {
    // The attribute does not exist yet, so the same call on a tree file would fail with `NoAttr`.
    ASSERT_TRUE(e->set_xattr(id, "com.example.tag", bytes("red"), XattrPolicy::MustReplace)) << "no policy here";
    EXPECT_EQ(*e->xattr(id, "com.example.tag"), base::to_bytes(bytes("red")));
    // The item's own id is kept in an attribute of Vorn's, never shown or changed from outside.
    EXPECT_EQ(*e->xattr_names(id), (std::vector<std::string>{"com.example.tag"}));
    EXPECT_EQ(e->getattr(id)->xattr_names, (std::vector<std::string>{"com.example.tag"}));
    EXPECT_EQ(e->xattr(id, "com.vorn.local-id").error(), (E{E::NoAttr{id, "com.vorn.local-id"}}));
    EXPECT_EQ(failure(e->set_xattr(id, "com.vorn.local-id", bytes("x"), XattrPolicy::Any)),
              (E{E::Permission{"com.vorn.local-id is Vorn's"}}.text()));
    EXPECT_EQ(failure(e->remove_xattr(id, "com.vorn.trash-reference")),
              (E{E::Permission{"com.vorn.trash-reference is Vorn's"}}.text()));
    ASSERT_TRUE(e->remove_xattr(id, "com.example.tag"));
    EXPECT_TRUE(e->xattr_names(id)->empty());
    // A second removal ends in an `Io` error here, where a tree file gives `NoAttr`.
    EXPECT_TRUE(std::holds_alternative<E::Io>(e->remove_xattr(id, "com.example.tag").error().v));
  }
  EXPECT_EQ(records(), seq) << "nothing in the Trash is recorded";

  // A view-only drive still lets this Mac's own Trash change.
  EngineProbe::allowance(*e)->set_view_only(true);
  EXPECT_TRUE(e->set_mode(item, 0644));
  EXPECT_TRUE(e->set_xattr(item, "a", bytes("1"), XattrPolicy::Any));
}


// A local-only file keeps its attributes on its own file in the mirror, none of them recorded.
class LocalAttributesTest : public testing::EngineFixture {};

TEST_F(LocalAttributesTest, ChangesLandInTheMirrorFileAndAreNotRecorded) {
  auto c = config();
  // The pattern matches "a.tmp", which makes the file created below local-only. `is_local_only`
  // confirms it before anything else is tested.
  c.local_only = LocalOnlyConfig{root() / "local", {"*.tmp"}};
  auto e = open_engine(c);
  ASSERT_TRUE(e);
  auto made = e->create(top, "a.tmp");
  ASSERT_TRUE(made) << failure(made);
  const NodeId id = *made;
  ASSERT_TRUE(e->is_local_only(id));
  const std::string path = (root() / "local" / "a.tmp").string();
  const auto records = [&] {
    return EngineProbe::with_meta(*e, [](const meta::MetaStore& s) { return s.last_seq(); });
  };
  const auto seq = records();

  auto m = e->set_mode(id, 0600);
  ASSERT_TRUE(m) << failure(m);
  EXPECT_EQ(m->mode, 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Only the modification time is the file's to take; a creation time changes nothing.
  auto t = e->set_times(id, 1'600'000'000'500, 1);
  ASSERT_TRUE(t) << failure(t);
  EXPECT_EQ(t->modified_ms, 1'600'000'000'500u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 1,600,000,000,500 ms splits into 1,600,000,000 whole seconds and 500 ms, which is 500,000,000
  // ns.
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500'000'000);
  EXPECT_NE(t->created_ms, 1u);

  // No policy check here: the file takes what it is given.
  ASSERT_TRUE(e->set_xattr(id, "com.example.tag", bytes("red"), XattrPolicy::MustReplace));
  // Read straight from the mirror file, past the engine, to show where the value really lies.
  EXPECT_EQ(*platform::get_xattr(path, "com.example.tag"), bytes("red"));
  EXPECT_EQ(*e->xattr(id, "com.example.tag"), base::to_bytes(bytes("red")));
  EXPECT_EQ(*e->xattr_names(id), (std::vector<std::string>{"com.example.tag"}));
  EXPECT_EQ(e->getattr(id)->xattr_names, *e->xattr_names(id));
  EXPECT_EQ(e->xattr(id, "com.vorn.local-id").error(), (E{E::NoAttr{id, "com.vorn.local-id"}}));
  EXPECT_TRUE(std::holds_alternative<E::Permission>(
      e->set_xattr(id, "com.vorn.local-id", bytes("x"), XattrPolicy::Any).error().v));
  ASSERT_TRUE(e->remove_xattr(id, "com.example.tag"));
  EXPECT_FALSE(platform::get_xattr(path, "com.example.tag"));
  EXPECT_TRUE(std::holds_alternative<E::Io>(e->remove_xattr(id, "com.example.tag").error().v));
  EXPECT_EQ(records(), seq) << "nothing about a local-only file is recorded";

  // A view-only drive refuses these as it does for synced files.
  EngineProbe::allowance(*e)->set_view_only(true);
  // Unlike an item in this Mac's Trash, which still takes a mode change on a view-only drive.
  EXPECT_TRUE(std::holds_alternative<E::ReadOnly>(e->set_mode(id, 0644).error().v));
  EXPECT_TRUE(std::holds_alternative<E::ReadOnly>(e->set_xattr(id, "a", bytes("1"), XattrPolicy::Any).error().v));
}

}  // namespace
}  // namespace vorn::engine
