// Version-ledger entries and retirements: their CBOR form and what the readers take and refuse.
#include "vorn/meta/ledger.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace vorn::meta {
namespace {

using testing::cbor_of;
using testing::cbor_text;
using testing::hex;
using testing::outcome;
using testing::unhex;

// The same id as text and as CBOR bytes, 0x50 being the head for sixteen bytes. The tests match
// one against the other, so both constants must change together.
constexpr std::string_view parent_text = "0123abcd-ef45-4789-abcd-ef0123456789";
constexpr std::string_view parent_hex = "50 0123abcdef454789abcdef0123456789";

NodeId parent_id() { return *NodeId::parse(parent_text); }

// Fixed ids, times and a constant hash keep the encoded bytes the same on each run. The
// dereferences assume that the texts parse and that make accepts a single chunk of 8 bytes.
FileVersion sample_version() {
  model::ContentHash h;
  h.bytes.fill(0x33);
  FileVersion v;
  v.id = *VersionId::parse("11111111-2222-4333-8444-555555555555");
  v.manifest = *model::Manifest::make(8, {model::ChunkRef{0, 8, h}});
  v.txn = model::TxnKey{*codec::Uuid::parse("99999999-8888-4777-8666-555555555555")};
  v.committed_ms = 4;
  return v;
}

// The parameters are the parts the tests vary. installed_ms and seq are also spelled out as hex in
// the expected bytes, 1000 as 1903e8 and 42 as 182a, so a change here must be made there too.
VersionEntry sample_entry(std::optional<Retired> retired = std::nullopt, std::optional<DeviceId> by = std::nullopt,
                          bool failed = false) {
  VersionEntry e;
  e.file = *NodeId::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  e.version = sample_version();
  e.name = "report.pdf";
  e.parent = parent_id();
  e.installed_ms = 1000;
  e.retired = std::move(retired);
  e.content_failed = failed;
  e.seq = 42;
  e.by = by;
  return e;
}

// Calls the codec directly, with no entry around the value. Bytes that are not well-formed CBOR
// come back as an error from the parse step, before the codec runs. The tape and the bytes are
// locals that live until read has returned.
codec::Result<Retired> read_retired(const std::string& h) {
  codec::Tape tape;
  const auto bytes = unhex(h);
  if (auto p = codec::parse_cbor(bytes, tape); !p) return std::unexpected(p.error());
  return codec::Codec<Retired>::read(tape.root(), codec::Ctx{});
}

// The first five fields as hex, without a map head, so each caller puts its own count in front: a5
// for these alone, a6 with one more pair. installed_ms has to stay last, because ReadingRules cuts
// the string before that key and also replaces its value by position.
std::string head_fields(const VersionEntry& e) {
  return cbor_text("file") + hex(codec::to_cbor(e.file)) + cbor_text("version") + hex(cbor_of(e.version)) +
         cbor_text("name") + cbor_text(e.name) + cbor_text("parent") + hex(codec::to_cbor(e.parent)) +
         cbor_text("installed_ms") + "1903e8";
}

TEST(VersionEntryCodec, WrittenForm) {
  const VersionEntry plain = sample_entry();
  // Without a device, by is left out entirely, while an absent retirement is written as null, f6.
  // The five head fields and these three make eight, hence a8 below.
  const std::string tail = cbor_text("retired") + "f6" + cbor_text("content_failed") + "f4" + cbor_text("seq") + "182a";
  // Passing the expected text through unhex and hex gives both sides the same form, without the
  // spaces that keep the literals readable.
  EXPECT_EQ(hex(encode_entry(plain)), hex(unhex("a8" + head_fields(plain) + tail)));

  const DeviceId by = *DeviceId::parse("0123abcd-ef45-6789-abcd-ef0123456789");
  const VersionEntry with_by = sample_entry(Retired{Retired::Superseded{5}}, by, true);
  const std::string h = hex(encode_entry(with_by));
  // The by entry raises the count to nine.
  EXPECT_EQ(h.substr(0, 2), "a9");
  // by comes last: its key takes 3 bytes and the id 17, and these 20 bytes are 40 hex digits.
  EXPECT_EQ(h.substr(h.size() - 40), hex(unhex(cbor_text("by") + "50 0123abcdef456789abcdef0123456789")));
  // Searching for the run checks that retired and content_failed stand next to each other without
  // needing their offset. f5 is true.
  EXPECT_NE(h.find(hex(unhex(cbor_text("retired") + "a2" + cbor_text("why") + cbor_text("superseded") +
                             cbor_text("at_ms") + "05" + cbor_text("content_failed") + "f5"))),
            std::string::npos);
}

TEST(RetiredCodec, WrittenForms) {
  // The tag why is written first and at_ms second. Dropped and Branched have nothing more, so
  // their maps have two entries; Unlinked adds parent and name and has four.
  EXPECT_EQ(hex(cbor_of(Retired{Retired::Dropped{1}})),
            hex(unhex("a2" + cbor_text("why") + cbor_text("dropped") + cbor_text("at_ms") + "01")));
  EXPECT_EQ(hex(cbor_of(Retired{Retired::Branched{2}})),
            hex(unhex("a2" + cbor_text("why") + cbor_text("branched") + cbor_text("at_ms") + "02")));
  EXPECT_EQ(hex(cbor_of(Retired{Retired::Unlinked{3, parent_id(), "a"}})),
            hex(unhex("a4" + cbor_text("why") + cbor_text("unlinked") + cbor_text("at_ms") + "03" +
                      cbor_text("parent") + std::string(parent_hex) + cbor_text("name") + cbor_text("a"))));
  const Retired u{Retired::Unlinked{3, parent_id(), "a"}};
  EXPECT_EQ(u.at_ms(), 3u);
  EXPECT_EQ(u.why(), "unlinked");
  // The two differ just in the name, so equality has to reach the last field.
  EXPECT_NE(u, (Retired{Retired::Unlinked{3, parent_id(), "b"}}));
  // The same time under different reasons must not compare equal, so the variant itself counts.
  EXPECT_NE((Retired{Retired::Dropped{3}}), (Retired{Retired::Branched{3}}));
}

TEST(VersionEntryCodec, RoundTripsEveryCombination) {
  // No retirement and the four reasons, times two for the device and two for the failure flag,
  // give 20 entries.
  const std::optional<Retired> reasons[] = {
      std::nullopt,
      Retired{Retired::Superseded{7}},
      Retired{Retired::Unlinked{8, parent_id(), "old name"}},
      Retired{Retired::Dropped{9}},
      Retired{Retired::Branched{10}},
  };
  for (const auto& r : reasons)
    for (const auto& by : {std::optional<DeviceId>{}, std::optional<DeviceId>(DeviceId::make())})
      for (bool failed : {false, true}) {
        const VersionEntry e = sample_entry(r, by, failed);
        auto back = decode_entry(encode_entry(e));
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, e);
      }
}

