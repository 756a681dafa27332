/*
 * Exercises a staging folder over real files in a temporary directory: what opening it rebuilds
 * from file names and extended attributes, when a staged file is due, how parks and retries
 * outlive a restart, and how files are removed, remapped, frozen or written back. Most tests share
 * a fixture that opens the folder with a hand-driven clock and stages a file by creating it,
 * writing under its cell's mutex and promoting it. To see what a restart keeps, a test drops the
 * Staging and opens the same folder again, so only what reached the files and their notes carries
 * over.
 */
#include "vorn/engine/staging/staging.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorn/platform/xattr.h"
#include "vorn/testing/log.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using meta::Base;
using meta::NodeId;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
// A file that does not exist reads as an empty string, so a missing file shows up as a failed
// comparison of content.
std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The stream is a temporary, so it is flushed and closed when the statement ends and the next line
// can already read the file.
void write_file(const std::string& p, const std::string& t) { std::ofstream(p, std::ios::binary) << t; }

// Puts the staging folder one level below the temporary root, so a test can delete the whole
// folder, or save files beside it, while the root stays. The clock is kept over a reopen: time
// goes on from where it was.
struct Fixture {
  vorn::testing::TempDir root;
  fs::path dir = fs::path(root.path()) / "staging";
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::unique_ptr<Staging> staging;

  Fixture() { reopen(); }
  std::vector<NodeId> reopen() {
    // The old Staging goes first, so two of them never have the folder open together and the new
    // one has nothing but the disk to start from.
    staging.reset();
    auto o = Staging::open(dir, clock);
    EXPECT_TRUE(o) << (o ? "" : o.error().text());
    staging = std::move(o->staging);
    return o->found;
  }
  // A promoted staged file holding `text`.
  SharedStaged stage(const NodeId& node, const std::string& text, std::optional<Origin> origin = std::nullopt) {
    auto cell = staging->create(node, std::move(origin));
    EXPECT_TRUE(cell);
    {
      std::lock_guard lock((*cell)->mutex);
      // The 1000 passed with the bytes is what remove_keeping hands back for the failed file
      // further down, so changing it here breaks that test.
      EXPECT_TRUE((*cell)->staged.write_at(0, bytes(text), 1000));
    }
    auto p = staging->promote(node, *cell);
    EXPECT_TRUE(p);
    // This is the cell that get() returns from now on, so a test that changes it changes the live
    // record.
    return *p;
  }
};

using Captured = vorn::testing::CapturedLog;

