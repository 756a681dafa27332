// Versions and history: listing, making a past version current again, and restoring a file or a
// folder to a past time.
#include <gtest/gtest.h>

#include <thread>

#include "vorn/engine/testing/disk_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/versions.h"

namespace vorn::engine {
namespace {

using testing::DiskFixture;
using namespace std::chrono_literals;

// Each entry ends in a newline, so a failed check that streams this prints the plan one step per
// line; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The edges of the format: 86'399'999 is one millisecond short of a full day and still reads
// 23:59:59, 2000 is a leap year although it ends a century, and one second past the end of 9999
// the year grows to five digits instead of being cut.
TEST(HistoryStamp, TimesAsText) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'700'000'000'000, "2023-11-14T22:13:20Z"},
      {86'399'999, "1970-01-01T23:59:59Z"},  // the milliseconds never round up
      {951'782'400'000, "2000-02-29T00:00:00Z"},
      {253'402'300'799'000, "9999-12-31T23:59:59Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(history::stamp(ms), text) << ms;
}

// Each test gets its own engine. The helpers build their state straight in the metadata store
// through EngineProbe, while the operations under test go through the engine's own calls.
class HistoryTest : public DiskFixture {
 protected:
  void SetUp() override {
    e = open_engine();
    ASSERT_TRUE(e);
  }
  meta::NodeId file(std::string_view name, meta::NodeId parent = meta::NodeId::ROOT) {
    // The new file has no content until version() gives it some; the "had no bytes" case below
    // depends on that.
    auto id = EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& s) { return s.create_file(parent, name); });
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }
  meta::NodeId dir(std::string_view name, meta::NodeId parent = meta::NodeId::ROOT) {
    auto id = EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& s) { return s.mkdir(parent, name); });
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }
  // A new durable version of the file holding `text`, its chunks stored.
  testing::SeededVersion version(const meta::NodeId& f, std::string_view text,
                                 model::WriteState state = model::WriteState::ContentDurable) {
    // Passing the store puts the chunks where reads and restores look for them, so a test can
    // later delete them there to make a version's bytes disappear.
    return testing::seed_version(rt, *e, f, testing::bytes_of(text), {.store = store(), .state = state});
  }
  // A moment strictly between what came before and what comes after.
  std::uint64_t moment() {
    // Times are whole milliseconds. Without a pause on both sides, a version could share its
    // millisecond with the returned moment, and it would be unclear which side of it the version
    // falls on.
    std::this_thread::sleep_for(3ms);
    const std::uint64_t at = EngineProbe::now_ms(*e);
    std::this_thread::sleep_for(3ms);
    return at;
  }
  std::string read_all(const meta::NodeId& f) {
    auto bytes = run(e->read(f, 0, 1 << 20));
    // The ASSERT macros return without a value, which a function with a result cannot do, so the
    // failure is recorded here and an empty string is returned.
    EXPECT_TRUE(bytes) << bytes.error().text();
    if (!bytes) return {};
    const auto span = bytes->span();
    return std::string(span.begin(), span.end());
  }
  std::size_t rows(const meta::NodeId& f) {
    auto h = e->history(f);
    EXPECT_TRUE(h) << h.error().text();
    return h ? h->size() : 0;
  }
  // Asks the tree which version is current, not the history which versions exist. A missing node
  // and a node without content both give nullopt.
  std::optional<meta::VersionId> content_of(const meta::NodeId& f) {
    return EngineProbe::with_meta(*e, [&](const meta::MetaStore& s) -> std::optional<meta::VersionId> {
      auto n = s.tree().get(f);
      if (!n || !(*n)->content()) return std::nullopt;
      return (*n)->content()->version.id;
    });
  }
  // Keeps the order readdir gives; the callers compare against lists sorted by name, so they check
  // that order too.
  std::vector<std::string> names_in(const meta::NodeId& folder) {
    auto listed = e->readdir(folder);
    EXPECT_TRUE(listed) << listed.error().text();
    std::vector<std::string> out;
    if (listed)
      for (const auto& [name, attr] : *listed) out.push_back(name);
    return out;
  }

  std::shared_ptr<Engine> e;
};

