// Chunk references and sweeping: ledger statistics, forgetting old retired versions, listing
// unreferenced chunks, pruning name history, and forgetting deleted chunks.
#include <gtest/gtest.h>

#include <set>

#include "vorn/meta/testing/store_fixture.h"

namespace vorn::meta {
namespace {

using testing::StoreTest;
using testing::version_of;
using versions::Effect;
using R = WalRecord;

class StoreSweep : public StoreTest {
 protected:
  // A ledger row for a new file's version with these chunks, retired as given.
  VersionEntry install(MetaStore& s, std::initializer_list<char> chunks, std::optional<Retired> retired) {
    VersionEntry e;
    e.file = NodeId::make();
    e.version = version_of(chunks);
    e.retired = std::move(retired);
    EXPECT_TRUE(s.write_entries({}, {}, {{Effect::Install{e}}}));
    return e;
  }
  static model::ShardKey key(char c) { return model::ShardKey{model::HashAlgorithm::Sha256, testing::chunk(c)}; }
};

TEST_F(StoreSweep, OldRetiredVersionsGoAndTheirChunksAreReleased) {
  MetaStore s = open();
  const auto old = install(s, {'A', 'B', 'A'}, Retired{Retired::Superseded{1000}});
  const auto young = install(s, {'C'}, Retired{Retired::Superseded{1001}});
  const auto current = install(s, {'B'}, std::nullopt);
  auto swept = s.sweep_holding(1100, 100, 0, {});
  ASSERT_TRUE(swept) << swept.error().text();
  EXPECT_EQ(swept->versions_forgotten, 1u);
  EXPECT_FALSE(ledger_row(old.file, old.version.id));
  EXPECT_TRUE(ledger_row(young.file, young.version.id));
  EXPECT_EQ(*s.chunk_refs(key('A')), 0u);
  EXPECT_EQ(ref_row('A')->zero_since_ms, 1100u);
  // B is still used by the current version.
  EXPECT_EQ(*s.chunk_refs(key('B')), 1u);
  EXPECT_FALSE(ref_row('B')->zero_since_ms);
  EXPECT_EQ(swept->chunks_released, 1u);
  ASSERT_EQ(swept->deletable.size(), 1u);  // a holding time of 0 lists A at once
  EXPECT_EQ(swept->deletable[0], key('A'));
  (void)current;
  // With a day's hold it is listed only a day later.
  auto next = s.sweep_holding(1200, 100, 86400000, {});
  EXPECT_TRUE(next->deletable.empty());
  next = s.sweep_holding(1100 + 86400000, 100, 86400000, {});
  ASSERT_EQ(next->deletable.size(), 1u);
}

TEST_F(StoreSweep, HeldAndBranchedVersionsStay) {
  MetaStore s = open();
  const auto held = install(s, {'H'}, Retired{Retired::Superseded{10}});
  // A branch in the tree keeps its version.
  const NodeId f = *s.create_file(NodeId::ROOT, "f");
  ASSERT_TRUE(s.set_content(f, testing::manifest_of({'X'}), model::WriteState::RecordDurable));
  const FileVersion b = version_of({'K'});
  ASSERT_TRUE(s.commit(R{R::Branch{f, b, model::WriteState::RecordDurable, Base::unknown(), DeviceId::make(), "m", 10}}));
  auto swept = s.sweep_holding(1000000, 1, 0, {held.version.id});
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->versions_forgotten, 0u);
  EXPECT_EQ(*s.chunk_refs(key('H')), 1u);
  EXPECT_EQ(*s.chunk_refs(key('K')), 1u);
}

TEST_F(StoreSweep, ForgetRemovesOnlyRowsStillAtZero) {
  MetaStore s = open();
  install(s, {'A'}, Retired{Retired::Superseded{1}});
  install(s, {'B'}, Retired{Retired::Superseded{1}});
  auto swept = s.sweep_holding(100, 10, 0, {});
  ASSERT_EQ(swept->deletable.size(), 2u);
  // B is used again before the caller gets to forget it.
  install(s, {'B'}, std::nullopt);
  const std::vector<model::ShardKey> keys = {key('A'), key('B'), key('Z')};
  EXPECT_EQ(*s.forget(keys), 1u);
  EXPECT_FALSE(ref_row('A'));
  EXPECT_EQ(ref_row('B')->count, 1u);
  EXPECT_EQ(*s.forget({}), 0u);
}

TEST_F(StoreSweep, NameHistoryKeepsWhatStoodAtTheCutoff) {
  MetaStore s = open();
  const NodeId kept = NodeId::make(), removed = NodeId::make(), single = NodeId::make();
  auto name = [](const NodeId& n, std::uint64_t at, bool alive) {
    return Effect{Effect::Name{n, at, NameRow{NodeId::ROOT, "n", NameKind::File, alive}}};
  };
  ASSERT_TRUE(s.write_entries({}, {}, {name(kept, 10, true), name(kept, 20, true), name(kept, 30, true),
                                       name(removed, 5, true), name(removed, 10, true), name(removed, 20, false),
                                       name(single, 1, true)}));
  auto at = [&](const NodeId& n) {
    std::vector<std::uint64_t> out;
    for (const auto& [k, row] : name_rows())
      if (k.first == n) out.push_back(k.second);
    return out;
  };
  // Cutoff 15: the removed node keeps its rows from 10 on.
  ASSERT_TRUE(s.sweep_holding(115, 100, 0, {}));
  EXPECT_EQ(at(removed), (std::vector<std::uint64_t>{10, 20}));
  // Cutoff 25.
  auto swept = s.sweep_holding(125, 100, 0, {});
  ASSERT_TRUE(swept);
  EXPECT_EQ(at(kept), (std::vector<std::uint64_t>{20, 30}));
  EXPECT_TRUE(at(removed).empty());
  EXPECT_EQ(at(single), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(swept->names_pruned, 3u);
}

TEST_F(StoreSweep, LedgerStatsCountByState) {
  MetaStore s = open();
  install(s, {'A', 'A'}, std::nullopt);
  install(s, {'B'}, Retired{Retired::Superseded{1}});
  install(s, {'C'}, Retired{Retired::Branched{1}});
  install(s, {'D'}, Retired{Retired::Unlinked{1, NodeId::ROOT, "x"}});
  ASSERT_TRUE(s.sweep_holding(1000, 10, 0, {}));  // B, C and D go; their chunks reach 0
  install(s, {'E'}, Retired{Retired::Superseded{999}});
  auto stats = s.ledger_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (LedgerStats{1, 1, 0, 2, 3}));
}

TEST_F(StoreSweep, AnUndecodableRowFailsTheSweepAndChangesNothing) {
  MetaStore s = open();
  const auto old = install(s, {'A'}, Retired{Retired::Superseded{1}});
  {
    auto db = raw();
    auto t = db.write(kv::Durability::Durable);
    const std::vector<std::uint8_t> junk = {0xff};
    ASSERT_TRUE(testing::raw_refs.put(*t, "blocks/zz", junk));
    ASSERT_TRUE(t->commit());
  }
  auto swept = s.sweep_holding(1000, 10, 0, {});
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().variant_name(), "BadSnapshot");
  EXPECT_TRUE(ledger_row(old.file, old.version.id));
  EXPECT_EQ(ref_row('A')->count, 1u);
}

