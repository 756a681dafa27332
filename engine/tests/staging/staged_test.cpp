/*
 * Drives a staged record backed by a real temporary file through writes, truncation, failure,
 * cleaning, resealing and sparse filling, then checks the text notes kept beside such a file.
 * Generation counters tie the record's state together: a write raises the generation, and the
 * record stays dirty until it is marked clean through that number. A sparse record takes an extra
 * step, since source chunks that a write only partly covers must be copied in first. Syncing saves
 * the sparse state as an extended attribute, the same mechanism the path-based note functions use
 * for bases, origin and parked state.
 */
#include "vorn/engine/staging/staged.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "vorn/platform/xattr.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::engine {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// The record shares this manual clock, so tests can compare deadlines and timestamps exactly
// instead of allowing for elapsed time.
struct Fixture {
  vorn::testing::TempDir dir;
  std::string path = dir / "node";
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();

  // Repeated calls open the same path without truncating it, so records made from one fixture
  // share file contents but start with separate in-memory state.
  Staged make() {
    Staged s;
    s.file = platform::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT, 0600));
    EXPECT_TRUE(s.file.ok());
    s.clock = clock;
    s.last_write = clock->now();
    return s;
  }
};

TEST(Staged, WritesTruncatesAndReads) {
  Fixture f;
  Staged s = f.make();
  ASSERT_TRUE(s.write_at(0, bytes("hello"), 10));
  EXPECT_EQ(s.size, 5u);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_TRUE(s.dirty());
  EXPECT_EQ(s.dirty_since, f.clock->now());
  EXPECT_EQ(s.written_through, 5u);
  EXPECT_EQ(s.modified_ms, 10u);

  // Bytes 5 to 10 stay a hole, so the unbroken prefix still ends at 5 although the size becomes 10
  // + 3 = 13.
  ASSERT_TRUE(s.write_at(10, bytes("gap"), 11));  // starts past the written prefix
  EXPECT_EQ(s.written_through, 5u);
  EXPECT_EQ(s.size, 13u);
  // The prefix grows to 5 + 6 = 11, the end of this write; it does not jump to 13, even though
  // bytes 11 and 12 were written earlier.
  ASSERT_TRUE(s.write_at(5, bytes("_world"), 12));  // starts inside it: extends it
  EXPECT_EQ(s.written_through, 11u);

  EXPECT_EQ(text(s.read_at(0, 5).value()), "hello");
  EXPECT_EQ(text(s.read_at(11, 100).value()), "ap");  // cut to the size
  EXPECT_TRUE(s.read_at(13, 5).value().empty());
  EXPECT_TRUE(s.read_at(99, 5).value().empty());

  // Set by hand to the full size, to show that truncation pulls this mark back along with the
  // written prefix.
  s.streamed_through = 13;
  ASSERT_TRUE(s.truncate(4, 13));
  EXPECT_EQ(s.size, 4u);
  EXPECT_EQ(s.written_through, 4u);
  EXPECT_EQ(s.streamed_through, 4u);
  EXPECT_EQ(text(s.read_at(0, 100).value()), "hell");
  // Two bytes at this offset would end beyond the 64-bit range, so the write is refused with an
  // error instead of wrapping to a small end.
  EXPECT_EQ(s.write_at(UINT64_MAX - 1, bytes("xy"), 1).error(), EngineError::io_errno(EFBIG));
}

TEST(Staged, RetiredRecordsRefuseChanges) {
  Fixture f;
  Staged s = f.make();
  s.retired = true;
  const EngineError retired = EngineError::io_other(std::string(retired_text));
  EXPECT_EQ(s.write_at(0, bytes("x"), 1).error(), retired);
  EXPECT_EQ(s.truncate(0, 1).error(), retired);
  EXPECT_EQ(s.copy_in(0, bytes("x")).error(), retired);
  EXPECT_FALSE(s.begin_reseal(meta::VersionId::make(), 1));
  EXPECT_EQ(s.generation, 0u);
}