TEST_F(HistoryTest, HistoryListsVersionsNewestFirstAndTrashTheDeleted) {
  const auto f = file("notes.txt");
  const auto v1 = version(f, "one").version;
  const auto v2 = version(f, "two").version;
  auto h = e->history(f);
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].version.id, v2);
  EXPECT_EQ((*h)[1].version.id, v1);
  // A folder and an id that names nothing both have an empty history, not an error: rows() would
  // fail the test on an error.
  for (const meta::NodeId& none : {dir("folder"), meta::NodeId::make()}) EXPECT_EQ(rows(none), 0u);

  ASSERT_TRUE(e->unlink(meta::NodeId::ROOT, "notes.txt"));
  auto t = e->trash();
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_FALSE(t->empty());
  EXPECT_EQ((*t)[0].file, f);
}

TEST_F(HistoryTest, RestoringAVersionMakesANewOneWithTheOldBytes) {
  const auto f = file("plan.txt");
  const auto old = version(f, "first draft").version;
  const auto now = version(f, "second").version;

  // The current version: nothing changes.
  auto same = run(e->restore_version(f, now));
  ASSERT_TRUE(same) << same.error().text();
  // Still the two seeded versions: restoring the version that is already current succeeds without
  // adding a row.
  EXPECT_EQ(rows(f), 2u);

  // A past one, twice: each call records a version of its own with the old bytes.
  for (std::size_t n = 3; n <= 4; ++n) {
    auto back = run(e->restore_version(f, old));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->size, 11u);
    // The expected count runs 3, then 4. On the second pass the current content already has the
    // old bytes, but under a new id, and a row is still added: what makes a restore a no-op is the
    // version id, not equal bytes.
    EXPECT_EQ(rows(f), n);
    EXPECT_NE(content_of(f), old);
    EXPECT_EQ(read_all(f), "first draft");
  }

  // Writes not yet durable become a version first, then the restore replaces them.
  ASSERT_TRUE(run(e->write(f, 0, testing::bytes_of("typed"))));
  auto over = run(e->restore_version(f, now));
  ASSERT_TRUE(over) << over.error().text();
  // Four rows from before, one for the pending write made into a version, and one for the restore
  // itself.
  EXPECT_EQ(rows(f), 6u);
  EXPECT_EQ(read_all(f), "second");
  // Nothing may stay staged, or a later flush could put the typed bytes over the restored ones.
  EXPECT_FALSE(EngineProbe::staging(*e).get(f));
}

TEST_F(HistoryTest, VersionsThatCannotComeBackAreRefused) {
  const auto f = file("gone.txt");
  const auto failed = version(f, "never", model::WriteState::RecordDurable).version;
  // Its upload failed for good: the store marks the ledger row.
  ASSERT_TRUE(EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& s) {
    return s.commit(meta::WalRecord{meta::WalRecord::SetContentState{f, failed, model::WriteState::ContentFailed, 1}});
  }));
  // The whole result is kept, not just the id, because the chunk keys are needed below to delete
  // the bytes.
  auto swept_version = version(f, "swept");
  const auto swept = swept_version.version;
  // Makes "swept" a past version. Restoring it while current would change nothing and would not
  // reach the missing chunks.
  version(f, "current");
  // Only the chunks go; the ledger row stays, so the version is still known but can no longer be
  // read.
  for (const auto& c : swept_version.encoded.chunks) ASSERT_TRUE(run(store()->delete_(c.key)));

  struct Case {
    meta::VersionId version;
    EngineError want;
  };
  const Case cases[] = {
      {failed, EngineError{EngineError::NotReadable{f}}},
      {swept, EngineError{EngineError::NoLongerStored{f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.text());
    auto r = run(e->restore_version(f, c.version));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << r.error().text();
  }
  auto unknown = run(e->restore_version(f, meta::VersionId::make()));
  ASSERT_FALSE(unknown);
  // An id the ledger does not know is refused with the metadata store's own error, unlike the two
  // known versions above.
  EXPECT_TRUE(std::holds_alternative<EngineError::Meta>(unknown.error().v)) << unknown.error().text();
  // The three seeded versions and nothing more: a refused restore leaves no row behind.
  EXPECT_EQ(rows(f), 3u);
}

TEST_F(HistoryTest, AFileIsRestoredToItsVersionAtATime) {
  const auto f = file("report.txt");
  version(f, "then");
  const std::uint64_t then = moment();
  version(f, "later");
  const auto empty = file("empty");
  const std::uint64_t before_new = then;
  const auto fresh = file("fresh.txt");
  version(fresh, "new");

  auto dry = run(e->restore_at(f, then, true));
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_FALSE(dry->applied);
  ASSERT_EQ(dry->steps.size(), 1u);
  // Only the start is compared, because the rest of the line depends on when the test runs.
  EXPECT_TRUE(dry->steps[0].starts_with("restore report.txt to its version of ")) << dry->steps[0];
  EXPECT_EQ(read_all(f), "later");

  auto real = run(e->restore_at(f, then, false));
  ASSERT_TRUE(real) << real.error().text();
  EXPECT_TRUE(real->applied);
  EXPECT_EQ(real->steps, dry->steps);
  EXPECT_EQ(read_all(f), "then");

  auto none = run(e->restore_at(empty, then, false));
  ASSERT_TRUE(none) << none.error().text();
  // A file that cannot be restored is a successful call with a reason in skipped, not an error.
  // This one never had a version.
  EXPECT_EQ(none->skipped, std::vector<std::string>{"empty: had no bytes at that time"});
  auto swept = run(e->restore_at(fresh, before_new, false));
  ASSERT_TRUE(swept) << swept.error().text();
  // This file does have a version, but only from after the requested time, which gives it a
  // different reason from the file with no versions at all.
  EXPECT_EQ(swept->skipped, std::vector<std::string>{"fresh.txt: its version at that time has been swept"});
  EXPECT_FALSE(swept->applied);

  auto link = EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& s) { return s.create_symlink(meta::NodeId::ROOT, "l", "x"); });
  ASSERT_TRUE(link);
  auto refused = run(e->restore_at(*link, then, true));
  ASSERT_FALSE(refused);
  // A symlink is refused outright, even on a dry run, where a file without usable bytes is only
  // skipped.
  EXPECT_EQ(refused.error(), (EngineError{EngineError::IsASymlink{*link}}));
}

