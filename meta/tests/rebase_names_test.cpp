// Conflict and recovery names: cleaning labels, who an author is shown as, local dates, notes
// within the 255-byte limit, and reading every note the builders write back.
#include "vorn/meta/rebase_names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

namespace vorn::meta::rebase {
namespace {

using names::ConflictNote;
using names::NoteKind;

DeviceId dev(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "30000000-0000-4000-8000-%012x", n);
  return *DeviceId::parse(buf);
}

Author author(std::optional<std::string> label, DeviceId device = DeviceId{}) {
  Author a;
  a.label = std::move(label);
  a.device = device;
  return a;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---- Labels and who ----------------------------------------------------------------------------

TEST(CleanLabel, MapsMarksSpacesAndControls) {
  struct Case {
    std::string label;
    std::string cleaned;
  };
  const Case cases[] = {
      {"Bob's Mac/Pro:  X", "Bob's Mac-Pro-  X"},
      {"a\tb\nc\x01"
       "d\x7f"
       "e",
       "a b cde"},
      {"nel\xc2\x85nbsp\xc2\xa0"
       "c1\xc2\x9f"
       "end",
       "nel nbsp c1end"},                                        // U+0085 is white space, U+009F control
      {"ideo\xe3\x80\x80space", "ideo space"},                   // U+3000
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // letters beyond ASCII stay
      {"bad\xff"
       "byte",
       "bad\xef\xbf\xbd"
       "byte"},                                        // not UTF-8: U+FFFD
      {"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},  // truncated sequence
  };
  for (const Case& c : cases) EXPECT_EQ(names::clean_label(c.label), c.cleaned) << c.label;
}

TEST(AuthorWho, CleansJoinsCutsAndFallsBack) {
  struct Case {
    std::optional<std::string> label;
    DeviceId device;
    std::optional<std::string> who;
  };
  const Case cases[] = {
      {"Bob's Mac/Pro:  X", dev(1), "Bob's Mac-Pro- X"},
      {"  lead and trail  ", dev(1), "lead and trail"},
      {repeat("a", 50), dev(1), repeat("a", 40)},
      {repeat("a", 39) + " bc", dev(1), repeat("a", 39)},        // the cut leaves a trailing space
      {repeat("\xc3\xa9", 41), dev(1), repeat("\xc3\xa9", 40)},  // characters, not bytes
      {"   ", dev(1), "300000000000"},
      {"\x01\x02", dev(1), "300000000000"},
      {std::nullopt, dev(1), "300000000000"},
      {"   ", DeviceId{}, std::nullopt},
      {std::nullopt, DeviceId{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(author(c.label, c.device).who(), c.who) << c.label.value_or("<none>");
}

// ---- Dates -------------------------------------------------------------------------------------

TEST(AuthorDate, CivilDatesWithSaturatingOffsets) {
  constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
  constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t at_ms;
    std::int64_t offset_s;
    std::string date;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01"},
      {0, -3600, "1970-01-01"},  // before the epoch counts as the epoch
      {5, i64_min, "1970-01-01"},
      {86399999, 0, "1970-01-01"},
      {86399999, 1, "1970-01-02"},
      {31536000000, -1, "1970-12-31"},
      {951782400000, 0, "2000-02-29"},
      {1709251200000, 0, "2024-03-01"},
      {1709251200000, -3600, "2024-02-29"},
      {253402300799999, 0, "9999-12-31"},
      {253402300800000, 0, "10000-01-01"},
      {u64_max, 0, "584556019-04-03"},
      {u64_max - 10, i64_max, "584556019-04-03"},
  };
  for (const Case& c : cases) {
    Author a;
    const std::int64_t off = c.offset_s;
    a.utc_offset = [off](std::uint64_t) { return off; };
    EXPECT_EQ(a.date(c.at_ms), c.date) << c.at_ms << " " << c.offset_s;
  }
}

TEST(AuthorDate, OffsetFunctionSeesTheTime) {
  Author a;
  std::uint64_t seen = 0;
  a.utc_offset = [&seen](std::uint64_t at) {
    seen = at;
    return std::int64_t{7200};
  };
  EXPECT_EQ(a.date(1709244000000), "2024-03-01");  // 22:00 UTC, midnight two hours east
  EXPECT_EQ(seen, 1709244000000u);
  a.utc_offset = nullptr;  // no function: UTC
  EXPECT_EQ(a.date(1709244000000), "2024-02-29");
}

TEST(AuthorOf, FromStoreFields) {
  const Author none = author_of(std::nullopt, std::nullopt, nullptr, std::nullopt);
  EXPECT_TRUE(none.device.uuid.is_nil());
  EXPECT_EQ(none.label, std::nullopt);
  EXPECT_FALSE(none.keep_branches);
  EXPECT_FALSE(none.branches_off);
  EXPECT_EQ(none.date(86400000), "1970-01-02");

  const Author on = author_of(
      dev(2), "Pixel", [](std::uint64_t) { return std::int64_t{-86400}; }, true);
  EXPECT_EQ(on.device, dev(2));
  EXPECT_EQ(on.label, "Pixel");
  EXPECT_TRUE(on.keep_branches);
  EXPECT_FALSE(on.branches_off);
  EXPECT_EQ(on.date(2 * 86400000), "1970-01-02");

  const Author off = author_of(dev(2), std::nullopt, names::utc, false);
  EXPECT_FALSE(off.keep_branches);
  EXPECT_TRUE(off.branches_off);
}

// ---- Building names ----------------------------------------------------------------------------

TEST(Noted, PlacesTheNoteAndKeepsWithin255Bytes) {
  struct Case {
    const char* what;
    std::string name;
    std::string note;
    std::string result;
  };
  const Case cases[] = {
      {"extension kept", "report.txt", "n", "report (n).txt"},
      {"last dot wins", "archive.tar.gz", "n", "archive.tar (n).gz"},
      {"no extension", "README", "n", "README (n)"},
      {"only dot first", ".bashrc", "n", ".bashrc (n)"},
      {"trailing dot", "trail.", "n", "trail (n)."},
      {"extension just fits", "a." + repeat("x", 249), "n", "a (n)." + repeat("x", 249)},
      {"extension too long", "a." + repeat("x", 250), "n", "a." + repeat("x", 249) + " (n)"},
      {"255 bytes cut to 255", repeat("a", 251) + ".txt", "conflict from Bob",
       repeat("a", 231) + " (conflict from Bob).txt"},
      {"cut on a character start", "a" + repeat("\xc3\xa9", 125) + ".txt", "n",
       "a" + repeat("\xc3\xa9", 123) + " (n).txt"},
      {"cut moved back off a continuation byte", repeat("\xc3\xa9", 125) + ".txt", "n",
       repeat("\xc3\xa9", 123) + " (n).txt"},
      {"note longer than a name", "x", repeat("n", 300), " (" + repeat("n", 300) + ")"},
  };
  for (const Case& c : cases) {
    const std::string got = names::noted(c.name, c.note);
    EXPECT_EQ(got, c.result) << c.what;
    if (c.note.size() < 200) {
      EXPECT_LE(got.size(), 255u) << c.what;
    }
  }
  EXPECT_EQ(names::noted("a" + repeat("\xc3\xa9", 125) + ".txt", "n").size(), 255u);
}

TEST(ConflictNames, NotesNumbersAndAuthors) {
  const Author bob = author("Bob", dev(1));
  const Author nobody = author(std::nullopt);
  const Author device_only = author(std::nullopt, dev(1));
  constexpr std::uint64_t march = 1709251200000;
  EXPECT_EQ(names::conflict_name("a.txt", bob, 0), "a (conflict from Bob).txt");
  EXPECT_EQ(names::conflict_name("a.txt", bob, 1), "a (conflict from Bob 2).txt");
  EXPECT_EQ(names::conflict_name("a.txt", bob, std::numeric_limits<std::uint32_t>::max()),
            "a (conflict from Bob 4294967296).txt");
  EXPECT_EQ(names::conflict_name("a.txt", nobody, 0), "a (conflict from 000000000000).txt");
  EXPECT_EQ(names::conflict_name("a.txt", device_only, 0), "a (conflict from 300000000000).txt");
  EXPECT_EQ(names::recovered_name("notes", bob), "notes (recovered from Bob)");
  EXPECT_EQ(names::recovered_name("notes", nobody), "notes (recovered from 000000000000)");
  EXPECT_EQ(names::conflicted_copy_name("a.txt", bob, march, 0), "a (conflicted copy from Bob 2024-03-01).txt");
  EXPECT_EQ(names::conflicted_copy_name("a.txt", bob, march, 2), "a (conflicted copy from Bob 2024-03-01 3).txt");
  EXPECT_EQ(names::conflicted_copy_name("a.txt", nobody, 0, 0), "a (conflicted copy 1970-01-01).txt");
  EXPECT_EQ(names::conflicted_copy_name("a.txt", device_only, 0, 0),
            "a (conflicted copy from 300000000000 1970-01-01).txt");
}

// ---- Reading names back ------------------------------------------------------------------------

TEST(ConflictNote, ReadsBackWhatTheBuildersWrite) {
  const Author bob = author("Bob Smith", dev(1));
  const Author pixel = author("Pixel 7", dev(1));
  const Author nobody = author(std::nullopt);
  constexpr std::uint64_t march = 1709251200000;
  struct Case {
    std::string name;
    ConflictNote note;
  };
  const Case cases[] = {
      {names::conflict_name("report.txt", bob, 0), {"report.txt", "Bob Smith", NoteKind::ConflictFrom}},
      {names::conflict_name("report.txt", bob, 6), {"report.txt", "Bob Smith", NoteKind::ConflictFrom}},
      {names::conflict_name("a.tar.gz", bob, 0), {"a.tar.gz", "Bob Smith", NoteKind::ConflictFrom}},
      {names::conflict_name(".bashrc", bob, 0), {".bashrc", "Bob Smith", NoteKind::ConflictFrom}},
      {names::conflict_name("x", nobody, 0), {"x", "000000000000", NoteKind::ConflictFrom}},
      {names::recovered_name("notes", bob), {"notes", "Bob Smith", NoteKind::RecoveredFrom}},
      {names::recovered_name("n.md", pixel), {"n.md", "Pixel 7", NoteKind::RecoveredFrom}},
      {names::conflicted_copy_name("report.txt", bob, march, 0), {"report.txt", "Bob Smith", NoteKind::ConflictedCopy}},
      {names::conflicted_copy_name("report.txt", bob, march, 4), {"report.txt", "Bob Smith", NoteKind::ConflictedCopy}},
      {names::conflicted_copy_name("report.txt", nobody, march, 0),
       {"report.txt", std::nullopt, NoteKind::ConflictedCopy}},
      {names::conflicted_copy_name("report.txt", nobody, march, 1),
       {"report.txt", std::nullopt, NoteKind::ConflictedCopy}},
      // A conflict name without a number cannot tell an author's last number from a counter.
      {names::conflict_name("a", pixel, 0), {"a", "Pixel", NoteKind::ConflictFrom}},
      {names::conflict_name("a", pixel, 1), {"a", "Pixel 7", NoteKind::ConflictFrom}},
      // Notes on notes: the rightmost one is read.
      {names::conflicted_copy_name(names::conflict_name("r.txt", bob, 0), nobody, march, 0),
       {"r (conflict from Bob Smith).txt", std::nullopt, NoteKind::ConflictedCopy}},
      // Older copies carried the time as well.
      {"a (conflicted copy 2024-03-01 12.30)", {"a", std::nullopt, NoteKind::ConflictedCopy}},
      {"a (conflicted copy from Bob 2024-03-01 12.30 3).txt", {"a.txt", "Bob", NoteKind::ConflictedCopy}},
  };
  for (const Case& c : cases) {
    auto got = names::conflict_note(c.name);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.note) << c.name;
  }
}

TEST(ConflictNote, NamesThatCarryNoNote) {
  const std::string names_without[] = {
      "plain.txt",
      "plain",
      "a (other note).txt",
      "a (conflict from Bob).tar.gz",         // the dot before the extension follows no ')'
      "a (conflicted copy from 2024-03-01)",  // "from" straight before the date
      "a (conflicted copy 24-03-01)",         // not a date
      "a (conflicted copy Bob 2024-03-01)",   // an author without "from"
      "a (conflicted copy 12.30)",
      "a (conflicted copy 2)",
      "a (conflict from )",
      "a (recovered from )",
      "a (recovered 47f91947)",  // the last resort is not read back
      ")",
  };
  for (const std::string& n : names_without) EXPECT_EQ(names::conflict_note(n), std::nullopt) << n;
}

}  // namespace
}  // namespace vorn::meta::rebase
