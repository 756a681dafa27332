// Opening: creation, moving an unfinished file aside, format and identity checks, snapshot load
// and replay, the pending list, and every way a damaged file must fail without losing it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "vorn/kv/file.h"
#include "vorn/meta/testing/store_fixture.h"
#include "vorn/testing/log.h"

namespace vorn::meta {
namespace {

using testing::StoreTest;
using R = WalRecord;

class StoreOpen : public StoreTest {};

TEST_F(StoreOpen, ANewStoreHasItsMarksAndOnlyTheRoot) {
  // The fixture's clock supplies the creation time, so it must be set before the first open.
  clock_ = 4242;
  {
    MetaStore s = open();
    // Without a device there is neither an id nor a view, and the mirror alone holds the tree. The
    // single node is the root.
    EXPECT_FALSE(s.device());
    EXPECT_FALSE(s.view());
    EXPECT_EQ(s.mirror().node_count(), 1u);
    EXPECT_EQ((*s.mirror().get(NodeId::ROOT))->created_ms, 4242u);
    EXPECT_EQ(s.last_seq(), 0u);
    EXPECT_EQ(s.remote_cursor(), 0u);
    EXPECT_EQ(s.echoed_through(), 0u);
    EXPECT_EQ(s.snapshot_seq(), 0u);
  }
  EXPECT_EQ(meta("store_format"), 1u);
  EXPECT_EQ(meta("created_ms"), 4242u);
  EXPECT_EQ(meta("ledger_version"), 2u);
  EXPECT_EQ(meta("names_since_ms"), 4242u);
  // A cursor that was never moved has no row of its own, while the open store reports it as 0.
  EXPECT_EQ(meta("remote_cursor"), std::nullopt);
  // A later open keeps the creation time.
  clock_ = 9000;
  MetaStore again = open();
  // The root's time comes from the stored created_ms and not from the clock, which by now reads
  // 9000.
  EXPECT_EQ((*again.mirror().get(NodeId::ROOT))->created_ms, 4242u);
}

TEST_F(StoreOpen, AnEmptyFileIsOpenedInPlace) {
  { std::ofstream(path_).flush(); }
  // A file of length zero holds nothing worth keeping, so it becomes the new store without being
  // moved aside.
  MetaStore s = open();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "meta.db.unfinished"));
  EXPECT_EQ(meta("store_format"), 1u);
}

TEST_F(StoreOpen, AZeroedFileIsMovedAsideAndMadeAgain) {
  {
    // An older file under the same name must not stop the move. It is 5 bytes long, so the size of
    // 4096 below shows that it was replaced.
    std::ofstream old(dir_ / "meta.db.unfinished", std::ios::binary);
    old << "older";
  }
  {
    std::ofstream f(path_, std::ios::binary);
    f << std::string(4096, '\0');
  }
  MetaStore s = open();
  EXPECT_EQ(std::filesystem::file_size(dir_ / "meta.db.unfinished"), 4096u);
  EXPECT_EQ(meta("store_format"), 1u);
}

// A store created without sync gets its id at the first open that asks for one, and later opens
// must read that id and not make another.
TEST_F(StoreOpen, MintingWritesADeviceOnceAndLaterOpensKeepIt) {
  { MetaStore plain = open(false); }
  std::optional<DeviceId> first;
  {
    MetaStore s = open(true);
    ASSERT_TRUE(s.device());
    first = s.device();
    EXPECT_TRUE(s.view());
  }
  MetaStore again = open(true);
  EXPECT_EQ(again.device(), first);
}

// With no server to give an order, local rows are final: they are applied to the mirror on replay
// and never become pending. The three nodes are the root, docs and a.txt.
TEST_F(StoreOpen, AStoreWithoutADeviceReplaysLocalRowsIntoTheMirror) {
  NodeId dir;
  {
    MetaStore s = open();
    dir = *s.mkdir(NodeId::ROOT, "docs");
    ASSERT_TRUE(s.create_file(dir, "a.txt"));
    EXPECT_TRUE(s.pending().empty());
  }
  MetaStore s = open();
  EXPECT_FALSE(s.view());
  EXPECT_TRUE(s.pending().empty());
  EXPECT_EQ(s.mirror().node_count(), 3u);
  EXPECT_TRUE(*s.mirror().lookup(dir, "a.txt"));
  EXPECT_EQ(s.last_seq(), 2u);
}