// The sweep's narrow read agrees with the full one on every row this system writes, reusing
// one tape, and refuses what the full read refuses in the fields it reads.
TEST(VersionEntryCodec, AGlanceReadsTheIdAndTheRetirementAsTheFullReadDoes) {
  const std::optional<Retired> reasons[] = {
      std::nullopt,
      Retired{Retired::Superseded{7}},
      Retired{Retired::Unlinked{8, parent_id(), "old name"}},
      Retired{Retired::Dropped{9}},
      Retired{Retired::Branched{10}},
  };
  // One tape serves all glances in this test, the failing ones too, so anything left over from an
  // earlier parse would spoil a later result.
  codec::Tape tape;
  for (const auto& r : reasons)
    for (const auto& by : {std::optional<DeviceId>{}, std::optional<DeviceId>(DeviceId::make())}) {
      const VersionEntry e = sample_entry(r, by, true);
      // The encoded bytes are a temporary that is gone after this statement. The checks below
      // still use g, including the name inside Unlinked, so the glance must hold its own data and
      // not a view into the input.
      auto g = glance_entry(encode_entry(e), tape);
      ASSERT_TRUE(g) << g.error().text();
      EXPECT_EQ(g->version, e.version.id);
      EXPECT_EQ(g->retired, e.retired);
    }

  const std::string head = head_fields(sample_entry());
  // A map body with just the file field, one pair, so it takes the head a1.
  const std::string no_version = cbor_text("file") + hex(codec::to_cbor(sample_entry().file));
  // f7 is undefined and counts as no retirement. ff alone is a break code with nothing to end. In
  // the last row the five fields are complete and a second version follows, which is refused even
  // though both values are the same.
  struct Case {
    std::string cbor;
    std::string text;
  } cases[] = {
      {"a5" + head, "ok"},
      {"a6" + head + cbor_text("retired") + "f7", "ok"},
      {"ff", "unexpected break code at offset 0"},
      {"a1" + no_version, "missing field `version`"},
      {"85 00 00 00 00 00", "invalid type: sequence, expected map"},
      {"a6" + head + cbor_text("retired") + "05",
       "invalid type: integer `5`, expected internally tagged enum Retired"},
      {"a6" + head + cbor_text("version") + hex(cbor_of(sample_version())), "duplicate field `version`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(glance_entry(unhex(c.cbor), tape)), c.text) << c.cbor;
    // For refused input the full read is checked only for refusing too; the wording is compared
    // for the glance alone.
    if (c.text != "ok") {
      EXPECT_FALSE(decode_entry(unhex(c.cbor))) << c.cbor;
    }
  }
  // A version id that is not one: the same refusal as the full read's.
  const auto bad_id = unhex("a5" + no_version + cbor_text("version") + "a1" + cbor_text("id") + "00" +
                            head.substr(head.find(cbor_text("name"))));
  // bad_id has all five fields, but its version is a map with the integer 0 as the id. The failure
  // is checked first, since two results of ok would also be equal on the next line.
  EXPECT_NE(outcome(decode_entry(bad_id)), "ok");
  EXPECT_EQ(outcome(glance_entry(bad_id, tape)), outcome(decode_entry(bad_id)));
}

TEST(VersionEntryCodec, ReadingRules) {
  const VersionEntry e = sample_entry();
  const std::string head = head_fields(e);
  // Each added pair raises the number in the map head: a5 becomes a6 with one extra entry and a7
  // with two. bf opens a map without a count, which ff must close. c2 49 heads a big integer of
  // nine bytes, here 2 to the power 64, one more than an unsigned 64-bit field can hold. 20 is
  // minus one.
  struct Case {
    std::string cbor;
    std::string text;
  } cases[] = {
      // seq, content_failed, retired and by left out; undefined reads as absent; extra nested key
      {"a5" + head, "ok"},
      {"a7" + head + cbor_text("retired") + "f7" + cbor_text("by") + "f6", "ok"},
      {"a6" + head + cbor_text("extra") + "a1" + cbor_text("x") + "a1 00 80", "ok"},
      {"bf" + head + "ff", "ok"},
      {"a4" + head.substr(0, head.find(cbor_text("installed_ms"))), "missing field `installed_ms`"},
      {"a6" + head + cbor_text("name") + cbor_text("x"), "duplicate field `name`"},
      {"a6" + head + "01 00", "invalid type: integer `1`, expected str or bytes"},
      {"85 00 00 00 00 00", "invalid type: sequence, expected map"},
      {"a6" + head + cbor_text("content_failed") + "00", "invalid type: integer `0`, expected bool"},
      {"a6" + head + cbor_text("seq") + "c2 49 010000000000000000", "integer too large"},
      {"a6" + head + cbor_text("seq") + "20", "unexpected negative integer"},
      {"a6" + head + cbor_text("retired") + "05",
       "invalid type: integer `5`, expected internally tagged enum Retired"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_entry(unhex(c.cbor))), c.text) << c.cbor;

  // An ok in the table says only that the read succeeded, so the defaults of the left-out fields
  // are checked here.
  auto minimal = decode_entry(unhex("a5" + head));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->seq, 0u);
  EXPECT_FALSE(minimal->content_failed);
  EXPECT_FALSE(minimal->retired);
  EXPECT_FALSE(minimal->by);

  // A negative installed_ms is refused.
  std::string negative = "a5" + head;
  // The last six digits are 1903e8, the value of installed_ms, and 20 is the one-byte form of
  // minus one. The map keeps its five entries, so the value is the sole thing wrong.
  negative.replace(negative.size() - 6, 6, "20");
  EXPECT_EQ(outcome(decode_entry(unhex(negative))), "unexpected negative integer");
}