TEST(Staging, OpenRemovesLeftoversAndRebuildsRecords) {
  Fixture f;
  const NodeId a = NodeId::make(), b = NodeId::make(), c = NodeId::make();
  const std::string d = f.dir.string() + "/";
  // A dot in the name marks a leftover. The third name has the shape of a frozen copy,
  // id.serial.generation, and the last shows that no node id is needed before the dot.
  for (auto leftover : {a.text() + ".fill", a.text() + ".rehome", a.text() + ".3.7", std::string("x.y")})
    write_file(d + leftover, "old");
  // It has no dot and is no node id, so open neither deletes it nor counts it among the files it
  // found.
  write_file(d + "not-an-id", "kept");
  write_file(d + a.text(), "aaaa");
  notes::write_origin(d + a.text(), Origin{c, "report.txt"});
  notes::write_parked(d + a.text(), Parked{"no room", 5, false});
  const auto v = meta::VersionId::make();
  // The notes list the newest base first, so the rebuilt record must take the version and not the
  // empty base behind it.
  notes::write_bases(d + a.text(), std::vector{Base::version(v), Base::empty()});
  write_file(d + b.text(), "bb");
  ASSERT_TRUE(platform::set_xattr(d + b.text(), notes::sparse_attr, bytes("v2 nonsense")));

  const auto found = f.reopen();
  EXPECT_EQ(found.size(), 2u);
  for (auto gone : {a.text() + ".fill", a.text() + ".rehome", a.text() + ".3.7", std::string("x.y")})
    EXPECT_FALSE(fs::exists(d + gone)) << gone;
  EXPECT_TRUE(fs::exists(d + "not-an-id"));

  auto ra = f.staging->get(a);
  ASSERT_TRUE(ra);
  const Staged& sa = ra->staged;
  EXPECT_EQ(sa.size, 4u);
  EXPECT_EQ(sa.generation, 1u);
  // Nobody knows how long a file found at open has been waiting, so it does not sit through a
  // quiet time again.
  EXPECT_TRUE(sa.due_now && sa.found_at_start);
  EXPECT_EQ(sa.origin, (Origin{c, "report.txt"}));
  EXPECT_EQ(sa.parked, (Parked{"no room", 5, false}));
  EXPECT_EQ(sa.base, Base::version(v));
  EXPECT_FALSE(sa.sparse);  // no sparse note: a whole staged file

  // An unreadable sparse note must not let the file pass for a whole one. The record is parked for
  // good and stays sparse, with one chunk of the largest possible size over the file's 2 bytes.
  const Staged& sb = f.staging->get(b)->staged;
  ASSERT_TRUE(sb.parked);
  EXPECT_TRUE(sb.parked->permanent);
  EXPECT_EQ(sb.parked->reason, "its note of which parts are on this Mac cannot be read");
  ASSERT_TRUE(sb.sparse);
  EXPECT_EQ(sb.sparse->chunk, UINT64_MAX);
  EXPECT_EQ(sb.sparse->source_len, 2u);

  // A folder named like a node id cannot be opened as a staged file.
  fs::create_directory(d + NodeId::make().text());
  // The whole open fails here; the entry is not skipped, although the files next to it are fine.
  f.staging.reset();
  EXPECT_FALSE(Staging::open(f.dir, f.clock));
}

TEST(Staging, AnEntryThatCannotBeOpenedOrRemovedIsNamedInTheFailure) {
  // The two names take different paths through open: the node id is opened as a staged file, the
  // dotted name is removed as a leftover. Both failures must name their entry.
  for (const std::string& name : {NodeId::make().text(), std::string("left.over")}) {
    SCOPED_TRACE(name);
    Fixture f;
    f.staging.reset();
    fs::create_directories(f.dir / name / "inside");  // a folder: neither opened as a file nor unlinked
    auto o = Staging::open(f.dir, f.clock);
    ASSERT_FALSE(o);
    EXPECT_TRUE(std::holds_alternative<EngineError::Io>(o.error().v));
    EXPECT_NE(o.error().text().find("staging entry \"" + name + "\""), std::string::npos) << o.error().text();
  }
}

TEST(Staging, ASparseNoteLongerThanItsFileIsCut) {
  Fixture f;
  const NodeId n = NodeId::make();
  const std::string path = f.dir.string() + "/" + n.text();
  write_file(path, std::string(10, 'x'));
  Sparse sp = Sparse::over(n, meta::VersionId::make(), nullptr, 4);
  // The note claims 100 source bytes while the file has 10, as if the file had been cut after the
  // note was written.
  sp.source_len = 100;
  ASSERT_TRUE(platform::set_xattr(path, notes::sparse_attr, bytes(sp.note())));
  f.reopen();
  auto cell = f.staging->get(n);
  ASSERT_TRUE(cell && cell->staged.sparse);
  EXPECT_EQ(cell->staged.sparse->source_len, 10u);
  // The cut happens in memory only. The changed flag is what makes the next sync_data put the
  // corrected note on disk.
  EXPECT_TRUE(cell->staged.sparse->changed);
  ASSERT_TRUE(cell->staged.sync_data());  // the note is written again
  // The chunk size 4 and the source length 10 stand next to each other in the note's text; the old
  // length would read 100.
  EXPECT_NE(notes::read_text(path, notes::sparse_attr)->find(" 4 10 "), std::string::npos);
  EXPECT_EQ(f.staging->sparse_sources().size(), 1u);
}