// The wait doubles from 2 seconds and is capped at 60, so the sixth failure waits 60 rather than
// 64. With a limit of 8, seven failures schedule a retry and the eighth parks the record, which
// also clears the retry time. A permanent failure parks at once, whatever the limit.
TEST(Staged, FailuresBackOffThenPark) {
  Fixture f;
  Staged s = f.make();
  const std::chrono::seconds waits[] = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (auto w : waits) {
    EXPECT_FALSE(s.note_failure("the store is slow", false, 8));
    EXPECT_EQ(*s.retry_at, f.clock->now() + w);
  }
  EXPECT_TRUE(s.note_failure("the store is slow", false, 8));
  ASSERT_TRUE(s.parked);
  EXPECT_FALSE(s.parked->permanent);
  EXPECT_FALSE(s.retry_at);

  Staged once = f.make();
  EXPECT_TRUE(once.note_failure("x", false, 1));
  Staged perm = f.make();
  EXPECT_TRUE(perm.note_failure("refused for good", true, 8));
  EXPECT_TRUE(perm.parked->permanent);
  EXPECT_EQ(perm.parked->at_ms, 1767225600000u);  // the manual clock's calendar time
}

TEST(Staged, CleanMarksAndReseals) {
  Fixture f;
  Staged s = f.make();
  ASSERT_TRUE(s.write_at(0, bytes("a"), 1));
  ASSERT_TRUE(s.write_at(1, bytes("b"), 2));
  // The manifest is remembered for generation 1 while the record is already at 2; marking clean
  // drops it even though the record stays dirty.
  s.remember_manifest(1, model::Manifest{});
  s.failures = 3;
  s.mark_clean(1);  // a write came after the frozen generation
  EXPECT_TRUE(s.dirty());
  EXPECT_TRUE(s.dirty_since);
  EXPECT_FALSE(s.remembered);
  EXPECT_EQ(s.failures, 0u);
  EXPECT_FALSE(s.begin_reseal(meta::VersionId::make(), 5));  // dirty
  s.mark_clean(2);
  EXPECT_FALSE(s.dirty());
  EXPECT_FALSE(s.dirty_since);
  s.failures = 2;
  s.mark_clean(1);  // lower: clean_through stays, the failure state still clears
  EXPECT_EQ(s.clean_through, 2u);
  EXPECT_EQ(s.failures, 0u);

  // A reseal makes a clean record dirty without new content, which is why it is refused while real
  // changes are pending.
  const auto v = meta::VersionId::make();
  ASSERT_TRUE(s.begin_reseal(v, 7));
  EXPECT_TRUE(s.dirty());
  EXPECT_EQ(s.reseal, v);
  ASSERT_TRUE(s.write_at(0, bytes("z"), 8));
  EXPECT_FALSE(s.reseal);  // a real change replaces the reseal
}

TEST(Staged, SparseCopyInAndNotes) {
  Fixture f;
  Staged s = f.make();
  Sparse sp = Sparse::over(meta::NodeId::make(), meta::VersionId::make(), nullptr, 4);
  sp.source_len = 10;  // chunks [0,4) [4,8) [8,10)
  s.sparse = sp;
  s.size = 10;
  // Bytes 1 to 3 cover only part of missing chunk 0, so accepting them would leave the rest of
  // that chunk unfilled.
  EXPECT_EQ(s.write_at(1, bytes("xx"), 1).error(), EngineError::io_other(std::string(sparse_unfilled_text)));
  // Chunk 2 holds only 10 - 8 = 2 bytes, so three are refused; the length must match the chunk
  // exactly.
  EXPECT_EQ(s.copy_in(2, bytes("abc")).error(), EngineError::io_other(std::string(copy_in_length_text)));
  ASSERT_TRUE(s.copy_in(2, bytes("ab")));  // the tail chunk: exactly what is left
  EXPECT_TRUE(s.sparse->is_present(2));
  ASSERT_TRUE(s.copy_in(2, bytes("zz")));  // already present: nothing written
  ASSERT_TRUE(s.copy_in(7, bytes("whatever")));  // past the source: nothing
  ASSERT_TRUE(s.copy_in(0, bytes("0123")));
  EXPECT_EQ(s.generation, 0u);  // copying in is not a change of content
  ASSERT_TRUE(s.write_at(1, bytes("xx"), 1));
  EXPECT_EQ(text(s.read_at(0, 4).value()), "0xx3");
  EXPECT_EQ(text(s.read_at(8, 2).value()), "ab");

  ASSERT_TRUE(s.sparse->changed);
  // Syncing also writes the sparse note to the file's attribute, and only then are the changed and
  // needs-sync flags expected to be clear.
  ASSERT_TRUE(s.sync_data());
  EXPECT_FALSE(s.sparse->changed);
  EXPECT_FALSE(s.needs_sync);
  EXPECT_EQ(notes::read_text(f.path, notes::sparse_attr), s.sparse->note());
}

