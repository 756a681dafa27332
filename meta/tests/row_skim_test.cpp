// The quick look into ledger and reference rows: on every row it answers for, it must find what
// the full parser finds in the same fields, and it must leave to the parser every row the parser
// refuses. Written rows, hand-made odd forms and randomly damaged rows are all held to that.
#include "../src/row_skim.h"

#include <gtest/gtest.h>

#include <random>

#include "test_bytes.h"

namespace vorn::meta {
namespace {

using testing::cbor_text;
using testing::unhex;

VersionEntry entry_with(std::optional<Retired> retired) {
  model::ContentHash h;
  h.bytes.fill(0x5a);
  VersionEntry e;
  e.file = NodeId::make();
  e.version = FileVersion{VersionId::make(), *model::Manifest::make(8, {model::ChunkRef{0, 8, h}}),
                          model::TxnKey::make(), 4};
  e.name = "notes \xC3\xA9t\xC3\xA9.txt";
  e.parent = NodeId::make();
  e.installed_ms = 1000;
  e.retired = std::move(retired);
  e.seq = 7;
  e.by = DeviceId::make();
  return e;
}

std::vector<std::vector<std::uint8_t>> written_entries() {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& r : {std::optional<Retired>{}, std::optional<Retired>(Retired{Retired::Superseded{5}}),
                        std::optional<Retired>(Retired{Retired::Unlinked{6, NodeId::make(), "gone"}}),
                        std::optional<Retired>(Retired{Retired::Dropped{7}}),
                        std::optional<Retired>(Retired{Retired::Branched{8}})})
    out.push_back(encode_entry(entry_with(r)));
  return out;
}

std::vector<std::vector<std::uint8_t>> written_refs() {
  RefRow a;
  a.hash.bytes.fill(3);
  a.count = 2;
  RefRow z = a;
  z.count = 0;
  z.zero_since_ms = 99;
  return {encode_row(a), encode_row(z)};
}

// Holds the quick answer (if any) to the parser's on the same bytes.
void expect_agree_entry(const std::vector<std::uint8_t>& bytes, codec::Tape& tape, bool must_answer) {
  const auto quick = skim::entry(bytes);
  const auto parsed = skim::entry_parsed(bytes, tape);
  if (must_answer) {
    EXPECT_TRUE(quick) << testing::hex(bytes);
  }
  if (!quick) return;
  ASSERT_TRUE(parsed) << testing::hex(bytes) << ": " << parsed.error().text();
  EXPECT_EQ(quick->version, parsed->version) << testing::hex(bytes);
  EXPECT_EQ(quick->retired, parsed->retired) << testing::hex(bytes);
}

void expect_agree_ref(const std::vector<std::uint8_t>& bytes, codec::Tape& tape, bool must_answer) {
  const auto quick = skim::ref_row(bytes);
  const auto parsed = skim::ref_row_parsed(bytes, tape);
  if (must_answer) {
    EXPECT_TRUE(quick) << testing::hex(bytes);
  }
  if (!quick) return;
  ASSERT_TRUE(parsed) << testing::hex(bytes) << ": " << parsed.error().text();
  EXPECT_EQ(quick->count, parsed->count) << testing::hex(bytes);
  EXPECT_EQ(quick->zero_since_ms, parsed->zero_since_ms) << testing::hex(bytes);
}

TEST(RowSkim, AnswersForEveryWrittenRowAsTheParserDoes) {
  codec::Tape tape;
  for (const auto& b : written_entries()) expect_agree_entry(b, tape, true);
  for (const auto& b : written_refs()) expect_agree_ref(b, tape, true);
}

TEST(RowSkim, LeavesOddFormsToTheParser) {
  codec::Tape tape;
  const std::string id = cbor_text("id") + "50" + std::string(32, '1');
  const std::string version = cbor_text("version") + "a1" + id;
  const std::string why = cbor_text("why"), at = cbor_text("at_ms");
  const std::string odd[] = {
      "bf" + version + "ff",                                          // indefinite map
      "a1 c0" + version.substr(0),                                    // a tag before a key
      "a1" + cbor_text("version") + "bf" + id + "ff",                 // indefinite inner map
      "a2" + version + cbor_text("retired") + "a2" + why + cbor_text("dropped") + at + "c2 41 01",  // a bignum
      "a2" + version + cbor_text("retired") + "a3" + why + cbor_text("dropped") + at + "01" + cbor_text("x") + "00",
      "a2" + version + cbor_text("retired") + "82" + cbor_text("dropped") + "01",  // the array form
      "a2" + version + cbor_text("name") + "62 c3 28",                // a text that is not UTF-8
      "a1" + cbor_text("version") + "a1" + cbor_text("id") + "4f" + std::string(30, '1'),  // 15 bytes
      "a2" + version + version,                                       // twice
      "a1" + version.substr(0, version.size() - 2),                   // cut
      "a2" + version + cbor_text("x") + "f0",                         // a reserved simple value
      "a2" + version + cbor_text("x") + "fb 3ff0000000000000",        // a float: taken
      "a2" + version + cbor_text("x") + "9b ffffffffffffffff",        // a count past the bytes left
  };
  for (const auto& h : odd) expect_agree_entry(unhex(h), tape, false);
  // Nesting deeper than the quick look goes, though well within what the parser takes: the row is
  // still read, the long way.
  std::string deep = "a2" + version + cbor_text("x");
  for (int i = 0; i < 40; ++i) deep += "81";
  deep += "00";
  EXPECT_FALSE(skim::entry(unhex(deep)));
  EXPECT_TRUE(glance_entry(unhex(deep), tape));
  std::string shallow = "a2" + version + cbor_text("x") + "81 a1" + cbor_text("k") + "82 00 81 f6";
  EXPECT_TRUE(skim::entry(unhex(shallow)));
  expect_agree_entry(unhex(shallow), tape, true);
  EXPECT_TRUE(skim::entry(unhex("a2" + version + cbor_text("x") + "fb 3ff0000000000000")));
  EXPECT_FALSE(skim::entry(unhex("a2" + version + cbor_text("name") + "62 c3 28")));
  EXPECT_FALSE(skim::entry(unhex("a1" + version.substr(0, version.size() - 2))));
}

// Damage anywhere in a written row: the quick look either gives up or agrees with the parser.
TEST(RowSkim, DamagedRowsNeverGetAnAnswerTheParserWouldNotGive) {
  std::mt19937_64 rng(0x5c1a);
  codec::Tape tape;
  auto damage = [&](std::vector<std::uint8_t> b) {
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
        case 1: b.resize(at); break;
        default: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      }
    }
    return b;
  };
  const auto entries = written_entries();
  const auto refs = written_refs();
  for (int i = 0; i < 20000; ++i) {
    expect_agree_entry(damage(entries[static_cast<std::size_t>(i) % entries.size()]), tape, false);
    expect_agree_ref(damage(refs[static_cast<std::size_t>(i) % refs.size()]), tape, false);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vorn::meta