TEST(RetiredCodec, ReadingRules) {
  const std::string why = cbor_text("why");
  const std::string at = cbor_text("at_ms");
  // In the array form the variant name comes first and the lengths in the messages leave it out:
  // 85 with unlinked and four more items is reported as length 4. In the map form why may come
  // after other fields, and integer keys are positions among the variant's own fields, so for
  // Unlinked 0 is at_ms, 1 is parent and 2 is name.
  struct Case {
    std::string cbor;
    // A parent given as an array of sixteen integers is refused here, though a version id read
    // directly from CBOR accepts that form. c1 is a tag, and a tagged at_ms is refused as enum
    // input.
    std::string text;
    // Used just for rows that read successfully; in the refusals it is a default value that
    // nothing compares.
    Retired want;
  } cases[] = {
      {"a2" + at + "05" + why + cbor_text("superseded"), "ok", Retired{Retired::Superseded{5}}},
      {"84" + cbor_text("unlinked") + "05" + std::string(parent_hex) + cbor_text("a"), "ok",
       Retired{Retired::Unlinked{5, parent_id(), "a"}}},
      // the parent as text, the name as bytes, fields by position
      {"a4" + why + cbor_text("unlinked") + "00 05 01" + cbor_text(parent_text) + "02 41 61", "ok",
       Retired{Retired::Unlinked{5, parent_id(), "a"}}},
      {"a3" + why + cbor_text("dropped") + at + "01" + cbor_text("extra") + "a0", "ok", Retired{Retired::Dropped{1}}},
      {"82" + cbor_text("branched") + "02", "ok", Retired{Retired::Branched{2}}},
      // refusals
      {"81" + cbor_text("dropped"), "invalid length 0, expected struct variant Retired::Dropped with 1 element", {}},
      {"83" + cbor_text("dropped") + "01 02", "invalid length 2, expected 1 element in sequence", {}},
      {"82" + cbor_text("unlinked") + "05", "invalid length 1, expected struct variant Retired::Unlinked with 3 elements",
       {}},
      {"85" + cbor_text("unlinked") + "05" + std::string(parent_hex) + cbor_text("a") + "00",
       "invalid length 4, expected 3 elements in sequence", {}},
      {"a2" + why + cbor_text("moved") + at + "01",
       "unknown variant `moved`, expected one of `superseded`, `unlinked`, `dropped`, `branched`", {}},
      {"a1" + at + "01", "missing field `why`", {}},
      {"80", "missing field `why`", {}},
      {"a3" + why + cbor_text("dropped") + why + cbor_text("dropped") + at + "01", "duplicate field `why`", {}},
      {"a1" + why + cbor_text("dropped"), "missing field `at_ms`", {}},
      {"a3" + why + cbor_text("unlinked") + at + "01" + cbor_text("name") + cbor_text("a"), "missing field `parent`",
       {}},
      {"a3" + why + cbor_text("dropped") + at + "01" + at + "02", "duplicate field `at_ms`", {}},
      {"a2" + why + cbor_text("dropped") + at + "20", "invalid value: integer `-1`, expected u64", {}},
      {"a2" + why + "00" + at + "01", "invalid type: integer `0`, expected str or bytes", {}},
      {"a2" + why + cbor_text("dropped") + "20 01", "invalid type: integer `-1`, expected field identifier", {}},
      {"a4" + why + cbor_text("unlinked") + at + "01" + cbor_text("parent") +
           "90 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f" + cbor_text("name") + cbor_text("a"),
       "invalid type: sequence, expected a formatted UUID string", {}},
      {cbor_text("dropped"), "invalid type: string, expected internally tagged enum Retired", {}},
      {"a2" + why + cbor_text("dropped") + at + "c1 01", "untagged and internally tagged enums do not support enum input",
       {}},
  };
  for (const auto& c : cases) {
    auto r = read_retired(c.cbor);
    EXPECT_EQ(outcome(r), c.text) << c.cbor;
    // Dereferencing r is valid only on success, and a refusal has already been judged by its text.
    if (r) {
      EXPECT_EQ(*r, c.want) << c.cbor;
    }
  }
}

}  // namespace
}  // namespace vorn::meta