TEST(Staging, CreatePromoteAndDue) {
  Fixture f;
  const NodeId n = NodeId::make();
  auto cell = f.stage(n, "hello", Origin{NodeId::ROOT, "hello.txt"});
  EXPECT_EQ(f.staging->get(n), cell);
  EXPECT_EQ(notes::read_origin(f.staging->path_of(n)), (Origin{NodeId::ROOT, "hello.txt"}));
  // A file staged without a known version starts with the unknown base, and that is noted on disk
  // as well.
  EXPECT_EQ(notes::read_bases(f.staging->path_of(n)), std::vector{Base::unknown()});
  EXPECT_EQ(f.staging->dirty(), std::vector{n});
  // One dirty file of 5 bytes, the length of "hello".
  EXPECT_EQ(f.staging->dirty_summary(), (std::pair<std::uint64_t, std::uint64_t>{1, 5}));

  // Files of 8 bytes or more count as large here. Small ones wait 750ms after their last write,
  // large ones that grew wait 10s, and 300s is the longest a file may stay dirty. "hello" has 5
  // bytes and so takes the short wait.
  FlushTiming t{8, 750ms, 10s, 300s};
  EXPECT_TRUE(f.staging->due(t).empty());
  // Exactly the quiet time is enough; the limit itself counts as due.
  f.clock->advance(750ms);
  EXPECT_EQ(f.staging->due(t), std::vector{n});

  // A large file that grew since its last freeze waits for the long quiet period.
  {
    std::lock_guard lock(cell->mutex);
    ASSERT_TRUE(cell->staged.write_at(0, bytes("0123456789"), 2));
  }
  // One second is past the 750ms but short of the 10s, so only the long quiet period can be what
  // holds the 10-byte file back.
  f.clock->advance(1s);
  EXPECT_TRUE(f.staging->due(t).empty());
  {
    std::lock_guard lock(cell->mutex);
    cell->staged.frozen_size = cell->staged.size;  // a retried finalize of unchanged length
  }
  EXPECT_EQ(f.staging->due(t), std::vector{n});
  EXPECT_EQ(f.staging->due(FlushTiming{0, 750ms, 10s, 300s}), std::vector{n});

  // Written to continuously: due once the longest wait has passed since it became dirty.
  {
    std::lock_guard lock(cell->mutex);
    // With nothing frozen the 10 bytes count as growth again, which puts the file back under the
    // long quiet period.
    cell->staged.frozen_size = 0;
  }
  // Each gap of 8s is shorter than the 10s quiet period, and the loop ends on a write, so the file
  // is never quiet. The 40 rounds add up to 320s, more than the 300s limit, and that alone makes
  // it due.
  for (int i = 0; i < 40; ++i) {
    f.clock->advance(8s);
    std::lock_guard lock(cell->mutex);
    ASSERT_TRUE(cell->staged.write_at(0, bytes("0123456789"), 3));
  }
  EXPECT_EQ(f.staging->due(t), std::vector{n});

  // Parked files are never due; backing-off files only after their time.
  {
    std::lock_guard lock(cell->mutex);
    // Set together to show which wins: the time of the next retry holds the file back even though
    // it is marked due now.
    cell->staged.retry_at = f.clock->now() + 30s;
    cell->staged.due_now = true;
  }
  EXPECT_TRUE(f.staging->due(t).empty());
  f.clock->advance(30s);
  EXPECT_EQ(f.staging->due(t), std::vector{n});
  {
    std::lock_guard lock(cell->mutex);
    cell->staged.parked = Parked{"x", 1, false};
  }
  EXPECT_TRUE(f.staging->due(t).empty());
}

TEST(Staging, AFileMarkedDueNowIsDueBeforeItsQuietTime) {
  Fixture f;
  const NodeId n = NodeId::make();
  auto cell = f.stage(n, "hello");
  const FlushTiming t{8, 750ms, 10s, 300s};
  ASSERT_TRUE(f.staging->due(t).empty());
  {
    std::lock_guard lock(cell->mutex);
    cell->staged.due_now = true;  // as a flush asked for by an application
  }
  // The clock has not moved since the file was staged, so the mark alone makes it due.
  EXPECT_EQ(f.staging->due(t), std::vector{n});
  // A file found at open is due at once too.
  f.reopen();
  EXPECT_EQ(f.staging->due(t), std::vector{n});
}

