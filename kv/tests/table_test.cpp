/*
 * Tests typed tables over SQLite: how integer, blob and text keys are stored, ordered and bounded,
 * how values survive a round trip, and what is refused. The fixture opens one database and commits
 * four tables, and a test then writes through a write transaction and reads through either kind.
 * Errors come back as values, and the tests check that a refused operation leaves both the
 * transaction and the stored rows as they were. The last test uses a VFS that can fail its writes,
 * to make SQLite drop a transaction while the caller still holds it.
 */
#include "vorn/kv/table.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vorn/kv/testing/power_cut_vfs.h"
#include "temp_dir.h"
#include "vorn/kv/db.h"

namespace vorn::kv {
namespace {

using B = std::vector<std::uint8_t>;

constexpr Table<U64, Blob> numbered{"numbered"};
constexpr Table<Blob, Blob> keyed{"keyed"};
constexpr Table<Text, U64> counters{"counters"};
constexpr Table<Text, Text> labels{"labels"};

// Gives every test an open database with the four tables in it, committed and empty.
class TableTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto d = Db::open(path());
    ASSERT_TRUE(d) << d.error().text();
    db_.emplace(std::move(*d));
    auto w = db_->write(Durability::Relaxed);
    ASSERT_TRUE(w);
    ASSERT_TRUE(numbered.create(*w));
    ASSERT_TRUE(keyed.create(*w));
    ASSERT_TRUE(counters.create(*w));
    ASSERT_TRUE(labels.create(*w));
    ASSERT_TRUE(w->commit());
  }
  // The database closes before the base class does its own teardown, the reverse of the order in
  // SetUp.
  void TearDown() override {
    db_.reset();
    TempDirTest::TearDown();
  }

  // Collects the keys of a range in scan order, which makes both the selection and the order
  // comparable with a plain vector. Keys are turned into owned values inside the visitor, as a
  // blob key is seen there as a reference to bytes of the current row.
  template <class K, class V>
  std::vector<typename K::Value> keys(const Table<K, V>& t, const Range<K>& r, Order o = Order::Ascending) {
    auto rt = db_->read();
    EXPECT_TRUE(rt);
    std::vector<typename K::Value> out;
    auto s = t.scan(*rt, r, [&](typename K::Ref k, typename V::Ref) {
      out.emplace_back(detail::value_of<K>(detail::cell_of<K>(k)));
      return true;
    }, o);
    EXPECT_TRUE(s) << s.error().text();
    return out;
  }

  // Optional, so that a test can close the database early. TearDown's reset does nothing if it is
  // already empty.
  std::optional<Db> db_;
};

// SQLite's integer keys are signed 64-bit, so 2^63-1 is the largest U64 key that can be stored.
constexpr std::uint64_t top_key = std::numeric_limits<std::int64_t>::max();