TEST_F(HistoryTest, AFolderComesBackAsItStoodAndADryRunOnlyFinalizes) {
  const auto docs = dir("docs");
  const auto a = file("a.txt", docs);
  version(a, "a then");
  const auto sub = dir("sub", docs);
  const auto c = file("c.txt", sub);
  version(c, "c then");
  const auto kept = file("kept.txt", docs);
  version(kept, "kept");
  const std::uint64_t then = moment();

  // Afterwards: a changed, sub removed with what it held, a new file, kept written but not
  // yet durable.
  version(a, "a now");
  ASSERT_TRUE(e->unlink(sub, "c.txt"));
  ASSERT_TRUE(e->unlink(docs, "sub"));
  const auto added = file("added.txt", docs);
  version(added, "added");
  ASSERT_TRUE(run(e->write(kept, 0, testing::bytes_of("KEPT, edited"))));

  // Taken after the edits above, so the entries read from here on come from the restores and not
  // from the setup.
  const auto cursor = e->changes()->cursor();
  auto dry = run(e->restore_at(docs, then, true));
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_FALSE(dry->applied);
  // Either outcome will do: the staging entry is gone, or it remains with nothing unsaved in it.
  EXPECT_FALSE(EngineProbe::staging(*e).get(kept) && EngineProbe::staging(*e).get(kept)->staged.dirty())
      << "a dry run still makes pending writes versions";
  EXPECT_EQ(names_in(docs), (std::vector<std::string>{"a.txt", "added.txt", "kept.txt"}));
  const std::vector<std::string> lines = dry->steps;
  // Looks for a line anywhere in the plan, so these checks do not fix the order of the steps.
  auto has = [&](std::string_view line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("remove docs/added.txt (to the ledger)")) << joined(lines);
  EXPECT_TRUE(has("make folder docs/sub")) << joined(lines);
  EXPECT_TRUE(has("restore docs/sub/c.txt from its version then")) << joined(lines);
  EXPECT_TRUE(has("set docs/a.txt back to its version then")) << joined(lines);
  EXPECT_TRUE(has("set docs/kept.txt back to its version then")) << joined(lines);

  auto real = run(e->restore_at(docs, then, false));
  ASSERT_TRUE(real) << real.error().text();
  EXPECT_TRUE(real->applied);
  // The dry run already turned the pending write to kept.txt into a version, so both runs plan
  // from the same tree and must give the same steps in the same order.
  EXPECT_EQ(real->steps, dry->steps);
  EXPECT_TRUE(real->skipped.empty()) << joined(real->skipped);
  EXPECT_EQ(names_in(docs), (std::vector<std::string>{"a.txt", "kept.txt", "sub"}));
  EXPECT_EQ(read_all(a), "a then");
  EXPECT_EQ(read_all(kept), "kept");
  // The folder and its file are found by name, so the test does not require them to come back
  // under their old ids.
  auto sub_now = e->lookup(docs, "sub");
  ASSERT_TRUE(sub_now && *sub_now);
  auto c_now = e->lookup(**sub_now, "c.txt");
  ASSERT_TRUE(c_now && *c_now);
  EXPECT_EQ(read_all(**c_now), "c then");
  bool named_sub = false, removed_added = false;
  for (const auto& ch : e->changes()->since(cursor).entries) {
    // The folder is recognised by its name, since its id may be new; the removed file by its id,
    // which the test still holds.
    named_sub = named_sub || (ch.kind == ChangeKind::Name && ch.name == "sub");
    removed_added = removed_added || (ch.kind == ChangeKind::Name && ch.node == added);
  }
  EXPECT_TRUE(named_sub);
  EXPECT_TRUE(removed_added) << "the removed file's old place is told";

  // Nothing to change now: applied, no steps.
  auto again = run(e->restore_at(docs, then, false));
  ASSERT_TRUE(again) << again.error().text();
  // An empty plan still counts as applied, unlike the single file above whose only outcome was a
  // skip.
  EXPECT_TRUE(again->applied);
  EXPECT_TRUE(again->steps.empty()) << joined(again->steps);
}

