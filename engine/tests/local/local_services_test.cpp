// The local services the core calls: unsent bytes of files leaving the tree, Keep Downloaded and
// badge views.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "vorn/engine/testing/disk_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/sync_double.h"
#include "vorn/engine/testing/versions.h"
#include "vorn/testing/log.h"

namespace vorn::engine {
namespace {

using testing::DiskFixture;

class LocalServicesTest : public DiskFixture {
 protected:
  void SetUp() override {
    auto c = config();
    c.local_reserve = 0;
    e = open_engine(c);
    ASSERT_TRUE(e);
  }

  // A file whose content is one stored chunk of `text`; the chunk's key.
  model::ShardKey file_with_chunk(const meta::NodeId& parent, std::string_view name, std::string_view text,
                                  meta::NodeId* made = nullptr) {
    // Makes the file straight in the metadata store, then records a version for it. The text must
    // be short enough to encode to a single chunk: the returned key then stands for the whole
    // content, so a test can place, pin or drop the file's bytes by that one key.
    auto id = EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& s) { return s.create_file(parent, name); });
    EXPECT_TRUE(id);
    // Recorded but not stored: the tests place the chunk where they need it.
    const auto seeded = testing::seed_version(rt, *e, *id, testing::bytes_of(text), {});
    EXPECT_EQ(seeded.encoded.chunks.size(), 1u);
    if (made) *made = *id;
    return seeded.encoded.chunks.front().key;
  }

  // Puts the chunk into the disk cache under its key. Nothing here checks that the text belongs to
  // the key, so callers repeat the text they gave to file_with_chunk.
  void on_disk(const model::ShardKey& key, std::string_view text) {
    run(EngineProbe::cache(*e)->populate_l2(key, std::make_shared<model::Bytes>(text.begin(), text.end()), false));
  }

  // Asks the disk cache rather than the table of pin roots, so a test sees whether a pin really
  // reached the chunk.
  bool pinned(const model::ShardKey& key) const { return EngineProbe::cache(*e)->l2().is_pinned(key); }

  // Marks staged bytes as having failed to upload once, which is what discard_staging goes by when
  // it chooses between keeping and dropping them. The file must be staged already, because the
  // cell is used without a check. The fields are written under the cell's mutex.
  void fail_once(const meta::NodeId& id) {
    auto cell = EngineProbe::staging(*e).get(id);
    std::lock_guard lock(cell->mutex);
    cell->staged.failures = 1;
    cell->staged.last_error = "the store is unreachable";
  }

