// File versions, branches and bases: their CBOR and JSON forms, and the strict and lenient rules
// their readers follow.
#include "vorn/meta/version.h"

#include <gtest/gtest.h>

#include <limits>

#include "test_bytes.h"

namespace vorn::meta {
namespace {

using testing::cbor_hex;
using testing::cbor_of;
using testing::cbor_text;
using testing::hex;
using testing::outcome;
using testing::read_buffered;
using testing::read_json;
using testing::read_strict;
using testing::unhex;

// This constant and the next spell one identifier twice: as 36 characters of UUID text, and as
// CBOR, where 0x50 is the head of a 16-byte byte string and the raw bytes follow. Tests put the
// first into JSON and the second into CBOR and compare both with vid(), so the two have to change
// together.
constexpr std::string_view vid_text = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view vid_hex = "50 11111111222243338444555555555555";

// The parse result is dereferenced without a check, so vid_text has to stay a well-formed UUID.
VersionId vid() { return *VersionId::parse(vid_text); }

// The manifest holds one chunk at offset 0 whose length, 4, equals the chunk size. The default
// time of 7 is part of the fixture: the rows in FileVersionCodec.ReadingRules spell it as the byte
// 07 and compare what they read with this value.
FileVersion sample_version(std::uint64_t committed_ms = 7) {
  model::ContentHash h;
  h.bytes.fill(0xab);
  FileVersion v;
  v.id = vid();
  v.manifest = *model::Manifest::make(4, {model::ChunkRef{0, 4, h}});
  v.txn = model::TxnKey{*codec::Uuid::parse("99999999-8888-4777-8666-555555555555")};
  v.committed_ms = committed_ms;
  return v;
}

// Nested values come from the encoder instead of being written out by hand, so the tests below pin
// the layout around a manifest or a transaction key, not the bytes inside it.
std::string manifest_hex(const FileVersion& v) { return hex(codec::to_cbor(v.manifest)); }
std::string txn_hex(const FileVersion& v) { return hex(codec::to_cbor(v.txn)); }

// A base without data is a bare text string: 67 heads a seven-byte text and 65 a five-byte one. A
// version has data to carry, so it becomes a map with a single pair (a1) whose key is the
// variant's name.
TEST(BaseCodec, WrittenForms) {
  EXPECT_EQ(cbor_of(Base::unknown()), unhex("67 756e6b6e6f776e"));
  EXPECT_EQ(cbor_of(Base::empty()), unhex("65 656d707479"));
  const auto version = cbor_of(Base::version(vid()));
  EXPECT_EQ(version, unhex(std::string("a1 6776657273696f6e ") + std::string(vid_hex)));
  // One byte for the map head, eight for the key with its head and seventeen for the id with its
  // head make 26.
  EXPECT_EQ(version.size(), 26u);
  EXPECT_EQ(codec::to_json(Base::unknown()), "\"unknown\"");
  EXPECT_EQ(codec::to_json(Base::empty()), "\"empty\"");
  EXPECT_EQ(codec::to_json(Base::version(vid())), R"({"version":"11111111-2222-4333-8444-555555555555"})");
}

TEST(BaseCodec, DebugFormsAndEquality) {
  EXPECT_EQ(Base::unknown().debug(), "Unknown");
  EXPECT_EQ(Base::empty().debug(), "Empty");
  EXPECT_EQ(Base::version(vid()).debug(), "Version(VersionId(11111111-2222-4333-8444-555555555555))");
  // A default-constructed base is the unknown one. The tables below use {} as the wanted value of
  // refused rows, where it is not compared.
  EXPECT_EQ(Base{}, Base::unknown());
  EXPECT_EQ(Base::version(vid()), Base::version(vid()));
  EXPECT_NE(Base::version(vid()), Base::version(VersionId{}));
  EXPECT_NE(Base::empty(), Base::unknown());
}

// Read directly from CBOR, a data-carrying variant has to be a definite-length map of exactly one
// pair, its key a name in text or bytes and its id in bytes. The indefinite form (bf ... ff) is
// refused with the same words as an empty map, although it too holds a single pair.
TEST(BaseCodec, StrictReadingTakesOnlyTheWrittenForms) {
  const std::string version_map = std::string("a1 6776657273696f6e ") + std::string(vid_hex);
  struct Case {
    std::string cbor;
    std::string text;
  } cases[] = {
      {"67 756e6b6e6f776e", "ok"},
      {"c1 65 656d707479", "ok"},  // a tag in front is skipped
      {version_map, "ok"},
      {"a1 4776657273696f6e " + std::string(vid_hex), "ok"},  // byte-string key
      {"67 76657273696f6e", "invalid type: unit variant, expected newtype variant"},
      {"65 6d6f766564", "unknown variant `moved`, expected one of `unknown`, `empty`, `version`"},
      {"a1 67756e6b6e6f776e a0", "invalid type: newtype variant, expected unit variant"},
      {"a1 02 " + std::string(vid_hex), "invalid type: integer `2`, expected str or bytes"},
      {"a0", "invalid value: map, expected map with a single key"},
      {"a2 6776657273696f6e " + std::string(vid_hex) + " 6178 00", "invalid value: map, expected map with a single key"},
      {"bf 6776657273696f6e " + std::string(vid_hex) + " ff",
       "invalid value: map, expected map with a single key"},
      {"a1 6776657273696f6e " + cbor_text(vid_text), "invalid type: string, expected a formatted UUID string"},
      {"f6", "invalid type: null, expected enum"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_strict<Base>(unhex(c.cbor))), c.text) << c.cbor;
  // The loop compares outcome texts alone, so the decoded value is checked here once.
  EXPECT_EQ(*read_strict<Base>(unhex(version_map)), Base::version(vid()));
}

// The same type read through read_buffered takes more: a variant by its index (0 unknown, 1 empty,
// 2 version), an empty map as the payload of a variant without data, and an id as text. It also
// refuses something the strict reader skips, a tag, as the last row shows with c1 in front of the
// id.
TEST(BaseCodec, LenientReadingInsideRecords) {
  struct Case {
    std::string cbor;
    std::string text;
    Base want;
  } cases[] = {
      {"a1 67756e6b6e6f776e a0", "ok", Base::unknown()},
      {"a1 00 a0", "ok", Base::unknown()},
      {"a1 01 a0", "ok", Base::empty()},
      {"a1 02 " + std::string(vid_hex), "ok", Base::version(vid())},
      {"a1 6776657273696f6e " + cbor_text(vid_text), "ok", Base::version(vid())},
      {"a1 03 a0", "invalid value: integer `3`, expected variant index 0 <= i < 3", {}},
      {"a1 67756e6b6e6f776e f6", "invalid type: Option value, expected unit variant", {}},
      {"a1 65656d707479 a1 6161 00", "invalid type: map, expected unit variant", {}},
      {"f6", "invalid type: Option value, expected string or map", {}},
      {"a2 00 a0 01 a0", "invalid value: map, expected map with a single key", {}},
      {"67 76657273696f6e", "invalid type: unit variant, expected newtype variant", {}},
      {"a1 6776657273696f6e c1 " + std::string(vid_hex),
       "untagged and internally tagged enums do not support enum input", {}},
  };
  for (const auto& c : cases) {
    auto r = read_buffered<Base>(unhex(c.cbor));
    EXPECT_EQ(outcome(r), c.text) << c.cbor;
    // Refused rows have no value to compare, so `want` counts for accepted ones alone.
    if (r) {
      EXPECT_EQ(*r, c.want) << c.cbor;
    }
  }
}

TEST(BaseCodec, JsonReading) {
  struct Case {
    std::string json;
    std::string text;
    Base want;
  } cases[] = {
      {R"({"version":"11111111-2222-4333-8444-555555555555"})", "ok", Base::version(vid())},
      {R"("unknown")", "ok", Base::unknown()},
      {R"({"unknown":null})", "ok", Base::unknown()},
      {R"({"empty":{}})", "ok", Base::empty()},
      {R"("version")", "invalid type: unit variant, expected newtype variant", {}},
      {R"({"version":"nope"})", "", {}},
      {R"(5)", "invalid type: integer `5`, expected string or map", {}},
  };
  for (const auto& c : cases) {
    auto r = read_json<Base>(c.json);
    // An empty text marks the row whose message ends in the UUID parser's own words. Its fixed
    // beginning is compared, since rfind with position 0 succeeds there only when the message
    // starts with the prefix.
    if (c.text.empty()) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message().rfind("UUID parsing failed: ", 0), 0u) << r.error().message();
      continue;
    }
    EXPECT_EQ(outcome(r), c.text) << c.json;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.json;
    }
  }
}