TEST_F(TableTest, U64KeysScanInNumericOrderWithinRanges) {
  // Put in mixed order, so a scan that returned insertion order would fail. Text order would fail
  // as well, since it places 10 and 300 between 0 and 2 or near them.
  std::vector<std::uint64_t> put = {300, 2, 1ull << 40, 0, 10, top_key};
  {
    auto w = db_->write(Durability::Relaxed);
    for (auto k : put) ASSERT_TRUE(numbered.put(*w, k, B{static_cast<std::uint8_t>(k)}));
    ASSERT_TRUE(w->commit());
  }
  using R = Range<U64>;
  struct Case {
    const char* what;
    R range;
    Order order;
    std::vector<std::uint64_t> want;
  };
  // Ranges include the lower bound and exclude the upper: {2, 301} selects 2, 10 and 300, while an
  // upper bound of 10 leaves out 10 itself. Bounds above 2^63-1 must not wrap to negative numbers.
  // A wrapped lower bound of 2^63 would select every row where none is right, and a wrapped upper
  // bound of 2^64-1 would become -1 and select none.
  std::vector<Case> cases = {
      {"all", R::all(), Order::Ascending, {0, 2, 10, 300, 1ull << 40, top_key}},
      {"descending", R::all(), Order::Descending, {top_key, 1ull << 40, 300, 10, 2, 0}},
      {"from", R::starting_at(10), Order::Ascending, {10, 300, 1ull << 40, top_key}},
      {"to (exclusive)", R{std::nullopt, 10}, Order::Ascending, {0, 2}},
      {"between", R{2, 301}, Order::Ascending, {2, 10, 300}},
      {"between, descending", R{2, 301}, Order::Descending, {300, 10, 2}},
      {"empty between", R{11, 300}, Order::Ascending, {}},
      {"lower bound past the largest storable key", R::starting_at(top_key + 1), Order::Ascending, {}},
      {"upper bound past it bounds nothing", R{300, std::numeric_limits<std::uint64_t>::max()}, Order::Ascending,
       {300, 1ull << 40, top_key}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(numbered, c.range, c.order), c.want) << c.what;

  auto r = db_->read();
  EXPECT_EQ(numbered.first_key(*r).value(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(numbered.last_key(*r).value(), std::optional<std::uint64_t>(top_key));
  EXPECT_EQ(numbered.count(*r).value(), 6u);
}

TEST_F(TableTest, U64KeysAboveTheSignedRangeAreRefusedNotWrapped) {
  auto w = db_->write(Durability::Relaxed);
  // One past the largest key. Cast to a signed integer it would turn into -2^63 and be stored
  // without complaint.
  auto bad = numbered.put(*w, top_key + 1, B{1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (Error{Error::KeyOutOfRange{"numbered", top_key + 1}}));
  EXPECT_EQ(bad.error().text(), "table numbered: key 9223372036854775808 is above 2^63-1");
  // The refusal leaves the transaction usable, and nothing was written under a wrapped key.
  ASSERT_TRUE(numbered.put(*w, 1, B{2}));
  // Such a key cannot be in the table, so looking it up or removing it is an ordinary miss and not
  // an error, unlike a put.
  EXPECT_EQ(numbered.get(*w, top_key + 1).value(), std::nullopt);
  EXPECT_EQ(numbered.remove(*w, top_key + 1).value(), false);
  ASSERT_TRUE(w->commit());
  auto r = db_->read();
  EXPECT_EQ(numbered.count(*r).value(), 1u);
}

TEST_F(TableTest, BlobKeysOrderBytewiseAndPrefixesSelectTheirRows) {
  // Keys that are prefixes of others, and runs of 0xff, are where a wrong comparison or a wrong
  // upper bound would show.
  std::vector<B> put = {{0x01}, {0x01, 0x00}, {0x01, 0xff}, {0x01, 0xff, 0xff}, {0x02}, {0x00, 0xff}, {0xff}, {0xff, 0xff, 0x01}};
  {
    auto w = db_->write(Durability::Relaxed);
    for (const auto& k : put) ASSERT_TRUE(keyed.put(*w, k, k));
    ASSERT_TRUE(w->commit());
  }
  using R = Range<Blob>;
  EXPECT_EQ(keys(keyed, R::all()),
            (std::vector<B>{{0x00, 0xff}, {0x01}, {0x01, 0x00}, {0x01, 0xff}, {0x01, 0xff, 0xff}, {0x02}, {0xff}, {0xff, 0xff, 0x01}}));
  struct Case {
    B prefix;
    std::vector<B> want;
  };
  // A prefix becomes a range whose upper bound is the prefix plus one. For 01 that is 02. For 01
  // ff the last byte cannot grow, so it is dropped and the bound is again 02, which keeps 01 ff ff
  // in and 02 out.
  std::vector<Case> cases = {
      {{0x01}, {{0x01}, {0x01, 0x00}, {0x01, 0xff}, {0x01, 0xff, 0xff}}},
      {{0x01, 0xff}, {{0x01, 0xff}, {0x01, 0xff, 0xff}}},  // ends in 0xff: the bound carries
      {{0xff}, {{0xff}, {0xff, 0xff, 0x01}}},            // all 0xff: no upper bound
      {{0xff, 0xff}, {{0xff, 0xff, 0x01}}},
      {{0x03}, {}},
  };
  // The message reads prefix[0], so a case needs a prefix of at least one byte.
  for (const auto& c : cases) EXPECT_EQ(keys(keyed, R::prefix(c.prefix)), c.want) << int(c.prefix[0]);
}

TEST_F(TableTest, ValuesRoundTripAtTheirEdges) {
  {
    auto w = db_->write(Durability::Relaxed);
    ASSERT_TRUE(keyed.put(*w, B{1}, B{}));  // an empty blob, not NULL
    // Values have the full unsigned range, though keys above 2^63-1 are refused.
    ASSERT_TRUE(counters.put(*w, "max", std::numeric_limits<std::uint64_t>::max()));
    // The empty string is a key like any other, and must not be taken for an absent one.
    ASSERT_TRUE(counters.put(*w, "", 5));
    ASSERT_TRUE(labels.put(*w, "device_label", "Ann’s Mac\n"));
    ASSERT_TRUE(labels.put(*w, "empty", ""));
    ASSERT_TRUE(w->commit());
  }
  auto r = db_->read();
  // The optional holds an empty vector. A lookup that returned nullopt here would confuse an empty
  // value with a missing row.
  EXPECT_EQ(keyed.get(*r, B{1}).value(), std::optional<B>(B{}));
  EXPECT_EQ(keyed.get(*r, B{}).value(), std::nullopt);
  EXPECT_EQ(counters.get(*r, "max").value(), std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(counters.get(*r, "").value(), std::optional<std::uint64_t>(5));
  EXPECT_EQ(counters.get(*r, "absent").value(), std::nullopt);
  EXPECT_EQ(labels.get(*r, "device_label").value(), std::optional<std::string>("Ann’s Mac\n"));
  EXPECT_EQ(labels.get(*r, "empty").value(), std::optional<std::string>(""));
}

// A peek hands over the stored bytes themselves, a row spilling over many pages included, and
// calls nothing for a missing key.
TEST_F(TableTest, PeekShowsTheValueInPlaceOrSaysItIsMissing) {
  B big(300000);
  // The bytes run through all 256 values, as 7 is odd, so a piece lost or shifted within the value
  // would change the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  {
    auto w = db_->write(Durability::Relaxed);
    ASSERT_TRUE(keyed.put(*w, B{1}, big));
    ASSERT_TRUE(keyed.put(*w, B{2}, B{}));
    ASSERT_TRUE(w->commit());
  }
  auto r = db_->read();
  int calls = 0;
  B seen;
  EXPECT_EQ(keyed.peek(*r, B{1}, [&](std::span<const std::uint8_t> v) {
    ++calls;
    // Copied within the call, because the span points at SQLite's own memory for the current row.
    seen.assign(v.begin(), v.end());
  }).value(), true);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, big);
  // The callback must run for an empty value too. It adds 10 to the 1 already counted, giving 11;
  // a value that was not empty would add 100.
  EXPECT_EQ(keyed.peek(*r, B{2}, [&](std::span<const std::uint8_t> v) { calls += v.empty() ? 10 : 100; }).value(), true);
  EXPECT_EQ(calls, 11);
  EXPECT_EQ(keyed.peek(*r, B{3}, [&](std::span<const std::uint8_t>) { ++calls; }).value(), false);
  EXPECT_EQ(calls, 11);
}

TEST_F(TableTest, PutReplacesAndRemovalsCountWhatTheyRemoved) {
  auto w = db_->write(Durability::Relaxed);
  for (std::uint64_t k = 0; k < 20; ++k) ASSERT_TRUE(numbered.put(*w, k, B{1}));
  // Replaces the value under an existing key, so the count stays at 20.
  ASSERT_TRUE(numbered.put(*w, 3, B{9, 9}));
  EXPECT_EQ(numbered.get(*w, 3).value(), std::optional<B>(B{9, 9}));
  EXPECT_EQ(numbered.count(*w).value(), 20u);
  EXPECT_EQ(numbered.remove(*w, 3).value(), true);
  EXPECT_EQ(numbered.remove(*w, 3).value(), false);
  // The upper bound is excluded: keys 5 to 9 go. With key 3 already removed and 15 to 19 going
  // next, 20 - 1 - 5 - 5 leaves 9 rows: 0, 1, 2, 4 and 10 to 14.
  EXPECT_EQ(numbered.remove_range(*w, Range<U64>{5, 10}).value(), 5u);
  EXPECT_EQ(numbered.remove_range(*w, Range<U64>::starting_at(15)).value(), 5u);
  EXPECT_EQ(numbered.count(*w).value(), 9u);
  EXPECT_EQ(numbered.clear(*w).value(), 9u);
  EXPECT_EQ(numbered.count(*w).value(), 0u);
}

TEST_F(TableTest, ScanStopsWhenTheVisitorSaysSo) {
  {
    auto w = db_->write(Durability::Relaxed);
    for (std::uint64_t k = 0; k < 10; ++k) ASSERT_TRUE(numbered.put(*w, k, B{}));
    ASSERT_TRUE(w->commit());
  }
  auto r = db_->read();
  int seen = 0;
  // The visitor returns false on its third call, so exactly three rows are seen. Stopping early
  // counts as success, not as an error.
  ASSERT_TRUE(numbered.scan(*r, Range<U64>::all(), [&](std::uint64_t, std::span<const std::uint8_t>) { return ++seen < 3; }));
  EXPECT_EQ(seen, 3);
  // The stopped statement was reset: the read can go on with the same table.
  EXPECT_EQ(numbered.count(*r).value(), 10u);
}

TEST_F(TableTest, AMissingTableIsAnErrorExceptToExistsAndCreate) {
  // Declaring the handle touches no file, so this table does not exist until create runs below.
  constexpr Table<Blob, Blob> names{"names"};
  {
    auto r = db_->read();
    EXPECT_EQ(names.exists(*r).value(), false);
    auto got = names.get(*r, B{1});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().sqlite_code(), SQLITE_ERROR);
    EXPECT_NE(got.error().text().find("no such table: names"), std::string::npos) << got.error().text();
  }
  auto w = db_->write(Durability::Relaxed);
  ASSERT_TRUE(names.create(*w));
  EXPECT_EQ(names.exists(*w).value(), true);
  ASSERT_TRUE(names.put(*w, B{1}, B{2}));
  ASSERT_TRUE(w->commit());
  auto r = db_->read();
  EXPECT_EQ(names.get(*r, B{1}).value(), std::optional<B>(B{2}));
}

TEST_F(TableTest, ACellOfTheWrongTypeIsRefusedNotMisread) {
  db_.reset();
  // A file written by something else: same table name, no type rules.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path("other.db").c_str(), &raw), SQLITE_OK);
  // The value columns have no declared type, so SQLite stores the text and the blob as given. The
  // key -1 fits SQLite's signed integer but not a U64.
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE counters (k TEXT PRIMARY KEY, v);"
                         "INSERT INTO counters VALUES ('text', 'seven'), ('blob', x'07'), ('ok', 7);"
                         "CREATE TABLE numbered (k INTEGER PRIMARY KEY, v);"
                         "INSERT INTO numbered VALUES (-1, x'00');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto d = Db::open(path("other.db"));
  ASSERT_TRUE(d);
  auto r = d->read();
  for (const char* k : {"text", "blob"}) {
    auto got = counters.get(*r, k);
    ASSERT_FALSE(got) << k;
    EXPECT_EQ(got.error(), (Error{Error::WrongType{"counters", "value"}}));
    // A cell of the wrong type is classed as damage, just as corruption found by SQLite is.
    EXPECT_TRUE(got.error().is_damage());
  }
  // The refusal concerns single cells: a good row in the same table can still be read.
  EXPECT_EQ(counters.get(*r, "ok").value(), std::optional<std::uint64_t>(7));
  // Read as unsigned, -1 would come out as 2^64-1. The scan has to fail and not hand that key to
  // the visitor.
  auto neg = numbered.scan(*r, Range<U64>::all(), [](std::uint64_t, std::span<const std::uint8_t>) { return true; });
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().text(), "table numbered: stored key has the wrong type");
}

}  // namespace
}  // namespace vorn::kv

