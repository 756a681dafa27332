/*
 * Exercises a Db on real files: snapshots and turn-taking between transactions, recovery from a
 * WAL, damaged files, the integrity check and the texts of errors. Most tests start from
 * open_with_rows, which commits a rows and a marks table, and then read the outcome back through a
 * fresh read transaction. The recovery and damage tests copy or rewrite the files' bytes, and they
 * do so at set moments: while a Db is open to catch a live WAL, and after it has closed to get a
 * main file that stands alone. Transactions must end before their Db is destroyed, which the death
 * test shows.
 */
#include "vorn/kv/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "temp_dir.h"
#include "vorn/kv/file.h"
#include "vorn/kv/table.h"

namespace vorn::kv {
namespace {

using B = std::vector<std::uint8_t>;
// The handles carry a table's name and its key and value types. The tables themselves exist in a
// file once create has run in a committed transaction.
constexpr Table<U64, Blob> rows{"rows"};
constexpr Table<Text, U64> marks{"marks"};

class DbTest : public TempDirTest {
 protected:
  // Opens p and fills keys 0 to n-1 in one durable commit, so a test starts from all of the rows
  // or none. A value is the key's low byte repeated value_bytes times: key 300 gives bytes of 44.
  // With n = 0 the two tables are made and left empty.
  Db open_with_rows(const std::filesystem::path& p, std::uint64_t n, std::size_t value_bytes = 100) {
    auto db = Db::open(p);
    EXPECT_TRUE(db) << db.error().text();
    auto w = db->write(Durability::Durable);
    EXPECT_TRUE(rows.create(*w));
    EXPECT_TRUE(marks.create(*w));
    for (std::uint64_t k = 0; k < n; ++k) EXPECT_TRUE(rows.put(*w, k, B(value_bytes, static_cast<std::uint8_t>(k))));
    EXPECT_TRUE(w->commit());
    return std::move(*db);
  }
};

TEST_F(DbTest, ACommitIsSeenByLaterReadsAndARolledBackOneByNone) {
  auto db = open_with_rows(path(), 0);
  {
    auto w = db.write(Durability::Relaxed);
    ASSERT_TRUE(marks.put(*w, "last", 7));
    ASSERT_TRUE(w->commit());
  }
  {
    // The block matters: a new db.write waits for the writer before it, so this one must be
    // destroyed before the next begins on the same thread, or that call would not return.
    auto w = db.write(Durability::Durable);
    ASSERT_TRUE(marks.put(*w, "last", 8));
    // The lost transaction both overwrites an existing key and adds a new one. Undoing it has to
    // bring "last" back to 7 and leave "dropped" absent.
    ASSERT_TRUE(marks.put(*w, "dropped", 1));
    // Dropped without commit.
  }
  {
    auto w = db.write(Durability::Relaxed);
    ASSERT_TRUE(marks.put(*w, "other", 1));
    w->rollback();
  }
  auto r = db.read();
  EXPECT_EQ(marks.get(*r, "last").value(), std::optional<std::uint64_t>(7));
  EXPECT_EQ(marks.get(*r, "dropped").value(), std::nullopt);
  EXPECT_EQ(marks.get(*r, "other").value(), std::nullopt);
}

TEST_F(DbTest, AReadSeesItsSnapshotWhileTheWriterGoesOn) {
  auto db = open_with_rows(path(), 3);
  // Nothing is queried through this read until the writer has committed. It can still show the old
  // rows only if db.read itself fixes the snapshot; a plain deferred BEGIN in SQLite would fix it
  // at the first query.
  auto before = db.read();
  ASSERT_TRUE(before);
  {
    // A read may begin and run while the write transaction is open, without waiting for it.
    auto w = db.write(Durability::Relaxed);
    ASSERT_TRUE(rows.put(*w, 3, B{3}));
    // Rows 0, 1, 2 become 1, 2, 3. The count is 3 on both sides of the change, so the lookups of
    // keys 0 and 3 are what tell the two states apart.
    ASSERT_TRUE(rows.remove(*w, 0));
    auto during = db.read();
    ASSERT_TRUE(during);
    EXPECT_EQ(rows.count(*during).value(), 3u);
    EXPECT_EQ(rows.count(*w).value(), 3u);  // the writer sees its own writes: one in, one out
    EXPECT_EQ(rows.get(*w, 3).value(), std::optional<B>(B{3}));
    ASSERT_TRUE(w->commit());
  }
  // The commit is done by now, yet this older snapshot must still have row 0 and lack row 3.
  EXPECT_EQ(rows.get(*before, 0).value().has_value(), true);
  EXPECT_EQ(rows.get(*before, 3).value(), std::nullopt);
  before->end();
  auto after = db.read();
  EXPECT_EQ(rows.get(*after, 0).value(), std::nullopt);
  EXPECT_EQ(rows.get(*after, 3).value(), std::optional<B>(B{3}));
}

TEST_F(DbTest, WritersTakeTurnsAndATransactionMayEndOnAnotherThread) {
  auto db = open_with_rows(path(), 0);
  auto first = db.write(Durability::Relaxed);
  ASSERT_TRUE(first);
  ASSERT_TRUE(marks.put(*first, "n", 1));
  // Set by the second thread once its db.write has returned, so it tells whether that thread got
  // past the gate.
  std::atomic<bool> second_began{false};
  std::thread second([&] {
    auto w = db.write(Durability::Relaxed);  // waits for `first`
    second_began = true;
    ASSERT_TRUE(w);
    auto n = marks.get(*w, "n").value();
    ASSERT_TRUE(n.has_value());
    // Reading 1 here and storing 2 works only if the second transaction starts from what the first
    // committed. A snapshot taken before that commit would find no "n" at all.
    ASSERT_TRUE(marks.put(*w, "n", *n + 1));
    ASSERT_TRUE(w->commit());
  });
  // `first` is still open at this point, so the flag must be false however the threads are
  // scheduled.
  EXPECT_FALSE(second_began.load());
  // `first` is committed from a third thread: the gate is not tied to the thread that took it.
  std::thread([&] { ASSERT_TRUE(first->commit()); }).join();
  second.join();
  auto r = db.read();
  EXPECT_EQ(marks.get(*r, "n").value(), std::optional<std::uint64_t>(2));
}

TEST_F(DbTest, ManyReadersBesideOneWriter) {
  auto db = open_with_rows(path(), 0);
  std::atomic<bool> stop{false};
  // Readers count their failures here, and the main thread checks the sum once they have all been
  // joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        auto r = db.read();
        if (!r) {
          ++bad;
          continue;
        }
        // Each commit puts row n and sets "n": a snapshot never shows one without the other.
        auto n = marks.get(*r, "n");
        // The mark and the count come from two separate queries. They can be compared because both
        // run in the same read transaction, whatever the writer commits in between.
        auto c = rows.count(*r);
        // Before the first commit the mark is absent and the table empty, so value_or(0) makes
        // that state match too. After commit i the rows are 1 to i and both sides equal i.
        if (!n || !c || (n->value_or(0) != *c)) ++bad;
      }
    });
  for (std::uint64_t i = 1; i <= 200; ++i) {
    auto w = db.write(Durability::Relaxed);
    ASSERT_TRUE(rows.put(*w, i, B{1}));
    ASSERT_TRUE(marks.put(*w, "n", i));
    ASSERT_TRUE(w->commit());
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(DbTest, WritersAndSyncsFromManyThreadsAllLand) {
  auto db = open_with_rows(path(), 0);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (std::uint64_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 50; ++i) {
        // Commits of both kinds are mixed on purpose: i = 0, 7, 14 and so on up to 49 are durable,
        // eight in each thread, and the other 42 are relaxed.
        auto w = db.write(i % 7 == 0 ? Durability::Durable : Durability::Relaxed);
        // Each thread has its own key range, thread 2 using 2000 to 2049, so no put replaces
        // another's row and the total must be 4 * 50 = 200. The || chain also keeps a failed write
        // from being dereferenced.
        if (!w || !rows.put(*w, t * 1000 + i, B{1}) || !w->commit()) ++failures;
        // By now this thread's transaction has ended, while other threads may be in the middle of
        // theirs. The sync has to succeed beside them.
        if (i % 10 == 0 && !db.sync()) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto r = db.read();
  EXPECT_EQ(rows.count(*r).value(), 200u);
}

TEST_F(DbTest, ADurableCommitOfNothingAndSyncStillCommit) {
  auto db = open_with_rows(path(), 1);
  ASSERT_TRUE(db.sync());
  // Nothing was committed since the first sync, so this one has no new work and must still report
  // success.
  ASSERT_TRUE(db.sync());
  auto w = db.write(Durability::Durable);
  // The transaction wrote nothing. A durable commit has to succeed without any change to make
  // durable, and the one row stays.
  ASSERT_TRUE(w->commit());
  auto r = db.read();
  EXPECT_EQ(rows.count(*r).value(), 1u);
}

TEST_F(DbTest, AnUncleanFileIsReportedAndRecoveredAndACleanOneIsNot) {
  {
    auto db = open_with_rows(path(), 10);
    {
      auto w = db.write(Durability::Relaxed);
      ASSERT_TRUE(marks.put(*w, "last", 10));
      ASSERT_TRUE(w->commit());
    }
    // What a crash leaves: the files as they are while the database is open.
    ASSERT_GT(std::filesystem::file_size(wal_path(path())), 0u);
    // Both files are copied while no write transaction is open, so the pair belongs together. The
    // -shm file is left out: it is an index that SQLite can rebuild from the WAL.
    std::filesystem::copy_file(path(), path("crashed.db"));
    std::filesystem::copy_file(wal_path(path()), wal_path(path("crashed.db")));
  }
  EXPECT_FALSE(std::filesystem::exists(wal_path(path()))) << "a clean close removes the WAL";
  {
    auto clean = Db::open(path());
    ASSERT_TRUE(clean);
    // The clean close left no WAL behind, so this open has nothing to recover and must not report
    // a crash.
    EXPECT_FALSE(clean->unclean_at_open());
  }
  auto crashed = Db::open(path("crashed.db"));
  ASSERT_TRUE(crashed) << crashed.error().text();
  EXPECT_TRUE(crashed->unclean_at_open());
  auto r = crashed->read();
  EXPECT_EQ(rows.count(*r).value(), 10u);
  // The mark was committed relaxed and must come back from the copied files, along with the ten
  // rows.
  EXPECT_EQ(marks.get(*r, "last").value(), std::optional<std::uint64_t>(10));
}

// A WAL that is garbage, or cut short, is recovered as far as its checksums hold: the database
// opens with the commits before the damage, and nothing fails.
TEST_F(DbTest, ADamagedWalKeepsTheCommitsBeforeTheDamage) {
  {
    auto db = open_with_rows(path(), 10);  // checkpointed into the main file when it closes
  }
  std::string wal;
  {
    auto db = Db::open(path());
    ASSERT_TRUE(db);
    // One commit for each row, so the row count after recovery tells how many commits survived.
    for (std::uint64_t k = 10; k < 20; ++k) {
      auto w = db->write(Durability::Relaxed);
      ASSERT_TRUE(rows.put(*w, k, B(100, 1)));
      ASSERT_TRUE(w->commit());
    }
    // Taken before the Db closes, since closing would move the WAL's commits into the main file.
    // The copy has to hold just rows 0 to 9 for the lower bounds below to mean anything.
    std::filesystem::copy_file(path(), path("copy.db"));
    wal = slurp(wal_path(path()));
  }
  ASSERT_GT(wal.size(), 32u);
  std::mt19937_64 rng(3);
  std::string garbage(wal.size(), '\0');
  for (auto& c : garbage) c = static_cast<char>(rng());
  struct Case {
    const char* what;
    std::string wal;
    // Both bounds are inclusive. Rows 0 to 9 are in the main file, so 10 is the least that any
    // damage to the WAL may leave.
    std::uint64_t min_rows, max_rows;
  };
  // Checksums in a WAL build on those of the frames before, so recovery ends at the first bad
  // frame even when the bytes after it are intact. Damage at the middle therefore costs at least
  // the last commit, which gives 19 as the upper bound, and how many more are lost depends on
  // where the frames lie. The garbled case swaps 100 bytes for 100 others, so its length is
  // unchanged.
  std::vector<Case> cases = {
      {"whole", wal, 20, 20},
      {"garbage", garbage, 10, 10},
      {"cut in half", wal.substr(0, wal.size() / 2), 10, 19},
      {"the header alone", wal.substr(0, 32), 10, 10},
      {"a frame garbled", wal.substr(0, wal.size() / 2) + garbage.substr(0, 100) + wal.substr(wal.size() / 2 + 100), 10, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::copy_file(path("copy.db"), path("case.db"), std::filesystem::copy_options::overwrite_existing);
    spit(wal_path(path("case.db")), c.wal);
    // An index left by the case before would describe another WAL. Without it the index is built
    // from the WAL just written.
    std::filesystem::remove(shm_path(path("case.db")));
    auto db = Db::open(path("case.db"));
    ASSERT_TRUE(db) << db.error().text();
    // Holds for every case, including those where the WAL gives nothing back: finding a leftover
    // WAL is enough to count as unclean.
    EXPECT_TRUE(db->unclean_at_open());
    auto r = db->read();
    auto n = rows.count(*r);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_GE(*n, c.min_rows);
    EXPECT_LE(*n, c.max_rows);
    r->end();
    EXPECT_EQ(db->check_integrity().value(), Integrity::Intact);
  }
}

TEST_F(DbTest, OpeningWithoutCreateNeedsTheFile) {
  Options o;
  o.create = false;
  auto db = Db::open(path(), o);
  ASSERT_FALSE(db);
  // SQLite keeps the primary code in the low byte of an extended one, so the mask accepts any kind
  // of SQLITE_CANTOPEN. For example, 778 & 0xff is 10, SQLITE_IOERR.
  EXPECT_EQ(db.error().sqlite_code() & 0xff, SQLITE_CANTOPEN);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// Damaged files: opening or the first full read fails with an error; nothing aborts or hangs, and
// the file is left exactly as it was.
TEST_F(DbTest, DamagedFilesFailWithErrorsAndAreLeftAlone) {
  { auto db = open_with_rows(path("good.db"), 400, 300); }
  // Read after the Db has closed, so the main file holds all 400 rows and needs no WAL.
  const std::string good = slurp(path("good.db"));
  // The cases below cut and overwrite at fixed offsets, the furthest of them ending at 4 * 4096 =
  // 16384, so the file has to be well beyond that.
  ASSERT_GT(good.size(), 40000u);
  std::mt19937_64 rng(7);
  auto garbage = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  // Overwrites n bytes in a copy of the good file and keeps its length, so that the damage lies in
  // the content and not in the size.
  auto with_garbage_at = [&](std::size_t off, std::size_t n) {
    std::string s = good;
    auto g = garbage(n);
    s.replace(off, n, g);
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  // A SQLite file starts with a 100-byte header, whose page size field is the two bytes at offset
  // 16. The schema's tree begins right after it on the first page, hence the garbage at offset
  // 100. Some cases break the open itself, others may show up only once pages are read.
  std::vector<Case> cases = {
      {"garbage", garbage(8192)},
      {"a short file of garbage", garbage(5)},
      {"the header alone", good.substr(0, 100)},
      {"the first page alone", good.substr(0, 4096)},
      {"truncated to half", good.substr(0, good.size() / 2)},
      {"truncated by one page", good.substr(0, good.size() - 4096)},
      {"the header's page size garbled", with_garbage_at(16, 2)},
      {"the schema page garbled", with_garbage_at(100, 3000)},
      {"a table page garbled", with_garbage_at(4096 * 3, 4096)},
      {"the last page garbled", with_garbage_at(good.size() - 4096, 4096)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = path("bad.db");
    // A sidecar from the case before could be applied to this case's bytes, so both go before the
    // new file is written.
    std::filesystem::remove(wal_path(p));
    std::filesystem::remove(shm_path(p));
    spit(p, c.bytes);
    bool failed = false;
    {
      auto db = Db::open(p);
      if (!db) {
        failed = true;
        EXPECT_FALSE(db.error().text().empty());
      } else {
        auto r = db->read();
        std::uint64_t seen = 0;
        // ++seen > 0 is always true, so the visitor counts rows and does not stop the scan. A
        // failed read is turned into a failed scan, to be judged in the same way.
        auto s = r ? rows.scan(*r, Range<U64>::all(), [&](std::uint64_t, std::span<const std::uint8_t>) { return ++seen > 0; })
                   : std::expected<void, Error>(std::unexpected(r.error()));
        if (r) r->end();
        auto check = db->check_integrity();
        // Any one sign is enough: an error from the scan, a number of rows other than 400, or a
        // failed check.
        failed = !s || seen != 400 || !check;
        if (!check) {
          EXPECT_TRUE(check.error().is_damage()) << check.error().text();
        }
      }
    }
    EXPECT_TRUE(failed) << "a damaged file read as whole";
    // Compared after the Db is gone, so neither the open, the check nor the close may have written
    // to the main file.
    EXPECT_EQ(slurp(p), c.bytes) << "the damaged file was changed";
  }
}

TEST_F(DbTest, IntegrityCheckOfAGoodFile) {
  auto db = open_with_rows(path(), 50);
  EXPECT_EQ(db.check_integrity().value(), Integrity::Intact);
}

TEST_F(DbTest, IntegrityCheckRebuildsADamagedIndex) {
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT);"
                           "CREATE INDEX t_b ON t(b);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
                           "  INSERT INTO t SELECT i, printf('value-%03d', i) FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  // Change one index entry's text on disk, leaving the table row as it was.
  std::string bytes = slurp(path());
  // The last copy is taken to be the index's, as the index was created after the table, and the
  // first to be the table's. The fixed width of the values keeps this text from matching inside
  // another one.
  auto at = bytes.rfind("value-017");
  ASSERT_NE(at, std::string::npos);
  auto table_row = bytes.find("value-017");
  ASSERT_NE(at, table_row) << "expected one copy in the table and one in the index";
  // Turns "value-017" into "value-018". The index stays in sorted order, so the fault shows only
  // when its entries are compared with the table's rows.
  bytes[at + 8] = '8';
  spit(path(), bytes);
  auto db = Db::open(path());
  ASSERT_TRUE(db);
  auto check = db->check_integrity();
  ASSERT_TRUE(check) << check.error().text();
  EXPECT_EQ(*check, Integrity::Repaired);
  // A second check finds nothing left to mend, so the first one did rebuild the index.
  EXPECT_EQ(db->check_integrity().value(), Integrity::Intact);
}

TEST_F(DbTest, DestroyingADbWithAnOpenTransactionStopsTheProcess) {
  // The threadsafe style runs the test afresh in a new process, where a plain fork could inherit
  // locks held by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::optional<Db> db(open_with_rows(path(), 1));
        auto r = db->read();
        db.reset();
      },
      "kv db destroyed with open transactions");
}

TEST(ErrorTest, Texts) {
  EXPECT_EQ((Error{Error::Sqlite{778, "disk I/O error", "commit"}}).text(), "commit: disk I/O error (code 778)");
  EXPECT_EQ((Error{Error::Io{"rename", "/x/meta.db", "No such file or directory"}}).text(),
            "rename /x/meta.db: No such file or directory");
  // The text quotes the first finding and counts the rest, so two findings give "and 1 more".
  EXPECT_EQ((Error{Error::Damaged{{"row 3 missing from index t_b", "wrong # of entries in index t_b"}}}).text(),
            "integrity check failed: row 3 missing from index t_b (and 1 more)");
  // Both are extended codes, and their primary code decides: 779 & 0xff is 11, SQLITE_CORRUPT,
  // which is damage, while a failed fsync comes under SQLITE_IOERR and says nothing about the
  // content.
  EXPECT_TRUE((Error{Error::Sqlite{SQLITE_CORRUPT_INDEX, "x", "y"}}).is_damage());
  EXPECT_FALSE((Error{Error::Sqlite{SQLITE_IOERR_FSYNC, "x", "y"}}).is_damage());
  EXPECT_EQ((Error{Error::Io{"a", "b", "c"}}).sqlite_code(), 0);
}

}  // namespace
}  // namespace vorn::kv