TEST(Staging, ADeletedFolderIsMadeAgainAndLoggedOnce) {
  // Declared before the fixture, so it is capturing before the Staging opens and until after it is
  // gone.
  Captured log;
  Fixture f;
  fs::remove_all(f.dir);
  f.stage(NodeId::make(), "a");
  EXPECT_TRUE(f.staging->recreated());
  // The folder made again must be open to its owner only, mode 0700.
  EXPECT_EQ(fs::status(f.dir).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove_all(f.dir);
  f.stage(NodeId::make(), "b");
  const std::string text = log.text();
  // The first and last match being the same place means there is no second event. It would also
  // hold with no event at all, which is why the next check is needed.
  EXPECT_EQ(text.find("event=staging_recreated"), text.rfind("event=staging_recreated"));
  EXPECT_NE(text.find("event=staging_recreated"), std::string::npos);
}

TEST(Staging, RememberedBasesKeepTheNewestEight) {
  Fixture f;
  const NodeId n = NodeId::make();
  f.stage(n, "x");
  std::vector<Base> versions;
  // Nine versions are one more than the list holds: versions[8] ends up in front, and versions[0]
  // is pushed out.
  for (int i = 0; i < 9; ++i) {
    versions.push_back(Base::version(meta::VersionId::make()));
    f.staging->remember_base(n, versions.back());
  }
  auto noted = notes::read_bases(f.staging->path_of(n));
  ASSERT_EQ(noted.size(), 8u);
  EXPECT_EQ(noted.front(), versions.back());
  EXPECT_EQ(std::find(noted.begin(), noted.end(), versions[0]), noted.end());  // the oldest dropped
  f.staging->remember_base(n, versions[5]);  // already there: moved to the front, not repeated
  noted = notes::read_bases(f.staging->path_of(n));
  EXPECT_EQ(noted.front(), versions[5]);
  EXPECT_EQ(std::count(noted.begin(), noted.end(), versions[5]), 1);
}

TEST(Staging, ParkingAndRetries) {
  Fixture f;
  const NodeId old = NodeId::make(), young = NodeId::make(), perm = NodeId::make(), backing = NodeId::make();
  // Parks a file the way a restart must find it: in the record and, through persist_parked, in the
  // note on disk. `at` decides which park is the oldest.
  auto park = [&](const NodeId& n, std::uint64_t at, bool permanent) {
    auto cell = f.stage(n, "x");
    std::lock_guard lock(cell->mutex);
    cell->staged.parked = Parked{"why", at, permanent};
    // Eight failures equal the limit given to probe_transient below, so the count it leaves behind
    // can be checked.
    cell->staged.failures = 8;
    f.staging->persist_parked(n, cell->staged.parked);
  };
  park(old, 100, false);
  park(young, 200, false);
  park(perm, 50, true);
  {
    // One failure with a limit of 8 does not park the file; it only gives it a time for its next
    // retry. That makes it the fourth file here but not a fourth park.
    auto cell = f.stage(backing, "x");
    std::lock_guard lock(cell->mutex);
    (void)cell->staged.note_failure("slow", false, 8);
  }
  EXPECT_EQ(f.staging->parked().size(), 3u);
  // unpark counts and clears parks only, so the retry time of a file that is backing off must
  // still be there afterwards.
  EXPECT_EQ(f.staging->unpark(backing), 0u);  // only backing off
  EXPECT_TRUE(f.staging->get(backing)->staged.retry_at);
  EXPECT_EQ(f.staging->unpark(NodeId::make()), 0u);

  // The permanent park has the earlier time, 50, and is passed over; of the transient ones, 100
  // comes before 200.
  EXPECT_EQ(f.staging->probe_transient(8), old);  // the oldest transient park
  {
    const Staged& s = f.staging->get(old)->staged;
    EXPECT_FALSE(s.parked);
    // One below the limit of 8, so the probed file has a single attempt before the next failure
    // parks it again.
    EXPECT_EQ(s.failures, 7u);
    EXPECT_TRUE(s.due_now);
  }
  // A probe is only a try. If the process dies before it succeeds, the note brings the park back
  // at the next open.
  EXPECT_TRUE(notes::read_parked(f.staging->path_of(old)));  // the note stays
  EXPECT_EQ(f.staging->probe_transient(8), young);
  EXPECT_EQ(f.staging->probe_transient(8), std::nullopt);  // never the permanent one

  // Only the file that was backing off counts. The two probed files have no retry time, and the
  // permanent park is left as it is.
  EXPECT_EQ(f.staging->retry_now(), 1u);
  EXPECT_EQ(f.staging->get(backing)->staged.failures, 0u);
  EXPECT_FALSE(f.staging->get(backing)->staged.retry_at);

  // A restart before any success finds the probed files parked again; after `unpark` it does not.
  f.reopen();
  EXPECT_EQ(f.staging->parked().size(), 3u);
  // This clears the records but not the notes, which is why the reopen that follows still has
  // three parks for unpark to find.
  EXPECT_EQ(f.staging->grant_one_attempt(8), 3u);  // permanent parks too
  EXPECT_TRUE(f.staging->parked().empty());
  f.reopen();
  // Without a node it takes every park, permanent ones too, and unlike a probe it also removes the
  // notes, so the next open finds none.
  EXPECT_EQ(f.staging->unpark(std::nullopt), 3u);
  EXPECT_FALSE(notes::read_parked(f.staging->path_of(perm)));
  f.reopen();
  EXPECT_TRUE(f.staging->parked().empty());
  f.staging->persist_parked(NodeId::make(), std::nullopt);  // no file, no note: silent
}

TEST(Staging, RemovalsAndRemap) {
  Fixture f;
  const NodeId n = NodeId::make();
  EXPECT_EQ(f.staging->remove_if_clean(n).value(), Removal::Absent);
  auto cell = f.stage(n, "x");
  // The byte was never marked clean, so removing it would lose the only copy.
  EXPECT_EQ(f.staging->remove_if_clean(n).value(), Removal::Retained);
  std::uint64_t g;
  {
    std::lock_guard lock(cell->mutex);
    // Taken before the second write, so it stands for a finalize that began earlier and knows
    // nothing of the byte that follows.
    g = cell->staged.generation;
    ASSERT_TRUE(cell->staged.write_at(1, bytes("y"), 2));
  }
  EXPECT_EQ(f.staging->remove_if_settled(n, cell, g).value(), Removal::Retained);  // a later write is not durable
  {
    std::lock_guard lock(cell->mutex);
    g = cell->staged.generation;
  }
  EXPECT_EQ(f.staging->remove_if_settled(n, cell, g).value(), Removal::Removed);
  // Whoever still holds the cell can tell from this flag that its staging is gone.
  EXPECT_TRUE(cell->staged.retired);
  EXPECT_FALSE(fs::exists(f.staging->path_of(n)));

  // Staged again: an old record does not remove the new staging.
  auto again = f.stage(n, "z");
  // The node id is the same but the cell is not. Removal goes by the cell as well as the node, so
  // a late finalize cannot delete bytes staged after it.
  EXPECT_EQ(f.staging->remove_if_settled(n, cell, g).value(), Removal::Retained);

  // Remap carries the record and its gates; onto a staged node it does nothing.
  const NodeId to = NodeId::make(), other = NodeId::make();
  // Fetched before the remap so that the same gate can be looked for under the new id; those
  // already waiting on it must still exclude later users.
  auto gate = f.staging->gate(n);
  EXPECT_TRUE(f.staging->remap(n, to, Origin{NodeId::ROOT, "copy.txt"}).value());
  EXPECT_EQ(f.staging->get(to), again);
  EXPECT_FALSE(f.staging->get(n));
  EXPECT_EQ(f.staging->gate(to), gate);
  EXPECT_EQ(notes::read_origin(f.staging->path_of(to)), (Origin{NodeId::ROOT, "copy.txt"}));
  f.stage(other, "o");
  // Both refusals are a plain false, not an error: here the target is already staged, in the next
  // line the source does not exist.
  EXPECT_FALSE(f.staging->remap(other, to, Origin{}).value());
  EXPECT_FALSE(f.staging->remap(NodeId::make(), NodeId::make(), Origin{}).value());

  // A file at the path that is not the record's own is left alone; the record still goes.
  ASSERT_EQ(::unlink(f.staging->path_of(other).c_str()), 0);
  // Because of the unlink this makes a new file under the old name; it does not rewrite the one
  // the record owns.
  write_file(f.staging->path_of(other), "someone else's");
  ASSERT_TRUE(f.staging->remove(other));
  EXPECT_EQ(read_file(f.staging->path_of(other)), "someone else's");
  EXPECT_FALSE(f.staging->get(other));
}

TEST(Staging, RemoveKeepingSavesOnlyWhatTheStoreNeverTook) {
  Fixture f;
  const std::string trash = f.root / "trash-item";
  const NodeId clean = NodeId::make(), failed = NodeId::make(), cancelled = NodeId::make(), sparse = NodeId::make();
  {
    auto c = f.stage(clean, "c");
    std::lock_guard lock(c->mutex);
    // Clean up to its current generation means nothing is unsent, so the removal needs no copy in
    // the trash.
    c->staged.mark_clean(c->staged.generation);
  }
  EXPECT_EQ(f.staging->remove_keeping(clean, trash).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(trash));

  {
    auto c = f.stage(failed, "unsent bytes", Origin{NodeId::ROOT, "a"});
    std::lock_guard lock(c->mutex);
    c->staged.failures = 1;
  }
  // The failed file is moved, not just deleted, and the result is the 1000 that stage() passed
  // with its write.
  EXPECT_EQ(f.staging->remove_keeping(failed, trash).value(), 1000u);
  EXPECT_EQ(read_file(trash), "unsent bytes");
  EXPECT_FALSE(notes::read_origin(trash));  // the staging notes are stripped
  EXPECT_FALSE(fs::exists(f.staging->path_of(failed)));

  {
    auto c = f.stage(cancelled, "x");
    std::lock_guard lock(c->mutex);
    c->staged.failures = 1;
    // Cancelled outranks the failure count: the change is dropped and nothing is kept.
    c->staged.cancelled = true;
  }
  EXPECT_EQ(f.staging->remove_keeping(cancelled, f.root / "t2").value(), std::nullopt);
  EXPECT_FALSE(fs::exists(f.root / "t2"));

  {
    auto c = f.stage(sparse, "x");
    std::lock_guard lock(c->mutex);
    c->staged.failures = 1;
    // The staged file holds only part of the content, so a kept copy would have gaps. The removal
    // is refused and the record stays, so nothing is lost.
    c->staged.sparse = Sparse::over(sparse, meta::VersionId::make(), nullptr, 4);
  }
  auto r = f.staging->remove_keeping(sparse, f.root / "t3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "this Mac's disk: a large file's unsent change cannot be kept in the Trash without the rest of its bytes");
  EXPECT_TRUE(f.staging->get(sparse));
}

TEST(Staging, FreezeWritesBackAStagedFileWhoseFolderWasDeleted) {
  Captured log;
  Fixture f;
  const NodeId n = NodeId::make();
  auto cell = f.stage(n, "bytes nobody sent", Origin{NodeId::ROOT, "doc.txt"});
  // An unlinked file keeps its bytes for as long as it is open, and freeze relies on that to write
  // them back.
  fs::remove_all(f.dir);
  std::lock_guard lock(cell->mutex);
  // Set in the record only and never persisted, so the note found below can only have been written
  // from the record.
  cell->staged.parked = Parked{"p", 3, true};
  auto frozen = f.staging->freeze(n, cell->staged);
  ASSERT_TRUE(frozen) << frozen.error().text();
  EXPECT_EQ(frozen->second, cell->staged.generation);
  // The copy is the staged path with serial and generation added. The dots make it a leftover that
  // the next open removes.
  EXPECT_EQ(frozen->first, f.staging->path_of(n) + "." + std::to_string(cell->staged.serial) + "." +
                               std::to_string(cell->staged.generation));
  EXPECT_EQ(read_file(frozen->first), "bytes nobody sent");
  EXPECT_EQ(read_file(f.staging->path_of(n)), "bytes nobody sent");
  EXPECT_EQ(notes::read_origin(f.staging->path_of(n)), (Origin{NodeId::ROOT, "doc.txt"}));
  EXPECT_TRUE(notes::read_parked(f.staging->path_of(n)));
  // The record must now belong to the file that was written back; otherwise a later remove would
  // take it for someone else's and leave it.
  EXPECT_TRUE(cell->staged.owns(f.staging->path_of(n)).value());
  EXPECT_NE(log.text().find("its unsent bytes were written back"), std::string::npos);
}

TEST(StagingFiles, MoveFileFlushesBeforeItRemovesAndNeverReplaces) {
  vorn::testing::TempDir dir;
  const std::string a = dir / "a", b = dir / "b";
  write_file(a, "payload");
  write_file(b, "existing");
  // The refusal also leaves the source alone, since the next move still finds it.
  EXPECT_EQ(files::move_file(*platform::posix_fs(), a, b).error().value(), EEXIST);
  EXPECT_EQ(read_file(b), "existing");
  ASSERT_TRUE(files::move_file(*platform::posix_fs(), a, dir / "c"));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(read_file(dir / "c"), "payload");

  // Across file systems the bytes are copied (when a tmpfs can be mounted here).
  const std::string mnt = dir / "mnt";
  fs::create_directory(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  // A rename cannot cross file systems, so this move has to copy the bytes and then delete the
  // source.
  ASSERT_TRUE(files::move_file(*platform::posix_fs(), dir / "c", mnt + "/c"));
  EXPECT_EQ(read_file(mnt + "/c"), "payload");
  EXPECT_FALSE(fs::exists(dir / "c"));
  ::umount2(mnt.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace vorn::engine

namespace vorn::engine {
namespace {

TEST(Staging, ASparseFileWrittenBackKeepsItsHolesAndNote) {
  Fixture f;
  const NodeId n = NodeId::make();
  model::Manifest m;
  m.len = 3 * 4096;
  Sparse sp = Sparse::over(n, meta::VersionId::make(), std::make_shared<const model::Manifest>(m), 4096);
  auto made = f.staging->create_sparse(n, std::nullopt, sp);
  ASSERT_TRUE(made) << made.error().text();
  auto cell = f.staging->promote(n, *made).value();
  std::lock_guard lock(cell->mutex);
  // Only the middle one of three 4096-byte chunks is present: bytes 4096 to 8191 hold data, the
  // chunks around it are holes.
  ASSERT_TRUE(cell->staged.copy_in(1, std::vector<std::uint8_t>(4096, 'm')));
  fs::remove_all(f.dir);
  ASSERT_TRUE(f.staging->freeze(n, cell->staged));
  const std::string path = f.staging->path_of(n);
  EXPECT_EQ(fs::file_size(path), 3u * 4096);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The data takes 4096 bytes and the bound leaves room for one more block. A file written in full
  // would need 12288 and fail.
  EXPECT_LE(st.st_blocks * 512, 2 * 4096) << "the source chunks stay holes";
  EXPECT_EQ(notes::read_text(path, notes::sparse_attr), cell->staged.sparse->note());
  EXPECT_EQ(read_file(path).substr(4096, 4096), std::string(4096, 'm'));
}

TEST(Staging, AFrozenCopyKeepsTheStagingsHoles) {
  Fixture f;
  const NodeId n = NodeId::make();
  constexpr std::uint64_t chunk = 1 << 20;
  model::Manifest m;
  m.len = 32 * chunk;
  Sparse sp = Sparse::over(n, meta::VersionId::make(), std::make_shared<const model::Manifest>(m), chunk);
  auto made = f.staging->create_sparse(n, std::nullopt, sp);
  ASSERT_TRUE(made) << made.error().text();
  auto cell = f.staging->promote(n, *made).value();
  std::lock_guard lock(cell->mutex);
  // One chunk of 1 MiB out of 32 holds data, so a copy that keeps the holes stays under the 2 MiB
  // bound below while its length is still 32 MiB.
  ASSERT_TRUE(cell->staged.copy_in(3, std::vector<std::uint8_t>(chunk, 'm')));
  auto frozen = f.staging->freeze(n, cell->staged);
  ASSERT_TRUE(frozen) << frozen.error().text();
  EXPECT_EQ(fs::file_size(frozen->first), m.len);
  struct stat st {};
  ASSERT_EQ(::stat(frozen->first.c_str(), &st), 0);
  EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, 2 * chunk) << "the holes were written out";
  EXPECT_EQ(read_file(frozen->first).substr(3 * chunk, chunk), std::string(chunk, 'm'));
}

TEST(Staging, AFrozenCopyThatWouldNotLeaveTheReserveFreeIsRefusedWhole) {
  Fixture f;
  if (::mount("tmpfs", f.dir.c_str(), "tmpfs", 0, "size=16m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Declared after the fixture, so it runs first and the mount is gone before the temporary
  // directory is deleted. MNT_DETACH is needed because the Staging still has the folder open then.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{f.dir.string()};
  // The first Staging was opened on the folder that the mount now covers; a new one is needed to
  // work inside the tmpfs.
  f.reopen();
  constexpr std::uint64_t mib = 1 << 20;
  // Each staged file already takes its own size from the 16 MiB. With 10 MiB, 6 are left for a
  // copy of 10. With 2 MiB, a copy leaves 12 free: too little for a reserve of 14, plenty for 1.
  const struct {
    std::uint64_t bytes, reserve;
    bool frozen;
  } cases[] = {
      {10 * mib, 0, false},        // the copy alone does not fit
      {2 * mib, 14 * mib, false},  // it fits, but not beside the reserve
      {2 * mib, 1 * mib, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const NodeId n = NodeId::make();
    auto cell = f.stage(n, std::string(c.bytes, 'd'));
    f.staging->set_reserve(c.reserve);
    // Starts as an error, so the result can outlive the locked block and cannot pass for a freeze
    // that worked.
    EngineResult<std::pair<std::string, std::uint64_t>> frozen = std::unexpected(EngineError::io_other("not run"));
    {
      std::lock_guard lock(cell->mutex);
      frozen = f.staging->freeze(n, cell->staged);
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(f.dir)) left.push_back(entry.path().filename().string());
    if (c.frozen) {
      ASSERT_TRUE(frozen) << frozen.error().text();
      EXPECT_EQ(read_file(frozen->first), std::string(c.bytes, 'd'));
      EXPECT_EQ(left.size(), 2u);
      fs::remove(frozen->first);
    } else {
      ASSERT_FALSE(frozen);
      EXPECT_EQ(frozen.error(), EngineError::io_errno(ENOSPC));
      // The refusal must not leave a half-made copy, which would use up the space that was short.
      EXPECT_EQ(left, std::vector<std::string>{n.text()}) << "nothing but the staged file";
    }
    ASSERT_TRUE(f.staging->remove(n));
  }
}

TEST(Staging, ASparseNoteTooBigForTheFileSystemFailsTheSync) {
  Fixture f;
  auto cell = f.stage(NodeId::make(), "x");
  std::lock_guard lock(cell->mutex);
  Sparse sp = Sparse::over(NodeId::make(), meta::VersionId::make(), nullptr, 1);
  sp.source_len = 20000;
  // Every second chunk is marked, so no two neighbours can merge into one run and the note grows
  // with each of them.
  for (std::uint64_t i = 0; i < 20000; i += 2) sp.mark_present(i);  // 10,000 runs: a long note
  sp.changed = true;
  cell->staged.sparse = sp;
  auto r = cell->staged.sync_data();
  // How long an attribute may be depends on the file system, so the failure can only be tested
  // where the note does not fit.
  if (r) GTEST_SKIP() << "this file system holds a note of " << sp.note().size() << " bytes";
  EXPECT_TRUE(std::holds_alternative<EngineError::Io>(r.error().v)) << r.error().text();
  EXPECT_TRUE(cell->staged.sparse->changed);  // written again at the next sync
}

}  // namespace
}  // namespace vorn::engine