namespace vorn::kv {
namespace {

class RolledBackTest : public TempDirTest {};

// An I/O error while the page cache spills makes SQLite roll the transaction back by itself; a
// write after that would otherwise commit on its own, outside the transaction that was lost.
TEST_F(RolledBackTest, WritesAfterSQLiteRolledTheTransactionBackAreRefused) {
  // Declared before the Db that uses it by name, so it is destroyed after that Db has closed.
  testing::PowerCutVfs vfs("rolled-back");
  Options o;
  o.vfs = vfs.name();
  auto db = Db::open(path(), o);
  ASSERT_TRUE(db);
  {
    auto w = db->write(Durability::Durable);
    ASSERT_TRUE(numbered.create(*w));
    // The table is committed while the disk still works, so the count at the end has a table to
    // read.
    ASSERT_TRUE(w->commit());
  }
  auto w = db->write(Durability::Relaxed);
  ASSERT_TRUE(w);
  vfs.cut_now();  // every write to the files fails from here
  // Up to 400 of these make 40 MB in one transaction, meant to outgrow the page cache so that
  // SQLite must write pages out before any commit. The loop ends at the first put that fails.
  const B big(100000, 1);
  std::optional<Error> first;
  for (std::uint64_t k = 0; k < 400 && !first; ++k)
    if (auto r = numbered.put(*w, k, big); !r) first = r.error();
  ASSERT_TRUE(first) << "the page cache never spilled";
  // With writes working again, the refusals below must come from the lost transaction and not from
  // the disk. This is also when an unguarded put would succeed and commit by itself.
  vfs.reset();  // the disk works again, but the transaction is gone
  auto code = [](const auto& r) { return r ? 0 : r.error().sqlite_code(); };
  EXPECT_EQ(code(numbered.put(*w, 1000, B{1})), SQLITE_ABORT);
  EXPECT_EQ(code(numbered.remove(*w, 0)), SQLITE_ABORT);
  EXPECT_EQ(code(numbered.remove_range(*w, Range<U64>::all())), SQLITE_ABORT);
  // The commit must fail as well, or the caller would believe that the earlier puts were stored.
  EXPECT_FALSE(w->commit());
  auto r = db->read();
  // Neither the puts made before the failure nor the one for key 1000 may have reached the file.
  EXPECT_EQ(numbered.count(*r).value(), 0u);
}

}  // namespace
}  // namespace vorn::kv