TEST(FileVersionCodec, WrittenForms) {
  const FileVersion v = sample_version(0);
  // a4 opens a map of four pairs, and the keys follow as id, manifest, txn and committed_ms, each
  // behind its length head. The closing 00 is the time passed to sample_version, so the two have
  // to agree.
  const std::string want = "a4 626964 " + std::string(vid_hex) + " 686d616e6966657374 " + manifest_hex(v) +
                           " 6374786e " + txn_hex(v) + " 6c636f6d6d69747465645f6d73 00";
  EXPECT_EQ(cbor_hex(v), hex(unhex(want)));
  // Ten hex digits are five bytes: the map head a4, the key 62 69 64 and the id's head 50.
  EXPECT_EQ(cbor_hex(v).substr(0, 10), "a462696450");

  const std::string max = cbor_hex(sample_version(std::numeric_limits<std::uint64_t>::max()));
  // The time is the last member, so the encoding ends with its value. The largest 64-bit number
  // takes nine bytes, 1b and eight times ff, which are 18 hex digits.
  EXPECT_EQ(max.substr(max.size() - 18), "1bffffffffffffffff");

  const std::string json = codec::to_json(v);
  EXPECT_EQ(json.rfind(R"({"id":"11111111-2222-4333-8444-555555555555","manifest":{)", 0), 0u) << json;
  EXPECT_NE(json.find(R"(,"txn":"99999999-8888-4777-8666-555555555555","committed_ms":0})"), std::string::npos)
      << json;

  // 0 and 5 fit inside the CBOR head byte, while 2^40 is past 32 bits and needs the eight-byte
  // form. Both the CBOR and the JSON round trip run for each.
  for (std::uint64_t ms : {0ull, 5ull, 1ull << 40}) {
    const FileVersion x = sample_version(ms);
    auto c = read_strict<FileVersion>(cbor_of(x));
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(*c, x);
    auto j = codec::from_json<FileVersion>(codec::to_json(x));
    ASSERT_TRUE(j) << j.error().text();
    EXPECT_EQ(*j, x);
    // A copy shares the chunk list.
    const FileVersion copy = *c;
    // Comparing the pointers, not the contents, is what tells sharing from an equal second list.
    EXPECT_EQ(copy.manifest.chunks.get(), c->manifest.chunks.get());
  }
}

