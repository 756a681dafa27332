// The drive's conflicts: conflicted copies and branches listed and counted, and a branch settled
// each of the three ways.
#include <gtest/gtest.h>

#include "vorn/engine/testing/disk_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/versions.h"
#include "vorn/meta/rebase_names.h"

namespace vorn::engine {
namespace {

using testing::DiskFixture;
namespace names = meta::rebase::names;

// Makes conflicts by hand: files, contents and branches go straight into the metadata store and
// the chunk store, so no sync client or second device takes part. The reading helpers look at the
// same metadata to see what a settling call left behind.
class ConflictsTest : public DiskFixture {
 protected:
  // The new node has no content until `durable` gives it some, so the name must still be free in
  // `parent`.
  meta::NodeId file(Engine& e, std::string_view name, meta::NodeId parent = meta::NodeId::ROOT) {
    auto id = EngineProbe::with_meta_mut(e, [&](meta::MetaStore& s) { return s.create_file(parent, name); });
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }
  // A file holding `text` as its durable content, its chunks in the store.
  meta::NodeId durable(Engine& e, std::string_view name, std::string_view text) {
    // Only the store is named in the seed, so the chunk size is the engine's own and the version
    // is recorded as durable.
    const auto id = file(e, name);
    testing::seed_version(rt, e, id, testing::bytes_of(text), {.store = store()});
    return id;
  }
  // A branch beside the file's content, as another device's record leaves it (a device keeps one
  // branch per base: each gets a base of its own); its version.
  meta::VersionId branch(Engine& e, const meta::NodeId& f, std::string_view text, meta::DeviceId device,
                         std::optional<std::string> who, std::uint64_t at_ms,
                         model::WriteState state = model::WriteState::ContentDurable) {
    auto encoded = testing::encode(testing::bytes_of(text), EngineProbe::config(e).chunk_size);
    // A failed branch gets its manifest but none of its chunks are stored, which is the state the
    // `NotReadable` checks need.
    if (state != model::WriteState::ContentFailed) {
      for (const auto& c : encoded.chunks) EXPECT_TRUE(run(store()->put(c.key, c.stored)));
    }
    meta::FileVersion v{meta::VersionId::make(), encoded.manifest, model::TxnKey::make(), at_ms};
    // The id is copied out first because `v` is moved into the record below.
    const meta::VersionId id = v.id;
    auto committed = EngineProbe::with_meta_mut(e, [&](meta::MetaStore& s) {
      return s.commit(meta::WalRecord{meta::WalRecord::Branch{f, std::move(v), state, meta::Base::version(meta::VersionId::make()), device,
                                                              std::move(who), at_ms}});
    });
    EXPECT_TRUE(committed) << committed.error().text();
    return id;
  }
  std::optional<meta::VersionId> content_of(Engine& e, const meta::NodeId& f) {
    // Empty both for an unknown node and for a file that has no content yet.
    return EngineProbe::with_meta(e, [&](const meta::MetaStore& s) -> std::optional<meta::VersionId> {
      auto n = s.tree().get(f);
      if (!n || !(*n)->content()) return std::nullopt;
      return (*n)->content()->version.id;
    });
  }
  // An unknown node counts as 0 branches, so a test that expects 0 should also know that the file
  // is there.
  std::size_t branches_of(Engine& e, const meta::NodeId& f) {
    return EngineProbe::with_meta(e, [&](const meta::MetaStore& s) {
      auto n = s.tree().get(f);
      return n ? (*n)->branches.size() : 0;
    });
  }
  std::string read_all(Engine& e, const meta::NodeId& f) {
    // Reads at most 1 MiB from the start, far more than the short texts of these tests.
    auto bytes = run(e.read(f, 0, 1 << 20));
    EXPECT_TRUE(bytes) << bytes.error().text();
    if (!bytes) return {};
    const auto span = bytes->span();
    return std::string(span.begin(), span.end());
  }
  // Each call makes a new device id under the same label. The first test calls this again to work
  // out the names it expects, so it relies on those names following the label and not the device.
  static meta::rebase::Author bob() {
    meta::rebase::Author a;
    a.label = "Bob";
    a.device = meta::DeviceId::make();
    return a;
  }
};

TEST_F(ConflictsTest, CopiesAndBranchesAreListedByPathAndCounted) {
  auto e = open_engine();
  ASSERT_TRUE(e);
  // The store may have no device id of its own. The third branch then gets a made-up device, and
  // its `mine` is expected to be false.
  const auto me = EngineProbe::with_meta(*e, [](const meta::MetaStore& s) { return s.device(); });
  const auto other = meta::DeviceId::make();
  const auto report = durable(*e, "report.txt", "now");
  const auto v1 = branch(*e, report, "one", other, "Alice", 1000);
  const auto v2 = branch(*e, report, "two!", other, std::nullopt, 2000);
  const auto v3 = branch(*e, report, "three", me.value_or(meta::DeviceId::make()), "Me", 3000);

  const std::string copy_name = names::conflicted_copy_name("report.txt", bob(), 5000, 0);
  const auto copy = durable(*e, copy_name, "copy bytes");
  const auto orphan = durable(*e, names::conflicted_copy_name("gone.txt", bob(), 5000, 0), "x");
  const auto renamed = durable(*e, names::conflict_name("notes.txt", bob(), 0), "y");
  // Finder's file appears in both forms, as a conflicted copy and as a file with a branch, and
  // neither may show up in the list or in the count.
  const auto finder = file(*e, names::conflicted_copy_name(".DS_Store", bob(), 5000, 0));
  const auto ds = file(*e, ".DS_Store");
  branch(*e, ds, "finder", other, std::nullopt, 4000);

  const auto list = e->conflicts();
  std::vector<std::string> paths;
  for (const auto& c : list) paths.push_back(c.path + " " + c.kind);
  std::vector<std::string> want{std::string("/") + names::conflicted_copy_name("gone.txt", bob(), 5000, 0) + " conflicted",
                                std::string("/") + names::conflict_name("notes.txt", bob(), 0) + " renamed",
                                std::string("/") + copy_name + " conflicted",
                                std::string("/report.txt branch"),
                                std::string("/report.txt branch"),
                                std::string("/report.txt branch")};
  // Sorts by path alone by cutting the kind off at the last space, since the names may hold spaces
  // themselves: "/report.txt branch" is compared as "/report.txt". The three branch rows are equal
  // strings, so their order among themselves does not matter here.
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, a.rfind(' ')) < b.substr(0, b.rfind(' '));
  });
  EXPECT_EQ(paths, want);

  // Finds the first row with this id. That is enough for the copies, which have one row each, but
  // not for `report`, whose three branches share its id and are picked out separately below.
  auto row = [&](const meta::NodeId& id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Conflict& c) { return c.id == id; });
    EXPECT_NE(it, list.end());
    return it == list.end() ? Conflict{} : *it;
  };
  const Conflict c = row(copy);
  EXPECT_EQ(c.who, std::optional<std::string>("Bob"));
  EXPECT_EQ(c.original, std::optional<std::string>("/report.txt"));
  // "copy bytes" is 10 bytes long. A copy is a file of its own, so its row carries no version,
  // while a branch's row carries the one that tells it from its siblings.
  EXPECT_EQ(c.size, 10u);
  EXPECT_FALSE(c.version);
  EXPECT_FALSE(c.mine);
  EXPECT_FALSE(row(orphan).original) << "no gone.txt in its folder";
  EXPECT_EQ(row(renamed).kind, "renamed");
  (void)finder;

  std::vector<Conflict> branches;
  for (const auto& x : list)
    if (x.kind == "branch") branches.push_back(x);
  ASSERT_EQ(branches.size(), 3u);
  // The branches of one file are expected in the order they were made, which is also the order of
  // their times: 1000, 2000, 3000.
  EXPECT_EQ(branches[0].version, v1);
  EXPECT_EQ(branches[0].who, std::optional<std::string>("Alice"));
  EXPECT_EQ(branches[0].size, 3u);
  EXPECT_EQ(branches[0].modified_ms, 1000u);
  EXPECT_EQ(branches[1].version, v2);
  EXPECT_EQ(branches[1].who, std::optional<std::string>(other.short_form())) << "no label: the short device id";
  EXPECT_EQ(branches[2].version, v3);
  EXPECT_EQ(branches[2].mine, me.has_value());
  EXPECT_FALSE(branches[0].mine);

  // The conflicted copies (not the renamed one, not Finder's) and the three branches.
  EXPECT_EQ(e->conflicted_copies(), 5u);
  // No commit lies between the two calls, so they must agree. The 5 is made of `copy` and `orphan`
  // plus the three branches of `report`.
  EXPECT_EQ(e->conflicted_copies(), 5u);
  // A commit moves the store's sequence: the count is taken again.
  ASSERT_TRUE(e->drop_branch(report, v2));
  EXPECT_EQ(e->conflicted_copies(), 4u);
}

