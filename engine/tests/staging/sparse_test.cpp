#include "vorn/engine/staging/sparse.h"

#include <gtest/gtest.h>

namespace vorn::engine {
namespace {

constexpr std::uint64_t MiB = 1 << 20;
using List = std::vector<std::uint64_t>;

// 8 MiB chunks over a 20 MiB source: three chunks, the last a 4 MiB tail.
Sparse twenty(List present = {}) {
  Sparse s = Sparse::over(meta::NodeId::make(), meta::VersionId::make(), nullptr, 8 * MiB);
  s.source_len = 20 * MiB;
  for (auto i : present) s.mark_present(i);
  return s;
}

TEST(Sparse, Geometry) {
  const Sparse s = twenty();
  EXPECT_EQ(s.chunk_count(), 3u);
  EXPECT_EQ(s.source_range(2), (std::pair{16 * MiB, 20 * MiB}));
  EXPECT_EQ(s.all_missing(), (List{0, 1, 2}));
  EXPECT_FALSE(s.is_missing(3));  // starts past the source
}

TEST(Sparse, WhatAWriteNeeds) {
  struct Case {
    const char* what;
    List present;
    std::uint64_t start, end, size;
    List needs;
  } cases[] = {
      {"a write over a whole missing chunk", {}, 0, 8 * MiB, 20 * MiB, {}},
      {"one that leaves out the first byte", {}, 1, 8 * MiB, 20 * MiB, {0}},
      {"one that leaves out the last byte", {}, 0, 8 * MiB - 1, 20 * MiB, {0}},
      {"into the tail, ending before the source does", {}, 16 * MiB, 19 * MiB, 20 * MiB, {2}},
      {"over the whole tail and past it", {}, 16 * MiB, 24 * MiB, 20 * MiB, {}},
      {"past everything: only the tail", {0, 1}, 30 * MiB, 31 * MiB, 20 * MiB, {2}},
      {"past everything with the tail present", {2}, 30 * MiB, 31 * MiB, 20 * MiB, {}},
      {"across two missing chunks in part", {}, 4 * MiB, 12 * MiB, 20 * MiB, {0, 1}},
      {"grown file, ending below its size: no tail", {0, 1}, 24 * MiB, 25 * MiB, 26 * MiB, {}},
      {"grown file, inside the tail chunk past the source", {0, 1}, 21 * MiB, 22 * MiB, 25 * MiB, {2}},
      {"an empty write", {}, 5, 5, 20 * MiB, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(twenty(c.present).needs_for_write(c.start, c.end, c.size), c.needs) << c.what;

  // A source that is a multiple of the chunk has no tail chunk.
  Sparse even = twenty();
  even.source_len = 16 * MiB;
  EXPECT_EQ(even.needs_for_write(30 * MiB, 31 * MiB, 16 * MiB), List{});
}

TEST(Sparse, WhatATruncateNeeds) {
  EXPECT_EQ(twenty().needs_for_truncate(5 * MiB, 20 * MiB), List{0});
  EXPECT_EQ(twenty().needs_for_truncate(8 * MiB, 20 * MiB), List{});   // a chunk boundary
  EXPECT_EQ(twenty({0}).needs_for_truncate(5 * MiB, 20 * MiB), List{});  // inside a present chunk
  EXPECT_EQ(twenty().needs_for_truncate(30 * MiB, 20 * MiB), List{2});  // growing: the tail
  EXPECT_EQ(twenty({2}).needs_for_truncate(30 * MiB, 20 * MiB), List{});
}

TEST(Sparse, WritingMarksOnlySourceChunks) {
  Sparse s = twenty();
  s.wrote(20 * MiB, 30 * MiB);  // wholly past the source
  EXPECT_TRUE(s.present.empty());
  EXPECT_FALSE(s.changed);
  s.wrote(7 * MiB, 9 * MiB);
  EXPECT_EQ(s.all_missing(), List{2});
  EXPECT_TRUE(s.changed);
  s.changed = false;
  s.wrote(0, 1);  // already present
  EXPECT_FALSE(s.changed);
}

TEST(Sparse, Plans) {
  using R = SparseRun;
  EXPECT_EQ(twenty().plan(0, 20 * MiB), (std::vector<R>{{0, 20 * MiB, true}}));
  EXPECT_EQ(twenty({0, 1}).plan(0, 16 * MiB), (std::vector<R>{{0, 16 * MiB, false}}));
  EXPECT_EQ(twenty({1}).plan(4 * MiB, 22 * MiB),
            (std::vector<R>{{4 * MiB, 8 * MiB, true}, {8 * MiB, 16 * MiB, false}, {16 * MiB, 20 * MiB, true},
                            {20 * MiB, 22 * MiB, false}}));
  EXPECT_TRUE(twenty().plan(5, 5).empty());
}

TEST(Sparse, NotesRoundTrip) {
  Sparse s = Sparse::over(meta::NodeId::make(), meta::VersionId::make(), nullptr, 10);
  s.source_len = 50;  // five chunks
  for (auto i : {0, 1, 3}) s.mark_present(static_cast<std::uint64_t>(i));
  const std::string note = s.note();
  EXPECT_TRUE(note.ends_with(" 10 50 0-2,3-4")) << note;
  auto back = Sparse::from_note(note, 50);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->present, s.present);
  EXPECT_EQ(back->source, s.source);
  EXPECT_FALSE(back->changed);

  Sparse none = Sparse::over(meta::NodeId::make(), meta::VersionId::make(), nullptr, 10);
  none.source_len = 50;
  EXPECT_TRUE(none.note().ends_with(" 10 50 -"));
  Sparse unknown = Sparse::placeholder(7);
  EXPECT_TRUE(unknown.note().starts_with("v1 - - "));
  EXPECT_FALSE(Sparse::from_note(unknown.note(), 7));  // "-" ids do not read back
}

TEST(Sparse, UnreadableNotes) {
  const std::string ids = meta::NodeId::make().text() + " " + meta::VersionId::make().text();
  const std::string bad[] = {
      "v1 " + ids + " 10 50 0-6",      // past ceil(50 / 10)
      "v1 " + ids + " 10 50 3-3",      // a >= b
      "v1 " + ids + " 0 50 -",         // chunk size 0
      "v2 " + ids + " 10 50 -",
      "v1 nope " + meta::VersionId::make().text() + " 10 50 -",
      "v1 " + ids + " 10 50 - ",       // a seventh, empty field
      "v1 " + ids + " 10 50 ",         // an empty last field
      "v1 " + ids + " 10 50 1-x",
      "v1 " + ids + " 10",
  };
  for (const auto& n : bad) EXPECT_FALSE(Sparse::from_note(n, 1000)) << n;
  EXPECT_TRUE(Sparse::from_note("v1 " + ids + " 10 50 1-3,2-5", 1000));  // overlapping runs
}

TEST(Sparse, ADamagedNoteAllocatesOnlyWhatTheFileNeeds) {
  const std::string ids = meta::NodeId::make().text() + " " + meta::VersionId::make().text();
  // One-byte chunks over a source of 2^64 − 1 bytes: the run is valid against the note's own
  // length, but the file is 100 bytes long, so only 100 bits are set.
  auto s = Sparse::from_note("v1 " + ids + " 1 18446744073709551615 0-18446744073709551615", 100);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->source_len, 100u);
  EXPECT_TRUE(s->changed);
  EXPECT_LE(s->present.size(), 2u);
  EXPECT_TRUE(s->all_missing().empty());
  // The placeholder's huge chunk does not overflow any index arithmetic.
  Sparse p = Sparse::placeholder(UINT64_MAX);
  EXPECT_EQ(p.chunk_count(), 1u);
  EXPECT_EQ(p.needs_for_write(UINT64_MAX - 10, UINT64_MAX, 0), List{0});
  EXPECT_EQ(p.plan(UINT64_MAX - 2, UINT64_MAX).size(), 1u);
  p.wrote(0, UINT64_MAX);
  EXPECT_TRUE(p.all_missing().empty());
}

}  // namespace
}  // namespace vorn::engine