// Every row goes through both readers. The strict one wants a map keyed by names and ids in bytes.
// The buffered one also takes field numbers 0 to 3 as keys, an array of exactly four members in
// field order, and an id as text. Neither forgives a missing or repeated field.
TEST(FileVersionCodec, ReadingRules) {
  const FileVersion v = sample_version();
  const std::string id = "626964 " + std::string(vid_hex);
  const std::string manifest = "686d616e6966657374 " + manifest_hex(v);
  const std::string txn_key = "63 74786e " + txn_hex(v);
  const std::string ms = "6c636f6d6d69747465645f6d73 07";
  struct Case {
    std::string cbor;
    std::string strict;
    std::string lenient;
  } cases[] = {
      // an unknown key with a nested value is skipped
      {"a5 " + id + " 6178 a1 6161 80 " + manifest + " " + txn_key + " " + ms, "ok", "ok"},
      {"a3 " + id + " " + manifest + " " + ms, "missing field `txn`", "missing field `txn`"},
      {"a5 " + id + " " + id + " " + manifest + " " + txn_key + " " + ms, "duplicate field `id`",
       "duplicate field `id`"},
      // field numbers as keys, a higher number skipped like an unknown key
      {"a5 00 " + std::string(vid_hex) + " 01 " + manifest_hex(v) + " 02 " + txn_hex(v) + " 03 07 09 00",
       "invalid type: integer `0`, expected str or bytes", "ok"},
      {"84 " + std::string(vid_hex) + " " + manifest_hex(v) + " " + txn_hex(v) + " 07",
       "invalid type: sequence, expected map", "ok"},
      {"83 " + std::string(vid_hex) + " " + manifest_hex(v) + " " + txn_hex(v),
       "invalid type: sequence, expected map", "invalid length 3, expected struct FileVersion with 4 elements"},
      {"85 " + std::string(vid_hex) + " " + manifest_hex(v) + " " + txn_hex(v) + " 07 07",
       "invalid type: sequence, expected map", "invalid length 5, expected 4 elements in sequence"},
      {"a4 626964 " + cbor_text(vid_text) + " " + manifest + " " + txn_key + " " + ms,
       "invalid type: string, expected a formatted UUID string", "ok"},
      {"05", "invalid type: integer `5`, expected map", "invalid type: integer `5`, expected struct FileVersion"},
  };
  for (const auto& c : cases) {
    auto s = read_strict<FileVersion>(unhex(c.cbor));
    EXPECT_EQ(outcome(s), c.strict) << c.cbor;
    // Accepted rows all describe the same version, whichever form they use, so a single expected
    // value serves the whole table.
    if (s) {
      EXPECT_EQ(*s, v);
    }
    auto l = read_buffered<FileVersion>(unhex(c.cbor));
    EXPECT_EQ(outcome(l), c.lenient) << c.cbor;
    if (l) {
      EXPECT_EQ(*l, v);
    }
  }
}