  // A file that is missing or cannot be opened gives an empty string, so it shows up as a mismatch
  // in the caller's comparison.
  static std::string contents(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::shared_ptr<Engine> e;
};

TEST_F(LocalServicesTest, PinsCoverEverythingUnderARootAndReleaseItAgain) {
  EXPECT_FALSE(e->under_pin(meta::NodeId::ROOT));

  const auto kept = folder(*e, "kept");
  const auto inner = folder(*e, "inner", kept);
  meta::NodeId deep, outside;
  const auto deep_key = file_with_chunk(inner, "deep", "deep bytes", &deep);
  const auto outside_key = file_with_chunk(meta::NodeId::ROOT, "outside", "outside bytes", &outside);
  on_disk(deep_key, "deep bytes");

  // Taken after the files and folders are made, so that just the entries pushed by the two pins
  // are counted below.
  const auto cursor = e->states()->cursor();
  ASSERT_TRUE(e->pin(kept));
  ASSERT_TRUE(e->pin(kept));  // a root already: nothing more
  EXPECT_TRUE(EngineProbe::pins(*e)->is_root(kept));
  EXPECT_TRUE(e->under_pin(kept));
  EXPECT_TRUE(e->under_pin(deep));
  EXPECT_FALSE(e->under_pin(outside));
  // Cover runs downwards from a root: pinning `kept` does not reach the folder above it.
  EXPECT_FALSE(e->under_pin(meta::NodeId::ROOT));
  // This chunk was on disk before the pin, so pinning has to reach bytes that are already cached.
  EXPECT_TRUE(pinned(deep_key));
  EXPECT_FALSE(pinned(outside_key));
  // Each pin re-emits the root's badge, for the whole subtree.
  auto pushed = e->states()->since(cursor);
  ASSERT_EQ(pushed.entries.size(), 2u);
  for (const auto& entry : pushed.entries) {
    EXPECT_EQ(entry.node, kept);
    EXPECT_TRUE(entry.subtree);
  }

  // Kept across a restart of the settings database.
  {
    // Opens the database a second time while the engine is still running, so the pin has to be
    // written when it is made and not at shutdown. It also shows that the repeated pin added no
    // second row.
    auto local = LocalState::open(EngineProbe::config(*e).root / "local.db");
    ASSERT_TRUE(local);
    auto roots = local->pins();
    ASSERT_TRUE(roots);
    ASSERT_EQ(roots->size(), 1u);
    EXPECT_EQ((*roots)[0].first, kept);
  }

  // A file that arrives under the root is covered at the next refresh.
  meta::NodeId late;
  const auto late_key = file_with_chunk(kept, "late", "late bytes", &late);
  on_disk(late_key, "late bytes");
  // Being placed on disk does not pin a chunk, even when its file lies under a root; the refresh
  // has to find it.
  EXPECT_FALSE(pinned(late_key));
  e->refresh_pins();
  EXPECT_TRUE(pinned(late_key));
  EXPECT_TRUE(e->under_pin(late));

  // Unpinning keeps the downloads unless asked to drop them.
  ASSERT_TRUE(e->unpin(kept, false));
  EXPECT_FALSE(EngineProbe::pins(*e)->is_root(kept));
  EXPECT_FALSE(e->under_pin(deep));
  EXPECT_FALSE(pinned(deep_key));
  EXPECT_TRUE(EngineProbe::cache(*e)->is_on_disk(deep_key));
  ASSERT_TRUE(e->unpin(kept, false));  // not a root: nothing to do
  auto local = LocalState::open(EngineProbe::config(*e).root / "local.db");
  ASSERT_TRUE(local);
  // Unpinning must also remove the stored row, or the root would come back at the next start.
  EXPECT_TRUE(local->pins()->empty());

  // The earlier unpin left the chunk on disk, so pinning a folder nearer to the file can protect
  // it at once.
  ASSERT_TRUE(e->pin(inner));
  EXPECT_TRUE(pinned(deep_key));
  ASSERT_TRUE(e->unpin(inner, true));
  EXPECT_FALSE(pinned(deep_key));
}

TEST_F(LocalServicesTest, PinningSomethingThatIsNotThereFails) {
  const auto ghost = meta::NodeId::make();
  EXPECT_EQ(e->pin(ghost), std::unexpected(EngineError{EngineError::NotFound{ghost}}));
  // A pin that fails must not leave a root behind for a node that does not exist.
  EXPECT_FALSE(EngineProbe::pins(*e)->any());
}

TEST_F(LocalServicesTest, PinStatusesAddUpAndFreeingSpaceGivesBackOnlyWhatNoRootKeeps) {
  const auto a = folder(*e, "a");
  const auto b = folder(*e, "b");
  meta::NodeId in_b, loose;
  const auto a_key = file_with_chunk(a, "x", "a's bytes");
  const auto b_key = file_with_chunk(b, "y", "b's bytes, more", &in_b);
  const auto loose_key = file_with_chunk(meta::NodeId::ROOT, "loose", "loose bytes", &loose);
  // The chunk of `b` is left out on purpose, so one root is complete and the other is still
  // downloading.
  on_disk(a_key, "a's bytes");
  on_disk(loose_key, "loose bytes");
  ASSERT_TRUE(e->pin(a));
  ASSERT_TRUE(e->pin(b));

  // Every root, in the order of the roots' ids, each with what it holds and has on disk.
  const auto all = e->pins();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_LT(all[0].node, all[1].node);
  // Which root comes first depends on the ids made in this run, so the expected values are chosen
  // by node and not by position.
  for (const PinStatus& st : all) {
    SCOPED_TRACE(st.node == a ? "a" : "b");
    EXPECT_EQ(st.files, 1u);
    EXPECT_EQ(st.path, st.node == a ? std::optional<std::string>("/a") : std::optional<std::string>("/b"));
    // The sizes are the lengths of the texts: "a's bytes" is 9 and "b's bytes, more" is 15. With
    // nothing of `b` on disk, it has 0 of 15 and counts as hydrating.
    EXPECT_EQ(st.total_bytes, st.node == a ? 9u : 15u);
    EXPECT_EQ(st.on_disk_bytes, st.node == a ? 9u : 0u);
    EXPECT_EQ(st.hydrating, st.node == b);
    EXPECT_EQ(e->pin_status(st.node), st);
  }
  // The sums of both roots: 9 + 15 = 24 bytes in total, 9 + 0 = 9 on disk, and `b` as the one root
  // still hydrating.
  EXPECT_EQ(e->pin_totals(), (PinTotals{.roots = 2, .files = 2, .total_bytes = 24, .on_disk_bytes = 9, .hydrating = 1}));
  EXPECT_FALSE(e->pin_status(loose));

  // A root's space given back: no longer kept, its bytes off the disk, gone from the totals.
  EXPECT_EQ(e->free_up_space(a).value(), 9u);
  EXPECT_FALSE(EngineProbe::pins(*e)->is_root(a));
  EXPECT_FALSE(EngineProbe::cache(*e)->is_on_disk(a_key));
  EXPECT_EQ(e->pin_totals(), (PinTotals{.roots = 1, .files = 1, .total_bytes = 15, .on_disk_bytes = 0, .hydrating = 1}));

  // A file under a root keeps its bytes; one under none gives them back.
  on_disk(b_key, "b's bytes, more");
  // `b` is still a root and covers this file, so the call succeeds but frees 0 bytes, although all
  // 15 are now on disk.
  EXPECT_EQ(e->free_up_space(in_b).value(), 0u);
  EXPECT_TRUE(EngineProbe::cache(*e)->is_on_disk(b_key));
  EXPECT_EQ(e->free_up_space(loose).value(), 11u);
  EXPECT_FALSE(EngineProbe::cache(*e)->is_on_disk(loose_key));

  const auto ghost = meta::NodeId::make();
  EXPECT_EQ(e->free_up_space(ghost), std::unexpected(EngineError{EngineError::NotFound{ghost}}));
}

// The failing file lies directly in `box` and the pending one a level deeper in `sub`. So `sub`
// can show just the pending state, while `box` and the root have both states below them and must
// choose.
TEST_F(LocalServicesTest, AFoldersBadgeIsTheMostUrgentStateBelowIt) {
  const auto box = folder(*e, "box");
  const auto sub = folder(*e, "sub", box);
  const auto quiet = folder(*e, "quiet", box);
  meta::NodeId pending, failing;
  file_with_chunk(sub, "p", "p bytes", &pending);
  file_with_chunk(box, "q", "q bytes", &failing);
  file_with_chunk(quiet, "r", "r bytes");
  stage(*e, pending, "changed p");
  stage(*e, failing, "changed q");
  fail_once(failing);
  // Falls back to Synced after recording the failure, so that an error result is not dereferenced.
  auto state_of = [&](const meta::NodeId& id) {
    auto v = e->item_view(id);
    EXPECT_TRUE(v) << v.error().text();
    return v ? v->state : ItemState::Synced;
  };
  const ItemState p = state_of(pending), q = state_of(failing);
  ASSERT_EQ(p, ItemState::Pending);
  // The two states must differ, or the checks on `box` and the root could not tell which file the
  // badge came from.
  ASSERT_NE(q, p);
  EXPECT_EQ(state_of(sub), p) << "a folder shows its one changed file";
  EXPECT_EQ(state_of(box), q) << "a folder shows the most urgent state below it, however deep";
  EXPECT_EQ(state_of(meta::NodeId::ROOT), q);
  EXPECT_EQ(state_of(quiet), ItemState::Synced) << "a folder with nothing changed below it";
}

TEST_F(LocalServicesTest, AFileLeavingTheTreeKeepsItsUnsentBytesInTheTrash) {
  const auto trash = EngineProbe::config(*e).trash_dir;
  ASSERT_TRUE(std::filesystem::create_directories(trash));

  const auto failed = staged_file(*e, "report.txt", "never reached the store");
  fail_once(failed);
  // Starts capturing before the call, since the log line is written during discard_staging.
  vorn::testing::CapturedLog log;
  e->discard_staging(failed, "report.txt", 0640);
  EXPECT_NE(log.take().find("bytes the store never took kept in the Trash, not dropped id=" + failed.text()),
            std::string::npos);
  // Once the bytes are in the Trash the staging has to go, or they would be held twice.
  EXPECT_FALSE(EngineProbe::staging(*e).get(failed));
  EXPECT_EQ(contents(trash / "report.txt"), "never reached the store");
  struct stat st {};
  ASSERT_EQ(::stat((trash / "report.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtime, 1) << "the time of its last change";  // staged with a modification time of 1000 ms
  // It is an item of the Trash at once, under that name.
  auto kept = e->lookup(trash::uid_dir_id(), "report.txt");
  ASSERT_TRUE(kept && *kept) << (kept ? "not found" : kept.error().text());
  auto named = e->changes()->since(0);
  ASSERT_FALSE(named.entries.empty());
  // The sequence number is copied from the entry itself because the test does not fix it; the
  // node, parent, name and kind are what is compared.
  EXPECT_EQ(named.entries.back(), (Change{named.entries.back().seq, **kept, trash::uid_dir_id(), "report.txt",
                                          ChangeKind::Name}));

  // The same name again takes the next free one.
  const auto again = staged_file(*e, "again", "second");
  fail_once(again);
  // The file was staged as `again` but is discarded as `report.txt`: the name in the Trash comes
  // from the argument. That name is taken by the first file, so this one becomes `report 2.txt`.
  e->discard_staging(again, "report.txt", 0644);
  EXPECT_EQ(contents(trash / "report 2.txt"), "second");

  // A name that would reach outside the Trash is not used.
  const auto odd = staged_file(*e, "odd", "odd bytes");
  fail_once(odd);
  // Joined to the Trash path, this name would land beside the Trash folder. The bytes are still
  // kept, under `recovered-` and the first eight characters of the id.
  e->discard_staging(odd, "../escape", 0644);
  EXPECT_FALSE(std::filesystem::exists(trash.parent_path() / "escape"));
  EXPECT_EQ(contents(trash / ("recovered-" + odd.text().substr(0, 8))), "odd bytes");

  // Bytes the flusher simply had not sent yet are not worth keeping: the staging just goes.
  const auto fresh = staged_file(*e, "fresh", "not yet tried");
  e->discard_staging(fresh, "fresh", 0644);
  EXPECT_FALSE(EngineProbe::staging(*e).get(fresh));
  EXPECT_FALSE(std::filesystem::exists(trash / "fresh"));
}

TEST_F(LocalServicesTest, WithoutATrashFolderOneIsMadeToKeepTheUnsentBytes) {
  const auto trash = EngineProbe::config(*e).trash_dir;
  // Makes sure the folder is really absent, so its presence afterwards is the work of
  // discard_staging.
  ASSERT_FALSE(std::filesystem::exists(trash));
  const auto failed = staged_file(*e, "f", "bytes");
  fail_once(failed);
  e->discard_staging(failed, "f", 0644);
  EXPECT_FALSE(EngineProbe::staging(*e).get(failed));
  EXPECT_EQ(contents(trash / "f"), "bytes");
  struct stat st {};
  ASSERT_EQ(::stat(trash.c_str(), &st), 0);
  // The folder made here is open to its owner alone, whatever mode the discarded file had.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The new folder shows in `.Trashes` at once, before the file kept in it.
  const auto entries = e->changes()->since(0).entries;
  // Guards the index below: with fewer than two entries, the unsigned `size() - 2` would wrap
  // round to a huge number.
  ASSERT_GE(entries.size(), 2u);
  const Change& made = entries[entries.size() - 2];
  EXPECT_EQ(made, (Change{made.seq, trash::uid_dir_id(), trashes_id(), trash::uid_name(), ChangeKind::Name}));
}

TEST_F(LocalServicesTest, AStagingThatCannotBeKeptIsLoggedNotReturned) {
  vorn::testing::CapturedLog log;
  ASSERT_TRUE(std::filesystem::create_directories(EngineProbe::config(*e).trash_dir));
  const auto id = staged_file(*e, "large", "part of a large file");
  fail_once(id);
  {
    auto cell = EngineProbe::staging(*e).get(id);
    std::lock_guard lock(cell->mutex);
    // With `sparse` set, the staging holds just part of the file's content, so it cannot be kept
    // as a whole file.
    cell->staged.sparse.emplace();
  }
  e->discard_staging(id, "large", 0644);
  const std::string text = log.take();
  // discard_staging gives the caller no error to look at, so the log is where the failure shows,
  // and it must appear exactly once.
  EXPECT_EQ(testing::count_of(text, "could not remove staging for a file leaving the tree id=" + id.text()), 1u)
      << text;
}

TEST_F(LocalServicesTest, BadgeViewsFollowStagingPinsAndTheDisk) {
  meta::NodeId file;
  const auto key = file_with_chunk(meta::NodeId::ROOT, "f", "cloud bytes", &file);
  const auto box = folder(*e, "box");
  // One step of a running story: `change` is applied on top of everything the earlier cases did,
  // then the view of `node` is compared with `want`.
  struct Case {
    std::string name;
    std::function<void()> change;
    meta::NodeId node;
    ItemView want;
  };
  // The order matters, because the file's state builds up. The pin made in one case is still there
  // when the cache is cleared, which turns Pinned into Hydrating, and the later edit changes the
  // item state to Pending while Hydrating stays.
  const Case cases[] = {
      {"a folder has no badge", [] {}, box, ItemView::of(ItemState::Synced, PinState::None, {})},
      {"a file only in the store", [] {}, file, ItemView::of(ItemState::Synced, PinState::None, {.on_disk = false})},
      {"a file on this Mac", [&] { on_disk(key, "cloud bytes"); }, file,
       ItemView::of(ItemState::Synced, PinState::None, {.on_disk = true})},
      {"kept downloaded", [&] { ASSERT_TRUE(e->pin(file)); }, file,
       ItemView::of(ItemState::Synced, PinState::Pinned, {.on_disk = true})},
      {"kept but not yet downloaded", [&] { e->clear_cache_with(true); }, file,
       ItemView::of(ItemState::Synced, PinState::Hydrating, {.on_disk = false})},
      {"changed here", [&] { stage(*e, file, "changed"); }, file,
       ItemView::of(ItemState::Pending, PinState::Hydrating, {.on_disk = false})},
      {"the Trash folder", [&] { std::filesystem::create_directories(EngineProbe::config(*e).trash_dir); },
       trash::uid_dir_id(), ItemView::of(ItemState::Local, PinState::None, {})},
      {"the .Trashes folder the root lists", [] {}, trashes_id(), ItemView::of(ItemState::Local, PinState::None, {})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An ASSERT that fails inside a change leaves just that lambda, so the view is still compared
    // afterwards.
    tc.change();
    auto got = e->item_view(tc.node);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, tc.want);
  }
  EXPECT_EQ(ItemView::of(ItemState::Synced, PinState::None, {.on_disk = false}).status, Status::InVorn);
  // A folder's badges are the views of what it lists, so everything listed has one.
  auto listed = e->readdir(meta::NodeId::ROOT);
  ASSERT_TRUE(listed) << listed.error().text();
  for (const auto& [name, attr] : *listed) EXPECT_TRUE(e->item_view(attr.id)) << name;

  const auto ghost = meta::NodeId::make();
  EXPECT_EQ(e->item_view(ghost), std::unexpected(EngineError{EngineError::NotFound{ghost}}));

  // Two calls follow, but one entry is expected: the unknown id pushes nothing. The file is still
  // Pending from the edit made in the cases above.
  const auto cursor = e->states()->cursor();
  e->note_state(file);
  e->note_state(ghost);  // nothing to tell, and no failure
  auto pushed = e->states()->since(cursor);
  ASSERT_EQ(pushed.entries.size(), 1u);
  EXPECT_EQ(pushed.entries[0].node, file);
  EXPECT_EQ(pushed.entries[0].state, ItemState::Pending);
  EXPECT_FALSE(pushed.entries[0].subtree);
}

// The outbox watcher (the flusher's pass calls it; the test calls it itself, the engine's tasks
// standing still): it re-emits exactly the items whose outbox state changed since its last look.
TEST_F(LocalServicesTest, TheOutboxWatcherReEmitsOnlyTheItemsWhoseOutboxStateChanged) {
  // Shared with the engine through `start_sync`, so the test can change what is stuck while the
  // engine runs.
  auto sync = std::make_shared<testing::SyncDouble>();
  auto c = config();
  // The engine from SetUp is still open on the default folders, so this one gets a root and a
  // cache of its own.
  c.root = root() / "syncing";
  c.cache->dir = c.root / "cache";
  c.local_reserve = 0;
  c.sync = sync::SyncConfig{.server = "http://127.0.0.1:1"};
  auto h = host();
  h.start_sync = testing::SyncDouble::starter(sync);
  auto opened = try_open(c, h);
  ASSERT_TRUE(opened) << opened.error().text();
  auto& s = **opened;
  const auto a = folder(s, "a"), b = folder(s, "b");
  // Finds the sequence number of the pending record that created the folder, or 0 when there is
  // none. The sync side names stuck entries by these numbers, not by node.
  const auto seq_of = [&](const meta::NodeId& id) {
    return EngineProbe::with_meta(s, [&](const meta::MetaStore& m) {
      for (const auto& [seq, record] : m.pending()) {
        const auto* made = std::get_if<meta::WalRecord::CreateFolder>(&record.v);
        if (made != nullptr && made->id == id) return seq;
      }
      return std::uint64_t{0};
    });
  };
  // A 0 here would mark no real record as stuck, and the steps for `b` below would test nothing.
  ASSERT_NE(seq_of(b), 0u);
  // What the watcher re-emitted, by node and state.
  std::uint64_t cursor = s.states()->cursor();
  // Collects what was pushed since the last call and moves the cursor on, so each step sees just
  // its own entries. If a node was pushed more than once, its last state is the one kept.
  const auto emitted = [&] {
    std::map<meta::NodeId, ItemState> out;
    for (const auto& entry : s.states()->since(cursor).entries) out[entry.node] = entry.state;
    cursor = s.states()->cursor();
    return out;
  };

  struct Step {
    const char* what;
    sync::Stuck stuck;
    std::map<meta::NodeId, ItemState> want;
  };
  // Each `want` is the difference from the step before, so the steps cannot be reordered. The
  // first look has nothing to compare with and reports both folders. An entry that is both parked
  // and held shows as Problem, so parked wins. An empty `stuck` puts `b` back to Pending, while
  // `a`, unchanged throughout, is not reported again.
  const Step steps[] = {
      {"both queued", {}, {{a, ItemState::Pending}, {b, ItemState::Pending}}},
      {"nothing changed", {}, {}},
      {"b held for room", {.parked = {}, .held = {seq_of(b)}}, {{b, ItemState::Waiting}}},
      {"b parked as well", {.parked = {seq_of(b)}, .held = {seq_of(b)}}, {{b, ItemState::Problem}}},
      {"b queued again", {}, {{b, ItemState::Pending}}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    // The new state has to be in place before note_outbox looks at it; the call then pushes its
    // entries before it returns, so they can be read straight away.
    sync->set_stuck(st.stuck);
    s.note_outbox();
    EXPECT_EQ(emitted(), st.want);
  }
}

}  // namespace
}  // namespace vorn::engine