TEST_F(ConflictsTest, ABranchIsKeptDroppedOrSetBeside) {
  auto e = open_engine();
  ASSERT_TRUE(e);
  const auto other = meta::DeviceId::make();
  const auto f = durable(*e, "plan.txt", "current");
  const auto keep = branch(*e, f, "theirs", other, "Alice", 1000);
  const auto drop = branch(*e, f, "dropped", other, "Alice", 1100);
  // These two share their author and their time, so nothing but the engine's own care for free
  // names can keep the two files made from them apart.
  const auto beside1 = branch(*e, f, "beside one", other, "Alice", 1200);
  const auto beside2 = branch(*e, f, "beside two", other, "Alice", 1200);
  const auto failed = branch(*e, f, "never stored", other, "Alice", 1300, model::WriteState::ContentFailed);
  ASSERT_EQ(branches_of(*e, f), 5u);

  // Unknown and unreadable branches.
  auto unknown = e->branch_readable(f, meta::VersionId::make());
  ASSERT_FALSE(unknown);
  // An unknown version is an error of the metadata, while a known one whose bytes failed is
  // `NotReadable`.
  EXPECT_TRUE(std::holds_alternative<EngineError::Meta>(unknown.error().v)) << unknown.error().text();
  auto unreadable = run(e->keep_branch(f, failed));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), (EngineError{EngineError::NotReadable{f}}));
  auto unreadable_beside = e->branch_beside(f, failed);
  ASSERT_FALSE(unreadable_beside);
  EXPECT_EQ(unreadable_beside.error(), (EngineError{EngineError::NotReadable{f}}));
  // A branch whose bytes failed can still be dropped.
  EXPECT_EQ(e->drop_branch(f, failed), std::string("plan.txt"));

  // Dropping answers with the name of the file and leaves the file's own content as it was.
  EXPECT_EQ(e->drop_branch(f, drop), std::string("plan.txt"));
  EXPECT_EQ(read_all(*e, f), "current");

  // Keep both, twice: two new files with names of their own, each reading its branch.
  auto one = e->branch_beside(f, beside1);
  auto two = e->branch_beside(f, beside2);
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_NE(*one, *two);
  EXPECT_NE(*one, "plan.txt");
  for (const auto& [name, text] : {std::pair{*one, "beside one"}, std::pair{*two, "beside two"}}) {
    auto id = e->lookup(meta::NodeId::ROOT, name);
    // The outer check is for a failed lookup, the inner one for a name that is not there; only
    // after both may the id be taken out.
    ASSERT_TRUE(id && *id) << name;
    EXPECT_EQ(read_all(*e, **id), text);
  }
  // Of the five branches two were dropped and two became files, which leaves only `keep`: setting
  // a branch beside its file also takes it off the file.
  EXPECT_EQ(branches_of(*e, f), 1u);

  // Keep the branch while the file has writes not yet durable: they become a version first.
  auto written = run(e->write(f, 0, testing::bytes_of("edited")));
  ASSERT_TRUE(written) << written.error().text();
  // Taken after the write, so the changes read from here on come from keeping the branch and not
  // from the edit.
  const auto cursor = e->changes()->cursor();
  auto kept = run(e->keep_branch(f, keep));
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, "plan.txt");
  // The file's content is now the branch's own version, under the same id, and not a new version
  // with equal bytes.
  EXPECT_EQ(content_of(*e, f), keep);
  EXPECT_EQ(branches_of(*e, f), 0u);
  EXPECT_EQ(read_all(*e, f), "theirs");
  EXPECT_FALSE(EngineProbe::staging(*e).get(f)) << "the staging is retired";
  const auto history = EngineProbe::with_meta(*e, [&](const meta::MetaStore& s) { return s.history(f); });
  ASSERT_TRUE(history);
  std::set<std::uint64_t> lens;
  for (const auto& row : *history) lens.insert(row.version.manifest.len);
  EXPECT_TRUE(lens.contains(6u)) << "the edit was made a version before the branch replaced it";
  bool told = false;
  // Other changes may be told along with this one, so the entries are searched for an attribute
  // change of `f` instead of being compared as a whole.
  for (const auto& c : e->changes()->since(cursor).entries) told = told || (c.node == f && c.kind == ChangeKind::Attributes);
  EXPECT_TRUE(told);

  // A view-only drive settles nothing.
  const auto f2 = durable(*e, "other.txt", "x");
  const auto b2 = branch(*e, f2, "y", other, std::nullopt, 2000);
  e->apply_allowance(1ull << 40, 1ull << 40, 0, true);
  auto refused = e->drop_branch(f2, b2);
  ASSERT_FALSE(refused);
  // A refused call must leave the branch where it was.
  EXPECT_EQ(branches_of(*e, f2), 1u);
}

}  // namespace
}  // namespace vorn::engine
