// Read plans over a manifest: the pieces for a range, the range errors and their order, and
// manifests that break their own rules (as they may when they come back from disk or a peer).
#include "vorn/model/plan.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vorn::model {
namespace {

ChunkRef ref(std::uint64_t offset, std::uint32_t len) {
  ChunkRef c{offset, len, {}};
  c.hash.bytes.fill(static_cast<std::uint8_t>(offset * 7 + len));
  return c;
}

Manifest raw(std::uint64_t len, std::vector<ChunkRef> chunks) {
  Manifest m;
  m.len = len;
  m.chunks = chunks_in(std::move(chunks));
  return m;
}

// "(index, from, to) ..." for a plan, else the error's text. Checks every plan's shape on the way:
// each piece non-empty and inside its chunk, copied from the manifest, indexes consecutive, and
// the lengths adding up to the range.
std::string plan_text(const Manifest& m, std::uint64_t start, std::uint64_t end) {
  auto plan = plan_read(m, start, end);
  if (!plan) return plan.error().text();
  std::string out;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < plan->size(); ++i) {
    const ChunkSlice& s = (*plan)[i];
    EXPECT_LT(s.from, s.to);
    EXPECT_LE(s.to, s.chunk.len);
    EXPECT_LT(s.index, m.chunk_list().size());
    if (s.index < m.chunk_list().size()) {
      EXPECT_EQ(s.chunk, m.chunk_list()[s.index]);
    }
    if (i > 0) {
      EXPECT_EQ(s.index, (*plan)[i - 1].index + 1);
      EXPECT_EQ(s.from, 0u);
    }
    total += s.to - s.from;
    if (!out.empty()) out += " ";
    out += "(" + std::to_string(s.index) + ", " + std::to_string(s.from) + ", " + std::to_string(s.to) + ")";
  }
  EXPECT_EQ(total, end - start);
  return out;
}

TEST(PlanRead, PiecesOfATenByteFile) {
  const Manifest m = *Manifest::make(4, {ref(0, 4), ref(4, 4), ref(8, 2)});
  struct Case {
    std::uint64_t start, end;
    const char* expect;
  } cases[] = {
      {0, 10, "(0, 0, 4) (1, 0, 4) (2, 0, 2)"},
      {2, 3, "(0, 2, 3)"},
      {4, 8, "(1, 0, 4)"},  // the chunk that starts at 8 is not touched
      {3, 5, "(0, 3, 4) (1, 0, 1)"},
      {9, 10, "(2, 1, 2)"},
      {0, 11, "read range ends at 11, past the file's 10 bytes"},
      {7, 5, "read range 7..5 is inverted"},
      {12, 11, "read range 12..11 is inverted"},  // the inversion test comes first
      {5, 5, ""},
      {10, 10, ""},
      {11, 11, "read range ends at 11, past the file's 10 bytes"},  // the end test comes before the empty test
  };
  for (const auto& c : cases) EXPECT_EQ(plan_text(m, c.start, c.end), c.expect) << c.start << ".." << c.end;
}

TEST(PlanRead, AnEmptyFile) {
  const Manifest empty = *Manifest::make(4, {});
  EXPECT_EQ(plan_text(empty, 0, 0), "");
  auto r = plan_read(empty, 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "PastEnd { end: 1, len: 0 }");
  EXPECT_EQ(plan_read(empty, 1, 0).error().debug(), "Inverted { start: 1, end: 0 }");
}

TEST(PlanRead, LargeOffsetsStayExact) {
  // Chunks beyond 4 GiB: the pieces' positions are relative to their chunk, which is 32-bit.
  constexpr std::uint64_t big = std::uint64_t{1} << 40;
  const Manifest m = *Manifest::make(4, {ref(0, 0xffffffffu), ref(0xffffffffu, 0xffffffffu)});
  EXPECT_EQ(plan_text(m, 0xfffffffeu, 0x100000001u), "(0, 4294967294, 4294967295) (1, 0, 2)");
  EXPECT_EQ(plan_text(m, 0, big), "read range ends at 1099511627776, past the file's 8589934590 bytes");
}

TEST(PlanRead, ABrokenManifestIsRefusedNotTrusted) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    Manifest m;
    std::uint64_t start, end;
    const char* expect;
  } cases[] = {
      // no chunk at or before the start: no chunks under a length, or a first chunk not at 0
      {raw(5, {}), 0, 1, "no chunk of the manifest holds byte 0"},
      {raw(5, {}), 2, 5, "no chunk of the manifest holds byte 2"},
      {raw(10, {ref(3, 7)}), 0, 2, "no chunk of the manifest holds byte 0"},
      {raw(10, {ref(3, 7)}), 4, 6, "(0, 1, 3)"},  // bytes the manifest does place are still planned
      // a gap between chunks, met at the start or along the way
      {raw(10, {ref(0, 4), ref(8, 2)}), 0, 10, "no chunk of the manifest holds byte 4"},
      {raw(10, {ref(0, 4), ref(8, 2)}), 5, 6, "no chunk of the manifest holds byte 5"},
      {raw(10, {ref(0, 4), ref(8, 2)}), 8, 10, "(1, 0, 2)"},
      // overlapping chunks, and an empty chunk along the way
      {raw(6, {ref(0, 4), ref(2, 4)}), 0, 6, "no chunk of the manifest holds byte 4"},
      {raw(10, {ref(0, 4), ref(4, 0), ref(4, 6)}), 0, 10, "no chunk of the manifest holds byte 4"},
      // chunks that end before the declared length does
      {raw(10, {ref(0, 4)}), 2, 8, "no chunk of the manifest holds byte 4"},
      {raw(10, {ref(0, 4)}), 6, 8, "no chunk of the manifest holds byte 6"},
      // a chunk whose end lies past 2^64: nothing wraps
      {raw(top, {ref(0, 4), ref(top - 2, 4)}), 0, top, "no chunk of the manifest holds byte 4"},
      {raw(top, {ref(top - 3, 10)}), top - 3, top, "(0, 0, 3)"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.m.validate());
    EXPECT_EQ(plan_text(c.m, c.start, c.end), c.expect) << c.start << ".." << c.end;
  }
  auto r = plan_read(raw(5, {}), 1, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "NoChunkAt { at: 1 }");
}

}  // namespace
}  // namespace vorn::model