// Both version marks are compared with the highest known layout, 2, before anything is written to
// the file.
TEST_F(StoreOpen, FormatsAboveTwoAreRefusedAndNothingIsWritten) {
  struct Case {
    std::uint64_t format, ledger, found;
  };
  // The last number is the one the error reports. With format 4 and ledger 7 it is 4, so the
  // format is judged first; the ledger's number appears only when the format is acceptable.
  for (const Case c : {Case{3, 0, 3}, Case{1, 3, 3}, Case{4, 7, 4}}) {
    TearDown();
    SetUp();
    { MetaStore s = open(); }
    put_meta("store_format", c.format);
    put_meta("ledger_version", c.ledger);
    auto s = try_open(true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), (StoreError{StoreError::TooNew{c.found, 2}}));
    EXPECT_EQ(meta("store_format"), c.format);
    // The open asked for a device, so a missing "device" row shows that the refusal came before an
    // id was made.
    auto db = raw();
    auto t = db.read();
    EXPECT_EQ(*testing::raw_text.get(*t, "device"), std::nullopt);
  }
}

TEST_F(StoreOpen, ADeviceIdThatDoesNotParseIsRefused) {
  { MetaStore s = open(); }
  // The newline is there to show that the stored text is escaped in the message, which therefore
  // stays on one line.
  put_text("device", "not-a-uuid\n");
  auto s = try_open(true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "this store's device id \"not-a-uuid\\n\" does not parse");
}

// ---- Damaged files ---------------------------------------------------------------------------

TEST_F(StoreOpen, GarbageBytesFailAndTheFileStays) {
  std::string garbage(8192, 'x');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) & 0xff);
  // The pattern gives 0 at index 0. A first byte that is not zero makes sure that the file is not
  // taken for an unfinished one.
  garbage[0] = 'Q';  // not all zero, not a database header
  {
    std::ofstream f(path_, std::ios::binary);
    f << garbage;
  }
  auto s = try_open(true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().variant_name(), "Db");
  std::ifstream f(path_, std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The bytes are compared in full, so a failed open may not even touch the file it could not
  // read.
  EXPECT_EQ(back, garbage);
}

TEST_F(StoreOpen, ATruncatedFileFailsWithoutAborting) {
  {
    MetaStore s = open(true);
    // Enough folders to make the database several pages long, so that cutting it in half removes
    // pages that are in use.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(s.mkdir(NodeId::ROOT, "folder " + std::to_string(i)));
    ASSERT_TRUE(s.compact());
  }
  const auto size = file_bytes();
  ASSERT_GT(size, 8192u);
  // The extra 100 bytes make the cut fall inside a page and not on its edge.
  std::filesystem::resize_file(path_, size / 2 + 100);
  auto s = try_open(true);
  if (s) {
    // SQLite may not reach the missing pages on open; the check must then see the damage.
    auto ok = s->check_integrity();
    // Either an error from the check or a plain false counts as seeing the damage; only a clean
    // true fails the test.
    EXPECT_FALSE(ok && *ok);
  } else {
    EXPECT_TRUE(s.error().variant_name() == "Db" || s.error().variant_name() == "BadSnapshot") << s.error().text();
  }
  EXPECT_TRUE(std::filesystem::exists(path_));
}

TEST_F(StoreOpen, AWrongSnapshotIsBadSnapshot) {
  { MetaStore s = open(); }
  const std::vector<std::uint8_t> junk = {0xa1, 0x65, 'n', 'o', 'd', 'e', 's', 0x05};
  put_snapshot_bytes(junk);
  auto s = try_open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().variant_name(), "BadSnapshot");
  EXPECT_TRUE(s.error().text().starts_with("snapshot could not be decoded: ")) << s.error().text();
}