// What a sweep left: its counts and list, the ledger, and the reference rows of chunks A to E.
struct Outcome {
  std::uint64_t forgotten = 0, released = 0;
  std::vector<model::ShardKey> deletable;
  std::vector<VersionEntry> ledger;
  std::uint64_t rows = 0;
  std::vector<std::optional<RefRow>> refs;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// A sweep forgets its rows a batch at a time. Whatever the batch, it forgets, releases and lists
// what one pass over the whole ledger would, and a failure in a later batch still leaves every
// table as it was.
TEST_F(StoreSweep, BatchesForgetWhatOnePassWould) {
  auto id = [](std::uint8_t b) {
    NodeId n;
    n.uuid.bytes.fill(b);
    return n;
  };
  auto vid = [](std::uint8_t b) {
    VersionId v;
    v.uuid.bytes.fill(b);
    return v;
  };
  struct Row {
    std::uint8_t file;
    std::string chunks;
    std::optional<Retired> retired;
  };
  const Retired old{Retired::Superseded{10}}, young{Retired::Superseded{950}};
  // Old rows to forget lie on both sides of rows that stay (young, current, held), in key order.
  const std::vector<Row> rows = {{1, "AB", old}, {2, "A", young}, {3, "BC", old}, {4, "C", std::nullopt},
                                 {5, "DD", old}, {6, "E", old},   {7, "E", old},  {8, "A", old}};
  const std::set<VersionId> held = {vid(8)};
  auto sweep_with = [&](std::size_t batch, bool junk_last) -> std::optional<Outcome> {
    path_ = dir_ / ("batch-" + std::to_string(batch) + (junk_last ? "-junk" : "") + ".db");
    OpenSettings st = settings();
    st.sweep_batch_rows = batch;
    auto opened = MetaStore::open_inner(path_, false, st);
    EXPECT_TRUE(opened) << opened.error().text();
    MetaStore& s = *opened;
    versions::Effects effects;
    for (const Row& r : rows) {
      VersionEntry e;
      e.file = id(r.file);
      std::vector<model::ChunkRef> refs;
      for (char c : r.chunks) refs.push_back(model::ChunkRef{4 * refs.size(), 4, testing::chunk(c)});
      e.version = FileVersion{vid(r.file), *model::Manifest::make(4, std::move(refs)), model::TxnKey{}, 7};
      e.retired = r.retired;
      effects.push_back({Effect::Install{e}});
    }
    EXPECT_TRUE(s.write_entries({}, {}, effects));
    if (junk_last) {
      auto db = raw();
      auto t = db.write(kv::Durability::Durable);
      const std::vector<std::uint8_t> key(32, 0xee), junk = {0xff};
      EXPECT_TRUE(testing::raw_versions.put(*t, key, junk));
      EXPECT_TRUE(t->commit());
    }
    auto swept = s.sweep_holding(1000, 100, 0, held);
    Outcome out;
    if (swept) {
      out.forgotten = swept->versions_forgotten;
      out.released = swept->chunks_released;
      out.deletable = swept->deletable;
    } else {
      EXPECT_EQ(swept.error().variant_name(), "BadSnapshot");
    }
    if (!swept && !junk_last) return std::nullopt;
    if (!junk_last) out.ledger = ledger();
    {
      auto db = raw();
      auto t = db.read();
      out.rows = *testing::raw_versions.count(*t);
    }
    for (char c : {'A', 'B', 'C', 'D', 'E'}) out.refs.push_back(ref_row(c));
    return out;
  };

  const auto whole = sweep_with(10'000, false);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->forgotten, 5u);  // 1, 3, 5, 6, 7; 8 is held
  EXPECT_EQ(whole->deletable, (std::vector<model::ShardKey>{key('B'), key('D'), key('E')}));
  EXPECT_EQ(whole->ledger.size(), 3u);
  for (std::size_t batch : {1, 2, 3, 5}) {
    SCOPED_TRACE(batch);
    EXPECT_EQ(sweep_with(batch, false), whole);
    const auto failed = sweep_with(batch, true);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->rows, rows.size() + 1);  // nothing forgotten
    EXPECT_EQ(failed->refs[0]->count, 3u);              // A: rows 1, 2 and 8
    EXPECT_FALSE(failed->refs[4]->zero_since_ms);
  }
}

}  // namespace
}  // namespace vorn::meta