TEST_F(HistoryTest, AVersionWhoseBytesAreGoneIsOnlySkipped) {
  const auto docs = dir("docs");
  const auto a = file("a.txt", docs);
  auto gone = version(a, "gone bytes");
  const auto b = file("b.txt", docs);
  version(b, "b then");
  const std::uint64_t then = moment();
  version(a, "a now");
  version(b, "b now");
  // Both files have moved on by now, so only the past version of a.txt loses its bytes and "a now"
  // stays readable.
  for (const auto& c : gone.encoded.chunks) ASSERT_TRUE(run(store()->delete_(c.key)));

  auto r = run(e->restore_at(docs, then, false));
  // One unreadable file does not fail the folder: a.txt keeps its current content while b.txt is
  // still set back.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->skipped, std::vector<std::string>{"a.txt: its bytes at that time are no longer stored"});
  EXPECT_EQ(r->steps, std::vector<std::string>{"set docs/b.txt back to its version then"});
  EXPECT_EQ(read_all(a), "a now");
  EXPECT_EQ(read_all(b), "b then");
}

TEST(RenderPlan, PathsOfPlannedFoldersAndTheRoot) {
  meta::Tree tree = meta::Tree::make(1);
  const auto top = meta::NodeId::make();
  // The only folder the tree knows. The other ids exist just in the plan, so their paths must come
  // from its steps.
  ASSERT_TRUE(tree.apply(meta::WalRecord{meta::WalRecord::CreateFolder{top, meta::NodeId::ROOT, "top", 1}}));
  const auto outer = meta::NodeId::make(), inner = meta::NodeId::make(), late = meta::NodeId::make(),
             later_parent = meta::NodeId::make();
  using Plan = meta::RestorePlan;
  Plan p;
  p.steps = {
      Plan::Step{Plan::RecreateFolder{"outer", outer, top}},
      Plan::Step{Plan::RecreateFolder{"inner", inner, outer}},
      // Its parent's step comes later: the parent is not known yet, so the bare name shows.
      Plan::Step{Plan::RecreateFolder{"late", late, later_parent}},
      Plan::Step{Plan::RecreateFolder{"later", later_parent, top}},
      Plan::Step{Plan::RecreateEmpty{"f", meta::NodeId::make(), inner}},
      Plan::Step{Plan::MoveBack{"at root", top, meta::NodeId::ROOT}},
      Plan::Step{Plan::RestoreContent{meta::NodeId::ROOT, meta::VersionId::make()}},
  };
  // Parents are resolved through the tree and the steps already passed: inner finds outer in the
  // first step, and outer finds top in the tree, giving top/outer/inner. The root adds no prefix
  // to a name, and shows as "/" when it is itself the target.
  EXPECT_EQ(Engine::render_plan(tree, p), (std::vector<std::string>{
                                              "make folder top/outer",
                                              "make folder top/outer/inner",
                                              "make folder late",
                                              "make folder top/later",
                                              "recreate top/outer/inner/f (it had no bytes then)",
                                              "move top back to at root",
                                              "set / back to its version then",
                                          }));
}

}  // namespace
}  // namespace vorn::engine