// Version, state, base and device are fixed, and at_ms is 9, which BranchCodec tests write by hand
// as the byte 09. Only `who` varies.
Branch sample_branch(std::optional<std::string> who) {
  return Branch{sample_version(), model::WriteState::ContentDurable, Base::version(vid()),
                *DeviceId::parse("0123abcd-ef45-6789-abcd-ef0123456789"), std::move(who), 9};
}

TEST(BranchCodec, WhoIsLeftOutWhenAbsent) {
  const auto without = cbor_of(sample_branch(std::nullopt));
  // a5 and a6 are map heads for five and six pairs. An absent `who` drops the pair altogether,
  // while an empty string is a present value and is written as 60, so the two stay distinct after
  // a round trip.
  EXPECT_EQ(without[0], 0xa5);
  EXPECT_EQ(hex(without).find(testing::hex_of_text("who")), std::string::npos);
  const auto empty_who = cbor_of(sample_branch(std::string()));
  EXPECT_EQ(empty_who[0], 0xa6);
  // "who": "" just before "at_ms": 9
  EXPECT_NE(hex(empty_who).find("63" + testing::hex_of_text("who") + "60" + "65" +
                                testing::hex_of_text("at_ms") + "09"),
            std::string::npos);

  for (const auto& who : {std::optional<std::string>{}, std::optional<std::string>(""),
                          std::optional<std::string>("Anna's Mac")}) {
    auto back = read_strict<Branch>(cbor_of(sample_branch(who)));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, sample_branch(who));
  }
}

// The row without `state` lacks `device` as well, yet the refusal names `state`: the first gap in
// the type's own field order is reported, whatever order the keys arrive in. A `who` of null
// counts as absent.
TEST(BranchCodec, ReadingRules) {
  const Branch b = sample_branch(std::nullopt);
  const std::string version = cbor_text("version") + hex(cbor_of(b.version));
  const std::string state = cbor_text("state") + hex(codec::to_cbor(b.state));
  const std::string base = cbor_text("base") + hex(cbor_of(b.base));
  const std::string device = cbor_text("device") + hex(codec::to_cbor(b.device));
  const std::string at = cbor_text("at_ms") + "09";
  const std::string who_null = cbor_text("who") + "f6";
  struct Case {
    std::string cbor;
    std::string text;
  } cases[] = {
      {"a6 " + version + state + base + device + who_null + at, "ok"},
      {"a4 " + version + " " + base + " " + at + " " + who_null, "missing field `state`"},
      {"a5 " + at + " " + device + " " + base + " " + state + " " + version, "ok"},
      // strict reading: a base inside a snapshot's branch takes only the written forms
      {"a5 " + version + state + cbor_text("base") + "a1 00 a0" + device + at,
       "invalid type: integer `0`, expected str or bytes"},
      {"85 00 00 00 00 00", "invalid type: sequence, expected map"},
  };
  for (const auto& c : cases) {
    auto r = read_strict<Branch>(unhex(c.cbor));
    EXPECT_EQ(outcome(r), c.text) << c.cbor;
    if (r) {
      EXPECT_EQ(*r, b);
      // The first row came in with six pairs, one of them a null `who`. Encoding the result gives
      // five again, so a null does not survive a read and a write.
      EXPECT_EQ(cbor_of(*r), cbor_of(b));  // read back without "who"
    }
  }
}

}  // namespace
}  // namespace vorn::meta