TEST(Staged, OwnsTheFileAtAPath) {
  Fixture f;
  Staged s = f.make();
  EXPECT_TRUE(s.owns(f.path).value());
  EXPECT_FALSE(s.owns(f.dir / "missing").value());
  // The open descriptor follows the renamed file, so ownership depends on which file the path now
  // leads to, not on the name.
  ASSERT_EQ(::rename(f.path.c_str(), (f.dir / "moved").c_str()), 0);
  std::fclose(std::fopen(f.path.c_str(), "w"));  // a new file under the old name
  EXPECT_FALSE(s.owns(f.path).value());
}

TEST(StagingNotes, TextsAndParsing) {
  using meta::Base;
  const auto v = meta::VersionId::make();
  const std::vector<Base> bases = {Base::version(v), Base::empty(), Base::unknown()};
  EXPECT_EQ(notes::bases_text(bases), v.text() + " empty unknown");
  EXPECT_EQ(notes::parse_bases(notes::bases_text(bases)), bases);
  EXPECT_TRUE(notes::parse_bases(" \t\n ").empty());
  // An unrecognised word becomes an unknown base rather than being dropped, and a version id is
  // also accepted in braces.
  EXPECT_EQ(notes::parse_bases("  nonsense  {" + v.text() + "} "), (std::vector<Base>{Base::unknown(), Base::version(v)}));

  const Origin o{meta::NodeId::make(), "name\twith a tab"};
  // The id ends at the first tab, so later tabs survive as part of the name.
  EXPECT_EQ(notes::parse_origin(notes::origin_text(o)), o);
  EXPECT_EQ(notes::parse_origin("no tab"), std::nullopt);
  EXPECT_EQ(notes::parse_origin("not-an-id\tname"), std::nullopt);
  EXPECT_EQ(notes::parse_origin(meta::NodeId::ROOT.text() + "\t"), (Origin{meta::NodeId::ROOT, ""}));

  const Parked p{"line\none\ttwo", 123, true};
  // Tabs separate the fields, so tabs and newlines in the reason become spaces; the round trip
  // therefore returns the flattened text, not the original.
  EXPECT_EQ(notes::parked_text(p), "123\t1\tline one two");
  EXPECT_EQ(notes::parse_parked(notes::parked_text(p)), (Parked{"line one two", 123, true}));
  // The reason may be absent and the number may carry a plus sign, but the time and flag are both
  // required. A flag of 2 reads as not permanent.
  EXPECT_EQ(notes::parse_parked("+5\t0"), (Parked{"", 5, false}));
  EXPECT_EQ(notes::parse_parked("5\t2\twhy"), (Parked{"why", 5, false}));
  EXPECT_EQ(notes::parse_parked("5"), std::nullopt);
  EXPECT_EQ(notes::parse_parked("x\t1\twhy"), std::nullopt);
  EXPECT_EQ(notes::parse_parked("\t1\twhy"), std::nullopt);
}

TEST(StagingNotes, ByPath) {
  vorn::testing::TempDir dir;
  const std::string path = dir / "f";
  std::fclose(std::fopen(path.c_str(), "w"));
  EXPECT_TRUE(notes::read_bases(path).empty());
  notes::write_bases(path, std::vector{meta::Base::empty()});
  EXPECT_EQ(notes::read_bases(path), std::vector{meta::Base::empty()});
  notes::write_parked(path, Parked{"r", 1, false});
  EXPECT_EQ(notes::read_parked(path), (Parked{"r", 1, false}));
  notes::remove_xattr(path, notes::parked_attr);
  EXPECT_EQ(notes::read_parked(path), std::nullopt);
  // A value that is not UTF-8 reads as missing.
  const std::uint8_t bad[] = {0xff, 0x09, 0x31};
  ASSERT_TRUE(platform::set_xattr(path, notes::origin_attr, bad));
  EXPECT_EQ(notes::read_origin(path), std::nullopt);
  notes::write_origin(dir / "missing", Origin{});  // a failed write is ignored
}

}  // namespace
}  // namespace vorn::engine