// The snapshot decodes well and is refused later, when the tree is built from it, hence the
// variant Tree and not BadSnapshot.
TEST_F(StoreOpen, ASnapshotWithACycleIsATreeError) {
  { MetaStore s = open(); }
  const NodeId a = NodeId::make();
  const NodeId b = NodeId::make();
  Snapshot snap;
  snap.nodes.push_back(Node{NodeId::ROOT, std::nullopt, "", NodeKind::folder(), 1, 1, {}, std::nullopt, {}});
  // The two folders name each other as parent, so neither can be reached from the root.
  snap.nodes.push_back(Node{a, b, "a", NodeKind::folder(), 1, 1, {}, std::nullopt, {}});
  snap.nodes.push_back(Node{b, a, "b", NodeKind::folder(), 1, 1, {}, std::nullopt, {}});
  // The ids are made at run time and fall in either order, so sorting gives the snapshot the same
  // id order on each run.
  std::sort(snap.nodes.begin(), snap.nodes.end(), [](const Node& x, const Node& y) { return x.id < y.id; });
  put_snapshot_bytes(store::encode_cbor(snap));
  auto s = try_open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().variant_name(), "Tree");
  ASSERT_NE(s.error().tree_error(), nullptr);
  EXPECT_TRUE(std::holds_alternative<TreeError::WouldCreateCycle>(s.error().tree_error()->v)) << s.error().text();
}

TEST_F(StoreOpen, AnUndecodableRowNamesItsKey) {
  {
    MetaStore s = open();
    ASSERT_TRUE(s.mkdir(NodeId::ROOT, "a"));
  }
  const std::vector<std::uint8_t> junk = {0xa2, 0x61, 'v', 0x02};
  // Row 1 is good and row 7 is not. The key in the message is the row's own, not its position
  // among the rows.
  put_row(7, junk);
  auto s = try_open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().variant_name(), "Undecodable");
  EXPECT_TRUE(s.error().text().starts_with("entry 7 in the log could not be decoded: ")) << s.error().text();
}

TEST_F(StoreOpen, ARowThatNoLongerAppliesIsCorrupt) {
  { MetaStore s = open(); }
  // The row decodes, but it unlinks a node that was never created. That makes it Corrupt, where a
  // row that cannot be read is Undecodable.
  put_entry(3, wal::Entry{wal::Entry::Local{R{R::Unlink{NodeId::make(), 5}}}});
  auto s = try_open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().variant_name(), "Corrupt");
  EXPECT_TRUE(s.error().text().starts_with("entry 3 in the log could not be applied: no node ")) << s.error().text();
}

// ---- Replay and the pending list -------------------------------------------------------------

TEST_F(StoreOpen, PendingIsBuiltFromLocalRowsRewritesAndDrops) {
  { MetaStore s = open(true); }
  const NodeId a = NodeId::make(), b = NodeId::make(), c = NodeId::make(), d = NodeId::make();
  auto create = [](const NodeId& id, const char* name) { return R{R::CreateFolder{id, NodeId::ROOT, name, 1}}; };
  // Everything up to number 5 has come back from the server, so local row 4 is no longer pending
  // and its rewrite in row 10 has nothing to act on.
  put_meta("echoed_through", 5);
  put_entry(4, wal::Entry{wal::Entry::Local{create(a, "four")}});
  put_entry(6, wal::Entry{wal::Entry::Local{create(b, "six")}});
  put_entry(7, wal::Entry{wal::Entry::Local{create(c, "seven")}});
  // Rows 8 and 9 act on earlier numbers: the first removes record 6, the second replaces the
  // content of record 7.
  put_entry(8, wal::Entry{wal::Entry::Dropped{6}});
  put_entry(9, wal::Entry{wal::Entry::Rewrite{7, create(c, "seven again")}});
  // A rewrite of a row at or below "echoed_through" does nothing.
  put_entry(10, wal::Entry{wal::Entry::Rewrite{4, create(d, "ignored")}});
  MetaStore s = open(true);
  ASSERT_EQ(s.pending().size(), 1u);
  // A rewritten record keeps its original number 7 and does not take 9, the number of the row that
  // rewrote it.
  EXPECT_EQ(s.pending()[0].first, 7u);
  EXPECT_EQ(s.pending()[0].second, create(c, "seven again"));
  // The mirror has only the root, because local rows wait for the server's order; the view adds
  // the one pending folder to it.
  EXPECT_EQ(s.mirror().node_count(), 1u);
  ASSERT_TRUE(s.view());
  EXPECT_EQ(s.view()->node_count(), 2u);
  EXPECT_TRUE(*s.view()->lookup(NodeId::ROOT, "seven again"));
  // The rows that drop and rewrite use up numbers as well, so the next record must come after 10.
  EXPECT_EQ(s.last_seq(), 10u);
}

TEST_F(StoreOpen, RemoteRowsCoveredByTheSnapshotAreNotAppliedAgain) {
  const NodeId a = NodeId::make();
  {
    MetaStore s = open();
    ASSERT_TRUE(s.compact());
  }
  // Declares that the snapshot contains everything through row 4, which splits the two rows below
  // into one to skip and one to apply.
  put_meta("snapshot_seq", 4);
  // Row 3 is covered (it would fail: its node does not exist); row 5 is applied.
  put_entry(3, wal::Entry{wal::Entry::Remote{1, DeviceId::make(), 1, R{R::Unlink{a, 1}}}});
  put_entry(5, wal::Entry{wal::Entry::Remote{2, DeviceId::make(), 1, R{R::CreateFolder{a, NodeId::ROOT, "x", 1}}}});
  MetaStore s = open();
  EXPECT_TRUE(*s.mirror().lookup(NodeId::ROOT, "x"));
  EXPECT_EQ(s.last_seq(), 5u);
}

TEST_F(StoreOpen, LastSeqIsTheLargestOfFloorSnapshotAndKeys) {
  { MetaStore s = open(); }
  // No log rows exist here, so 40 wins over 30. Taking the smaller would give out numbers that are
  // already reserved.
  put_meta("local_floor", 40);
  put_meta("snapshot_seq", 30);
  {
    MetaStore s = open();
    EXPECT_EQ(s.last_seq(), 40u);
    ASSERT_TRUE(s.mkdir(NodeId::ROOT, "a"));
    EXPECT_EQ(s.last_seq(), 41u);
  }
  EXPECT_TRUE(wal_rows().contains(41));
}

TEST_F(StoreOpen, ALedgerWithoutNamesGetsOnlyTheNameRows) {
  NodeId f;
  {
    MetaStore s = open();
    f = *s.create_file(NodeId::ROOT, "a");
    ASSERT_TRUE(s.set_content(f, testing::manifest_of({'A'}), model::WriteState::RecordDurable));
  }
  // Sets the mark back to 1, the state in which versions are in the ledger but names are not yet
  // complete.
  put_meta("ledger_version", 1);
  const auto ledger_before = ledger();
  const auto names_before = name_rows().size();
  clock_ = 7777;
  { MetaStore s = open(); }
  EXPECT_EQ(meta("ledger_version"), 2u);
  EXPECT_EQ(meta("names_since_ms"), 7777u);
  EXPECT_EQ(ledger(), ledger_before);
  // One node below the root gives one added name row; the rows that were there stay, and the
  // version ledger is not touched.
  EXPECT_EQ(name_rows().size(), names_before + 1);
  // At ledger version 2 the backfill writes nothing.
  { MetaStore s = open(); }
  EXPECT_EQ(name_rows().size(), names_before + 1);
}

TEST_F(StoreOpen, ALedgerFromNothingRecordsCurrentVersions) {
  NodeId f;
  VersionId v;
  {
    MetaStore s = open();
    f = *s.create_file(NodeId::ROOT, "a");
    v = *s.set_content(f, testing::manifest_of({'A'}), model::WriteState::RecordDurable);
    ASSERT_TRUE(s.compact());
  }
  {
    // Forget the ledger entirely, as a store from before the ledger would have it.
    auto db = raw();
    auto t = db.write(kv::Durability::Durable);
    // Clearing the rows and setting the mark to 0 go in one write, so the next open finds an empty
    // ledger that it must build from the tree.
    ASSERT_TRUE(testing::raw_versions.clear(*t));
    ASSERT_TRUE(testing::raw_meta.put(*t, "ledger_version", 0));
    ASSERT_TRUE(t->commit());
  }
  { MetaStore s = open(); }
  auto row = ledger_row(f, v);
  ASSERT_TRUE(row);
  // The tree does not tell when a version was installed, so its commit time is used, and the
  // device behind it stays empty.
  EXPECT_EQ(row->installed_ms, row->version.committed_ms);
  EXPECT_EQ(row->name, "a");
  EXPECT_FALSE(row->retired);
  EXPECT_FALSE(row->by);
}

// Opening is itself a writer here: pending records that no longer fit the mirror are rebased
// before the store is handed out.
TEST_F(StoreOpen, AStoreWithADeviceRebasesItsPendingRecordsOnOpen) {
  const NodeId gone = NodeId::make();
  const NodeId child = NodeId::make();
  { MetaStore s = open(true); }
  // A pending create whose folder the mirror no longer has: rebase moves it to the root.
  put_entry(1, wal::Entry{wal::Entry::Local{R{R::CreateFile{child, gone, "lost.txt", 5}}}});
  MetaStore s = open(true);
  ASSERT_EQ(s.pending().size(), 1u);
  const auto* moved = s.pending()[0].second.as<R::CreateFile>();
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->parent, NodeId::ROOT);
  // The changed record is added as a Rewrite in row 2 while row 1 stays, so last_seq goes up
  // although the caller wrote nothing.
  auto rows = wal_rows();
  ASSERT_TRUE(rows.contains(2));
  EXPECT_TRUE(std::holds_alternative<wal::Entry::Rewrite>(rows.at(2).v));
  EXPECT_EQ(s.last_seq(), 2u);
}

TEST_F(StoreOpen, AFileNotClosedCleanlyIsRepairedAndSaysSo) {
  const auto copy = dir_ / "copy.db";
  {
    MetaStore s = open();
    ASSERT_TRUE(s.mkdir(NodeId::ROOT, "kept"));
    // While the store is open its commits sit in the -wal: a copy now is a crash image.
    std::filesystem::copy_file(path_, copy);
    // The main file alone would lack the new folder; its commit is in the -wal, so both must be
    // copied while the store is still open.
    std::filesystem::copy_file(kv::wal_path(path_), kv::wal_path(copy));
  }
  // Guards the setup: with an empty -wal there would be nothing to repair and the log check below
  // would mean little.
  ASSERT_GT(std::filesystem::file_size(kv::wal_path(copy)), 0u);
  vorn::testing::CapturedLog log;
  // Opens the copy by its own path, since the fixture's open() works on path_.
  auto s = MetaStore::open_inner(copy, false, settings());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(*s->mirror().lookup(NodeId::ROOT, "kept"));
  EXPECT_NE(log.text().find("event=metadata_repaired"), std::string::npos) << log.text();
  // The log line must name the file, so that a reader with several stores knows which one was
  // repaired.
  EXPECT_NE(log.text().find(copy.string()), std::string::npos);
  auto ok = s->check_integrity();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
}

TEST_F(StoreOpen, MovingAsideAnUnfinishedFileIsLogged) {
  {
    std::ofstream f(path_, std::ios::binary);
    // Nine bytes are shorter than a database header, but since they are all zero the file still
    // counts as unfinished.
    f << std::string(9, '\0');
  }
  vorn::testing::CapturedLog log;
  MetaStore s = open();
  // Making a file anew and repairing one are separate events; a file that was moved aside must not
  // be reported as repaired too.
  EXPECT_NE(log.text().find("event=metadata_recreated"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("event=metadata_repaired"), std::string::npos);
}

}  // namespace
}  // namespace vorn::meta

namespace vorn::meta {
namespace {

// A store of some size, closed cleanly, as the starting point of the damage below.
void make_store(testing::StoreTest& t, MetaStore s) {
  // The store is passed by value and closes when the call ends, so the caller can read complete
  // bytes from the main file.
  NodeId d = *s.mkdir(NodeId::ROOT, "docs");
  for (int i = 0; i < 150; ++i) {
    const NodeId f = *s.create_file(d, "file " + std::to_string(i));
    ASSERT_TRUE(s.set_content(f, testing::manifest_of({static_cast<char>('a' + i % 26)}), model::WriteState::RecordDurable));
  }
  // Compacting in the middle leaves both a snapshot and 50 later rows in the log, so the damage
  // can strike either of them.
  ASSERT_TRUE(s.compact());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(s.mkdir(d, "after " + std::to_string(i)));
  (void)t;
}

TEST_F(StoreOpen, DamageAnywhereFailsOpenOrTheCheckNeverTheProcess) {
  make_store(*this, open(true));
  std::string good;
  {
    std::ifstream f(path_, std::ios::binary);
    good.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // More than four pages of 4096 bytes, so that each cut below really shortens the file and the
  // third page exists to be scrambled.
  ASSERT_GT(good.size(), 16384u);
  struct Damage {
    const char* what;
    std::function<std::string(std::string)> make;
  };
  // Each case takes its own copy of the good bytes and returns the damaged ones, so no case builds
  // on another's damage.
  const Damage cases[] = {
      {"cut to the header", [](std::string b) { return b.substr(0, 100); }},
      {"cut mid-page", [](std::string b) { return b.substr(0, 4096 + 1000); }},
      {"cut to a quarter", [](std::string b) { return b.substr(0, b.size() / 4); }},
      {"cut by one page", [](std::string b) { return b.substr(0, b.size() - 4096); }},
      {"garbage after the header",
       [](std::string b) {
         // Through the buffer, not operator[]: g++ 12 takes the string for a short one here and
         // warns of a write past its inline buffer.
         char* bytes = b.data();
         // Starts after SQLite's 100-byte database header, so the file still looks like a database
         // and fails further in.
         for (std::size_t i = 100; i < b.size(); ++i) bytes[i] = static_cast<char>((i * 131) & 0xff);
         return b;
       }},
      {"one page scrambled",
       [](std::string b) {
         // Inverts bytes 8192 to 12287, the third page, so that each byte in it differs from the
         // good one.
         for (std::size_t i = 2 * 4096; i < 3 * 4096 && i < b.size(); ++i) b[i] = static_cast<char>(~b[i]);
         return b;
       }},
      {"the last page scrambled",
       [](std::string b) {
         for (std::size_t i = b.size() - 4096; i < b.size(); ++i) b[i] = static_cast<char>(i & 0xff);
         return b;
       }},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    const std::string bad = d.make(good);
    // Side files left by the case before would belong to other bytes, and SQLite could apply an
    // old -wal over the damage meant to be tested.
    std::filesystem::remove(kv::wal_path(path_));
    std::filesystem::remove(kv::shm_path(path_));
    {
      std::ofstream f(path_, std::ios::binary | std::ios::trunc);
      f << bad;
    }
    auto s = try_open(true);
    // Both results are accepted, because it depends on the place of the damage whether opening
    // reads it at all.
    if (s) {
      // Opened: the damage lies where opening does not read. The check and the readers must
      // answer, with an error or not, and not end the process.
      (void)s->check_integrity();
      (void)s->log_len();
      (void)s->subtree_at(NodeId::ROOT, 5000);
    } else {
      const auto kind = s.error().variant_name();
      // Which of the five it is depends on the layer that meets the damage first: the database,
      // the snapshot, a log row, or the tree built from them.
      EXPECT_TRUE(kind == "Db" || kind == "BadSnapshot" || kind == "Undecodable" || kind == "Corrupt" || kind == "Tree")
          << s.error().text();
    }
    // The file is never removed or replaced by a fresh one.
    EXPECT_TRUE(std::filesystem::exists(path_));
    // None of these files is all zeros, so a damaged store must not be mistaken for an unfinished
    // one and moved aside.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "meta.db.unfinished"));
  }
}

}  // namespace
}  // namespace vorn::meta
