// Log rows and the records inside them: golden bytes, every reading form, every refusal text.
#include "vorn/meta/wal.h"

#include <gtest/gtest.h>

#include "vorn/testing/codec.h"

namespace vorn::meta {
namespace {

using Bytes = std::vector<std::uint8_t>;
using codec::CborWriter;

Bytes hexb(std::string_view h) { return codec::testing::unhex(h); }

// A few CBOR builders, so that hand-made rows read like what they hold.
Bytes operator+(Bytes a, const Bytes& b) {
  // The left operand is a by-value copy, so appending to it leaves the caller's bytes untouched.
  // This is plain concatenation: nothing checks that a map or array head is followed by as many
  // items as it announces, so a row that gains or loses a member needs its count changed by hand.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes t(std::string_view s) {
  CborWriter w;
  w.text(s);
  return w.take();
}
// Same characters as t() but under a byte-string head. The tests use it for keys given as bytes,
// and for values of the wrong type or length.
Bytes bs(std::string_view s) {
  CborWriter w;
  w.bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  return w.take();
}
// The writer picks the shortest head: u(7) is one byte and u(300) is three, 19 01 2c. Other widths
// or number forms have to be spelled with hexb.
Bytes u(std::uint64_t v) {
  CborWriter w;
  w.uint(v);
  return w.take();
}
// Writes the head alone. The caller appends n keys, each followed by its value.
Bytes m(std::size_t n) {
  CborWriter w;
  w.map(n);
  return w.take();
}
// Also a head alone, to be followed by n items.
Bytes a(std::size_t n) {
  CborWriter w;
  w.array(n);
  return w.take();
}
const Bytes null_{0xf6};
// A tag head has no content of its own. It applies to whatever item is appended next, so its place
// in a sum decides what is tagged.
const Bytes tag1{0xc1};

// The ids below are written three times in this document's rows: parsed here, as CBOR bytes in
// id_cbor and other_cbor, and as text in the JSON tests. Expected records are built from these
// constants and inputs from the other spellings, so all of them have to agree.
const NodeId node = *NodeId::parse("00112233-4455-6677-8899-aabbccddeeff");
const NodeId other = *NodeId::parse("ffeeddcc-bbaa-9988-7766-554433221100");
// Larger than 32 bits, so it is encoded in nine bytes, 1b 00 00 01 8b cf e5 68 00, as the golden
// records show.
constexpr std::uint64_t at = 1700000000000;
const Bytes id_cbor = hexb("50 00112233445566778899aabbccddeeff");
const Bytes other_cbor = hexb("50 ffeeddccbbaa99887766554433221100");

// The argument is spliced in as finished CBOR and may be malformed on purpose. Version 2 holds an
// `entry`, while version-1 rows hold a bare `record` and are spelled out where needed.
Bytes row_v2(const Bytes& entry) { return m(2) + t("v") + u(2) + t("entry") + entry; }
Bytes local(const Bytes& record) { return row_v2(m(2) + t("kind") + t("local") + t("record") + record); }
// Matches WalRecord::Unlink{node, at}, which is the value the tests expect back.
Bytes unlink_record() { return m(3) + t("op") + t("unlink") + t("id") + id_cbor + t("at_ms") + u(at); }

// Folds a result into one string, so that accepted and refused rows fit the same tables.
std::string decode_text(const Bytes& row) {
  auto r = wal::decode(row);
  return r ? std::string("ok") : r.error().text();
}

// Works for local entries alone; a version-1 row qualifies because it decodes to one. The EXPECT
// forms are used because GoogleTest's fatal ASSERT forms need a function returning void. After a
// failure a default Unlink is returned, so the caller carries on with the failure already
// recorded.
WalRecord record_of(const Bytes& row) {
  auto r = wal::decode(row);
  EXPECT_TRUE(r) << r.error().text();
  if (!r) return WalRecord{WalRecord::Unlink{}};
  auto* l = std::get_if<wal::Entry::Local>(&r->v);
  EXPECT_NE(l, nullptr);
  return l ? l->record : WalRecord{WalRecord::Unlink{}};
}

// Pins the stored bytes of a whole row: a map of `v` and `entry`, then the entry's own map of
// `kind` and `local_seq`. The sequence 300 is 0x012c and needs two bytes behind the head 19, hence
// 19 01 2c.
TEST(WalRow, DroppedEntryGoldenBytes) {
  wal::Entry e{wal::Entry::Dropped{300}};
  auto row = wal::encode(e);
  EXPECT_EQ(row, hexb("a2 61 76 02 65 65 6e 74 72 79 a2 64 6b 69 6e 64 67 64 72 6f 70 70 65 64 69 6c 6f 63 61 6c "
                       "5f 73 65 71 19 01 2c"));
  // Ten bytes reach the end of the `entry` key. The inner map head, the kind pair (5 + 8) and the
  // sequence pair (10 + 3) add 27.
  EXPECT_EQ(row.size(), 37u);
  EXPECT_EQ(wal::decode(row), e);
}

// The pairs sit on both sides of the points where a CBOR integer grows. Up to 23 the value lives
// in the head byte, 24 needs one more byte, 256 two and 65536 four. The second number is that
// count of extra bytes.
TEST(WalRow, IntegerHeadWidthsRoundTrip) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 0},     {23, 0},    {24, 1},    {255, 1},
                                                         {256, 2},   {65535, 2}, {65536, 4}, {UINT64_MAX, 8}};
  // Zero needs no extra bytes, so this size is the baseline the others are measured from.
  const std::size_t base = wal::encode({wal::Entry::Dropped{0}}).size();
  for (auto [v, extra] : cases) {
    // The remote entry carries the value in both of its sequence numbers, so each width is also
    // read in the middle of a longer map.
    for (const wal::Entry& e : {wal::Entry{wal::Entry::Dropped{v}},
                                wal::Entry{wal::Entry::Remote{v, DeviceId::make(), v, {WalRecord::Unlink{node, at}}}}}) {
      EXPECT_EQ(wal::decode(wal::encode(e)), e) << v;
    }
    EXPECT_EQ(wal::encode({wal::Entry::Dropped{v}}).size(), base + extra) << v;
  }
}

TEST(WalRow, RemoteDeviceIsSixteenBytesAndTextReadsTheSame) {
  DeviceId dev = *DeviceId::parse("0123abcd-ef45-6789-abcd-ef0123456789");
  wal::Entry e{wal::Entry::Remote{5, dev, 9, {WalRecord::Unlink{node, at}}}};
  auto row = wal::encode(e);
  // The key and its value are searched for as one run: 66 heads the six letters of `device` and 50
  // the sixteen id bytes. Finding the id alone would not show which field it belongs to.
  auto written = hexb("66 646576696365 50 0123abcdef456789abcdef0123456789");
  EXPECT_NE(std::search(row.begin(), row.end(), written.begin(), written.end()), row.end());
  Bytes as_text = row_v2(m(5) + t("kind") + t("remote") + t("gseq") + u(5) + t("device") +
                         t("0123abcd-ef45-6789-abcd-ef0123456789") + t("local_seq") + u(9) + t("record") +
                         unlink_record());
  EXPECT_EQ(wal::decode(as_text), e);
}

// The version decides which member is looked for next: `record` under 1 and `entry` under 2. A
// version-1 row that has only an `entry` is therefore missing its record.
TEST(WalRow, FormatVersions) {
  const Bytes v1 = m(2) + t("v") + u(1) + t("record") + unlink_record();
  EXPECT_EQ(record_of(v1), (WalRecord{WalRecord::Unlink{node, at}}));
  EXPECT_EQ(decode_text(m(2) + t("v") + u(1) + t("entry") + m(0)), "decoding entry: missing field `record`");
  // These rows hold nothing but the version, and the answer is still the version refusal, not a
  // missing field. An unsupported version is reported before the rest of the row is asked for.
  for (std::uint64_t v : {0u, 3u, 65535u})
    EXPECT_EQ(decode_text(m(1) + t("v") + u(v)),
              "entry format version " + std::to_string(v) + " is not supported (up to 2)");
  auto unsupported = wal::decode(m(1) + t("v") + u(3));
  ASSERT_FALSE(unsupported);
  // The refusal has its own alternative in the error, so a caller can tell an unsupported row from
  // a damaged one without parsing the text. 65536 does not fit the 16-bit field and counts as a
  // decoding error instead.
  EXPECT_TRUE(std::holds_alternative<wal::WalError::UnsupportedVersion>(unsupported.error().v));
  EXPECT_EQ(decode_text(m(1) + t("v") + u(65536)), "decoding entry: invalid value: integer `65536`, expected u16");
  auto big = wal::decode(m(1) + t("v") + u(65536));
  EXPECT_TRUE(std::holds_alternative<wal::WalError::Decode>(big.error().v));
  EXPECT_EQ(decode_text(m(0)), "decoding entry: missing field `v`");
  // 20 is the one-byte encoding of -1.
  EXPECT_EQ(decode_text(m(1) + t("v") + hexb("20")), "decoding entry: unexpected negative integer");
  // Tag c2 marks a big number held in a byte string, here nine bytes: 01 and eight zeros, which is
  // 2^64, one more than 64 bits can hold.
  EXPECT_EQ(decode_text(m(1) + t("v") + hexb("c2 49 010000000000000000")), "decoding entry: integer too large");
  // a big number that fits is an ordinary version number
  EXPECT_EQ(decode_text(m(1) + t("v") + hexb("c2 41 03")), "entry format version 3 is not supported (up to 2)");
}

// The envelope is read more loosely than what it contains. Here a tag in front of the map, a key
// or the version is skipped, and so is one inside the value of an unknown key. Inside an entry the
// same tag is refused, as EntryForms shows.
TEST(WalRow, EnvelopeReadingRules) {
  const Bytes entry = m(2) + t("kind") + t("dropped") + t("local_seq") + u(7);
  const wal::Entry dropped{wal::Entry::Dropped{7}};
  // The entry may come before the version that says how to treat it.
  EXPECT_EQ(wal::decode(m(2) + t("entry") + entry + t("v") + u(2)), dropped);
  EXPECT_EQ(wal::decode(m(3) + t("x") + a(1) + tag1 + u(1) + t("v") + u(2) + t("entry") + entry), dropped);
  EXPECT_EQ(wal::decode(tag1 + m(2) + tag1 + t("v") + tag1 + u(2) + bs("entry") + entry), dropped);
  // indefinite-length maps are maps too
  EXPECT_EQ(wal::decode(hexb("bf") + t("v") + u(2) + t("entry") + entry + hexb("ff")), dropped);
  // bytes after the row are not looked at
  EXPECT_EQ(wal::decode(row_v2(entry) + m(0)), dropped);

  // Loose reading has limits: the row has to be a map, keys have to be text or bytes, so field
  // numbers do not work at this level, and neither known key may appear twice.
  struct Case {
    Bytes row;
    const char* text;
  } cases[] = {
      {a(0), "invalid type: sequence, expected map"},
      {m(3) + u(1) + u(1) + t("v") + u(2) + t("entry") + entry, "invalid type: integer `1`, expected str or bytes"},
      {m(3) + t("v") + u(2) + t("v") + u(2) + t("entry") + entry, "duplicate field `v`"},
      {m(1) + t("v") + u(2), "missing field `entry`"},
      {m(3) + t("v") + u(2) + t("entry") + entry + t("entry") + entry, "duplicate field `entry`"},
  };
  // The prefix is added here, so the table holds only the part after it.
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.row), std::string("decoding entry: ") + c.text) << c.text;
  // truncated and over-deep rows are refused by the reader itself
  Bytes good = wal::encode(dropped);
  // Tries every proper prefix of a valid row, from no bytes at all to one byte short. Each has to
  // end in a decoding error. The exact words depend on where the cut falls, so only the prefix is
  // compared.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    Bytes part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_TRUE(decode_text(part).starts_with("decoding entry: ")) << cut;
  }
  Bytes deep;
  // Builds 254 one-element arrays around a single 0. The row's map and one more a(1) in the next
  // check bring the depth to 254 + 2 = 256, and a second a(1) makes 257.
  for (int i = 0; i < 254; ++i) deep = deep + a(1);
  deep = deep + u(0);
  // 256 levels, the row's own map counted, still read; 257 do not
  EXPECT_EQ(decode_text(m(3) + t("x") + a(1) + deep + t("v") + u(2) + t("entry") + entry), "ok");
  // The limit holds even though the nesting sits under an unknown key whose value is otherwise
  // ignored: skipping a value still walks through it.
  EXPECT_TRUE(decode_text(m(3) + t("x") + a(1) + a(1) + deep + t("v") + u(2) + t("entry") + entry)
                  .starts_with("decoding entry: arrays and maps nest too deep"));
}

TEST(WalRow, EntryForms) {
  // DeviceId and NodeId wrap the same UUID type, so the bytes of `other` serve for the device too,
  // and other_cbor can stand in both places.
  const wal::Entry remote{wal::Entry::Remote{4, DeviceId{other.uuid}, 8, {WalRecord::Unlink{node, at}}}};
  // Leaves `kind` out so that it can be placed last. The reader then meets the fields before it
  // knows which variant they belong to.
  const Bytes fields = t("gseq") + u(4) + t("device") + other_cbor + t("local_seq") + u(8) + t("record") + unlink_record();
  EXPECT_EQ(wal::decode(row_v2(m(5) + fields + t("kind") + t("remote"))), remote);
  EXPECT_EQ(wal::decode(row_v2(m(6) + bs("kind") + t("remote") + bs("gseq") + u(4) + bs("device") + other_cbor +
                               bs("local_seq") + u(8) + bs("record") + unlink_record() + t("note") + m(0))),
            remote);
  // Numbered keys count the variant's own fields from 0: gseq, device, local_seq, record. The kind
  // is not among them and keeps its name.
  EXPECT_EQ(wal::decode(row_v2(m(5) + t("kind") + t("remote") + u(0) + u(4) + u(1) + other_cbor + u(2) + u(8) + u(3) +
                               unlink_record())),
            remote);
  // In an array the kind comes first and the fields follow in declared order, without names.
  EXPECT_EQ(wal::decode(row_v2(a(3) + t("rewrite") + u(7) + unlink_record())),
            (wal::Entry{wal::Entry::Rewrite{7, {WalRecord::Unlink{node, at}}}}));
  // a tag in front of the kind's value is skipped
  EXPECT_EQ(wal::decode(row_v2(m(2) + t("kind") + tag1 + t("dropped") + t("local_seq") + u(7))),
            (wal::Entry{wal::Entry::Dropped{7}}));

  // Lengths in the array messages leave the kind out: a(1) holding just `dropped` has length 0,
  // and a(3) with 7 and 8 has length 2. Big numbers are refused here even when small, so c2 41 07
  // is reported as a u128, unlike the row's version. Tag c3 stands for -1 - n: sixteen bytes
  // starting with 7f give -2^127, the lowest i128, and sixteen times ff would go below it, hence
  // "integer too large".
  struct Case {
    Bytes entry;
    const char* text;
  } cases[] = {
      {a(1) + t("dropped"), "invalid length 0, expected struct variant Entry::Dropped with 1 element"},
      {a(3) + t("dropped") + u(7) + u(8), "invalid length 2, expected 1 element in sequence"},
      {a(2) + t("remote") + u(1), "invalid length 1, expected struct variant Entry::Remote with 4 elements"},
      {a(0), "missing field `kind`"},
      {m(1) + t("local_seq") + u(7), "missing field `kind`"},
      {m(2) + t("kind") + t("Local") + t("record") + unlink_record(),
       "unknown variant `Local`, expected one of `local`, `remote`, `rewrite`, `dropped`"},
      {m(1) + t("kind") + u(0), "invalid type: integer `0`, expected str or bytes"},
      {m(3) + t("kind") + t("dropped") + t("kind") + t("dropped") + t("local_seq") + u(7), "duplicate field `kind`"},
      {m(3) + t("kind") + t("dropped") + t("local_seq") + u(7) + t("local_seq") + u(7), "duplicate field `local_seq`"},
      {m(2) + t("kind") + t("remote") + t("record") + unlink_record(), "missing field `gseq`"},
      {m(2) + t("kind") + t("remote") + t("gseq") + u(1), "missing field `device`"},
      {m(1) + t("kind") + t("local"), "missing field `record`"},
      {m(2) + t("kind") + t("dropped") + t("local_seq") + hexb("20"), "invalid value: integer `-1`, expected u64"},
      {m(2) + t("kind") + t("dropped") + t("local_seq") + t("7"), "invalid type: string \"7\", expected u64"},
      {m(2) + t("kind") + t("dropped") + hexb("20") + u(7), "invalid type: integer `-1`, expected field identifier"},
      {m(2) + t("kind") + t("dropped") + t("local_seq") + tag1 + u(7),
       "untagged and internally tagged enums do not support enum input"},
      {a(2) + t("dropped") + tag1 + u(7), "untagged and internally tagged enums do not support enum input"},
      {m(3) + t("kind") + t("dropped") + t("local_seq") + u(7) + t("x") + tag1 + u(0),
       "untagged and internally tagged enums do not support enum input"},
      {m(2) + t("kind") + t("dropped") + t("local_seq") + hexb("c2 41 07"),
       "invalid type: integer `7` as u128, expected any value"},
      {m(2) + t("kind") + t("dropped") + t("local_seq") + hexb("c3 50 7fffffffffffffffffffffffffffffff"),
       "invalid type: integer `-170141183460469231731687303715884105728` as i128, expected any value"},
      {m(2) + t("kind") + t("dropped") + t("local_seq") + hexb("c3 50 ffffffffffffffffffffffffffffffff"),
       "integer too large"},
      {tag1 + m(2) + t("kind") + t("dropped") + t("local_seq") + u(7),
       "invalid type: enum, expected internally tagged enum Entry"},
      {u(5), "invalid type: integer `5`, expected internally tagged enum Entry"},
      {m(5) + t("kind") + t("remote") + t("gseq") + u(1) + t("device") + bs("short") + t("local_seq") + u(1) +
           t("record") + unlink_record(),
       "UUID parsing failed: invalid length: expected 16 bytes, found 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text(row_v2(c.entry)), std::string("decoding entry: ") + c.text) << c.text;
}

// ---- Records -----------------------------------------------------------------------------------

FileVersion sample_version() {
  // The chunk size is 4 and the single chunk is 3 bytes long, so the manifest's total length is 3.
  // version_text further down spells this same version in JSON, and a change here has to be
  // repeated there.
  auto manifest = model::Manifest::make(4, {model::ChunkRef{0, 3, model::ContentHash{}}});
  return FileVersion{*VersionId::parse("0000000a-0000-4000-8000-00000000000b"), *manifest,
                     model::TxnKey{codec::Uuid::parse("0000000c-0000-4000-8000-00000000000d").value()}, 12};
}

// The two set-xattr rows differ only in the value. The bytes {1, 200} are written as an array of
// integers, 82 01 18 c8, where 200 needs an extra byte because it is above 23. A removal is a
// single f6, so the lengths are 74 and 71. The mode is octal: 0644 is 420, or 0x1a4, written 19 01
// a4.
TEST(WalRecordCodec, GoldenRecords) {
  struct Case {
    WalRecord record;
    const char* bytes;
    std::size_t len;
  } cases[] = {
      {{WalRecord::Unlink{node, at}},
       "a3 62 6f 70 66 75 6e 6c 69 6e 6b 62 69 64 50 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 65 61 74 5f 6d 73 "
       "1b 00 00 01 8b cf e5 68 00",
       46},
      {{WalRecord::SetXattr{node, "user.note", std::vector<std::uint8_t>{0x01, 0xc8}, at}},
       "a5 62 6f 70 69 73 65 74 2d 78 61 74 74 72 62 69 64 50 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 64 6e 61 "
       "6d 65 69 75 73 65 72 2e 6e 6f 74 65 65 76 61 6c 75 65 82 01 18 c8 65 61 74 5f 6d 73 1b 00 00 01 8b cf e5 68 00",
       74},
      {{WalRecord::SetXattr{node, "user.note", std::nullopt, at}},
       "a5 62 6f 70 69 73 65 74 2d 78 61 74 74 72 62 69 64 50 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 64 6e 61 "
       "6d 65 69 75 73 65 72 2e 6e 6f 74 65 65 76 61 6c 75 65 f6 65 61 74 5f 6d 73 1b 00 00 01 8b cf e5 68 00",
       71},
      {{WalRecord::SetMode{node, 0644, at}},
       "a4 62 6f 70 68 73 65 74 2d 6d 6f 64 65 62 69 64 50 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 64 6d 6f 64 "
       "65 19 01 a4 65 61 74 5f 6d 73 1b 00 00 01 8b cf e5 68 00",
       56},
  };
  for (const auto& c : cases) {
    auto bytes = codec::to_cbor(c.record);
    EXPECT_EQ(bytes, hexb(c.bytes)) << c.record.kind_name();
    EXPECT_EQ(bytes.size(), c.len);
    // The encoded record is placed in a version-2 local row, so reading back goes through the
    // whole row decoder, not the record's codec alone.
    EXPECT_EQ(record_of(local(bytes)), c.record);
  }
}

// The first byte tells how many pairs were written. A restore without attributes has seven (a7)
// and one with them eight (a8). An unknown base is dropped from set-content (a5) but kept in
// branch, which has seven pairs without `who`. Absent times still take their places as nulls, so
// set-times has five.
TEST(WalRecordCodec, OptionalFieldsAreLeftOutOrNullExactly) {
  const FileVersion v = sample_version();
  struct Case {
    WalRecord record;
    std::uint8_t head;
    const char* last_key;
  } cases[] = {
      {{WalRecord::Restore{node, other, "a", v, model::WriteState::ContentDurable, at, {}}}, 0xa7, "at_ms"},
      {{WalRecord::Restore{node, other, "a", v, model::WriteState::ContentDurable, at, {{"k", {1}}}}}, 0xa8, "xattrs"},
      {{WalRecord::SetContent{node, v, model::WriteState::RecordDurable, at, Base::unknown()}}, 0xa5, "at_ms"},
      {{WalRecord::SetContent{node, v, model::WriteState::RecordDurable, at, Base::empty()}}, 0xa6, "base"},
      {{WalRecord::Branch{node, v, model::WriteState::RecordDurable, Base::unknown(), DeviceId{other.uuid}, std::nullopt,
                          at}},
       0xa7, "at_ms"},
      {{WalRecord::Branch{node, v, model::WriteState::RecordDurable, Base::unknown(), DeviceId{other.uuid}, "mac", at}},
       0xa8, "at_ms"},
      {{WalRecord::SetTimes{node, std::nullopt, std::nullopt, at}}, 0xa5, "at_ms"},
  };
  for (const auto& c : cases) {
    auto bytes = codec::to_cbor(c.record);
    EXPECT_EQ(bytes[0], c.head) << c.record.kind_name();
    EXPECT_EQ(record_of(local(bytes)), c.record) << c.record.kind_name();
    auto json = codec::to_json(c.record);
    // Checks that the key is present in the JSON text. The order of members is compared separately
    // below for `who`, and in full by the JSON tests.
    EXPECT_NE(json.find(std::string("\"") + c.last_key + "\":"), std::string::npos) << json;
    auto back = codec::from_json<WalRecord>(json);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.record);
  }
  // "who" sits between "device" and "at_ms"; empty times are written as null
  auto branch = codec::to_json(cases[5].record);
  // The rows are picked by index: 5 is the branch with a `who` and 6 the set-times record.
  // Inserting a row above them shifts both.
  EXPECT_LT(branch.find("\"device\""), branch.find("\"who\""));
  EXPECT_LT(branch.find("\"who\""), branch.find("\"at_ms\""));
  EXPECT_NE(codec::to_json(cases[6].record).find("\"modified_ms\":null,\"created_ms\":null"), std::string::npos);
  // an empty attribute value is a value, not a removal
  WalRecord empty_value{WalRecord::SetXattr{node, "n", std::vector<std::uint8_t>{}, at}};
  auto bytes = codec::to_cbor(empty_value);
  // 0x80 is the head of an empty array. No other byte of this record has that value, so finding it
  // anywhere is enough.
  EXPECT_NE(std::find(bytes.begin(), bytes.end(), std::uint8_t{0x80}), bytes.end());
  EXPECT_EQ(record_of(local(bytes)), empty_value);
}

// Wraps the record in a version-2 local row, so the texts are those given for a record nested in
// an entry. A version-1 row can answer differently, as the end of Refusals shows.
std::string record_text(const Bytes& record) { return decode_text(local(record)); }

TEST(WalRecordCodec, ReadingForms) {
  // The same record is written below in several spellings, and each has to come back equal to this
  // one.
  const WalRecord folder{WalRecord::CreateFolder{node, other, "a", 5}};
  // keys in any order, as bytes, or by position; extra keys ignored
  EXPECT_EQ(record_of(local(m(5) + t("at_ms") + u(5) + t("op") + t("create-folder") + t("name") + t("a") + t("id") +
                            id_cbor + t("parent") + other_cbor)),
            folder);
  EXPECT_EQ(record_of(local(m(5) + bs("op") + t("create-folder") + bs("id") + id_cbor + bs("parent") + other_cbor +
                            bs("name") + t("a") + bs("at_ms") + u(5))),
            folder);
  // Positions count the record's fields after the kind: 0 id, 1 parent, 2 name, 3 at_ms. 4 is past
  // the last field and is ignored like an unknown name. So is `ID`, because names are matched by
  // case, and it therefore does not count as a repeated id.
  EXPECT_EQ(record_of(local(m(7) + t("op") + t("create-folder") + u(0) + id_cbor + u(1) + other_cbor + u(2) + t("a") +
                            u(3) + u(5) + u(4) + t("x") + t("ID") + id_cbor)),
            folder);
  // ids as text, names as UTF-8 bytes, the kind by its index inside a row
  EXPECT_EQ(record_of(local(m(5) + t("op") + t("create-folder") + t("id") + t("00112233-4455-6677-8899-aabbccddeeff") +
                            t("parent") + other_cbor + t("name") + bs("a") + t("at_ms") + u(5))),
            folder);
  // Kinds are numbered from 0 in the order the refusal text lists them, with create-folder first,
  // which makes 9 unlink. Inserting a kind in the middle would change what stored indexes mean.
  EXPECT_EQ(record_of(local(m(3) + t("op") + u(9) + u(0) + id_cbor + u(1) + u(at))), (WalRecord{WalRecord::Unlink{node, at}}));
  // array forms, with the fields that may be left off
  EXPECT_EQ(record_of(local(a(5) + t("rename") + id_cbor + other_cbor + t("a") + u(5))),
            (WalRecord{WalRecord::Rename{node, other, "a", 5}}));
  // An array has no names to show what was left out, so absent times have to be given as nulls.
  // The map form below may omit both.
  EXPECT_EQ(record_of(local(a(5) + t("set-times") + id_cbor + null_ + null_ + u(5))),
            (WalRecord{WalRecord::SetTimes{node, std::nullopt, std::nullopt, 5}}));
  EXPECT_EQ(record_of(local(m(3) + t("op") + t("set-times") + t("id") + id_cbor + t("at_ms") + u(5))),
            (WalRecord{WalRecord::SetTimes{node, std::nullopt, std::nullopt, 5}}));
  const Bytes fv = codec::to_cbor(sample_version());
  // Only a field at the end can be left off an array: here the attributes, and in the next check
  // the base of set-content, which then reads as unknown.
  EXPECT_EQ(record_of(local(a(7) + t("restore") + id_cbor + other_cbor + t("a") + fv + t("content-durable") + u(5))),
            (WalRecord{WalRecord::Restore{node, other, "a", sample_version(), model::WriteState::ContentDurable, 5, {}}}));
  EXPECT_EQ(record_of(local(a(5) + t("set-content") + id_cbor + fv + t("record-durable") + u(5))),
            (WalRecord{WalRecord::SetContent{node, sample_version(), model::WriteState::RecordDurable, 5, Base::unknown()}}));
  // a name given twice in the attributes keeps the later value
  EXPECT_EQ(record_of(local(m(8) + t("op") + t("restore") + t("id") + id_cbor + t("parent") + other_cbor + t("name") +
                            t("a") + t("version") + fv + t("state") + t("record-durable") + t("at_ms") + u(5) +
                            t("xattrs") + m(2) + t("k") + a(1) + u(1) + t("k") + a(1) + u(2))),
            (WalRecord{WalRecord::Restore{node, other, "a", sample_version(), model::WriteState::RecordDurable, 5,
                                          {{"k", {2}}}}}));
  // set-xattr without a value is a removal; an empty array is an empty value
  EXPECT_EQ(record_of(local(m(4) + t("op") + t("set-xattr") + t("id") + id_cbor + t("name") + t("n") + t("at_ms") + u(5))),
            (WalRecord{WalRecord::SetXattr{node, "n", std::nullopt, 5}}));
}

// One row for each way a nested record can fail. When several fields are missing, the first in the
// record's own order is named: create-folder with neither parent nor name reports `parent`.
TEST(WalRecordCodec, Refusals) {
  const Bytes fv = codec::to_cbor(sample_version());
  // Has neither `base` nor `at_ms`. A row adds the time and is refused for the base, since branch
  // requires one where set-content falls back to unknown.
  const Bytes branch_fields =
      t("file") + id_cbor + t("version") + fv + t("state") + t("record-durable") + t("device") + other_cbor;
  // Null is not a general way of saying "absent": `xattrs` and `base` may be left out of a map but
  // are refused as null. A branch array has to hold all seven fields, because the optional `who`
  // is not the last one. Numbers are tried just past their range: 256 for a byte and 4294967296,
  // which is 2^32, for the mode.
  struct Case {
    Bytes record;
    const char* text;
  } cases[] = {
      {m(1) + t("op") + t("unlink"), "missing field `id`"},
      {m(2) + t("op") + t("unlink") + t("id") + id_cbor, "missing field `at_ms`"},
      {m(4) + t("op") + t("create-folder") + t("id") + id_cbor + t("ID") + id_cbor + t("at_ms") + u(1),
       "missing field `parent`"},
      {m(3) + t("op") + t("create-folder") + t("ID") + id_cbor + t("at_ms") + u(1), "missing field `id`"},
      {m(3) + t("op") + t("unlink") + t("id") + id_cbor + t("id") + id_cbor, "duplicate field `id`"},
      {m(2) + t("op") + t("unlink") + hexb("20") + u(1), "invalid type: integer `-1`, expected field identifier"},
      {m(2) + t("op") + t("unlink") + hexb("f5") + u(1), "invalid type: boolean `true`, expected field identifier"},
      {m(1) + t("x") + u(1), "missing field `op`"},
      {m(2) + t("op") + t("unlink") + t("op") + t("unlink"), "duplicate field `op`"},
      {m(1) + t("op") + t("Unlink"),
       "unknown variant `Unlink`, expected one of `create-folder`, `create-file`, `restore`, `create-symlink`, "
       "`set-content`, `branch`, `drop-branch`, `set-content-state`, `rename`, `unlink`, `set-xattr`, `set-times`, "
       "`set-mode`"},
      {m(1) + t("op") + u(13), "invalid value: integer `13`, expected variant index 0 <= i < 13"},
      {m(1) + t("op") + null_, "invalid type: Option value, expected variant identifier"},
      {t("unlink"), "invalid type: string \"unlink\", expected internally tagged enum WalRecord"},
      {u(7), "invalid type: integer `7`, expected internally tagged enum WalRecord"},
      {null_, "invalid type: Option value, expected internally tagged enum WalRecord"},
      {a(0), "missing field `op`"},
      {a(4) + t("rename") + id_cbor + other_cbor + t("a"),
       "invalid length 3, expected struct variant WalRecord::Rename with 4 elements"},
      {a(1) + t("rename"), "invalid length 0, expected struct variant WalRecord::Rename with 4 elements"},
      {a(4) + t("unlink") + id_cbor + u(5) + u(6), "invalid length 3, expected 2 elements in sequence"},
      {a(7) + t("branch") + id_cbor + fv + t("record-durable") + t("unknown") + other_cbor + t("who"),
       "invalid length 6, expected struct variant WalRecord::Branch with 7 elements"},
      {a(6) + t("branch") + id_cbor + fv + t("record-durable") + t("unknown") + other_cbor,
       "invalid length 6, expected struct variant WalRecord::Branch with 7 elements"},
      {a(3) + t("set-times") + id_cbor + u(5), "invalid length 2, expected struct variant WalRecord::SetTimes with 4 elements"},
      {m(8) + t("op") + t("restore") + t("id") + id_cbor + t("parent") + other_cbor + t("name") + t("a") + t("version") +
           fv + t("state") + t("record-durable") + t("at_ms") + u(5) + t("xattrs") + null_,
       "invalid type: Option value, expected a map"},
      {m(6) + t("op") + t("set-content") + t("file") + id_cbor + t("version") + fv + t("state") + t("record-durable") +
           t("at_ms") + u(5) + t("base") + null_,
       "invalid type: Option value, expected string or map"},
      {m(6) + t("op") + t("branch") + branch_fields + t("at_ms") + u(5), "missing field `base`"},
      {m(5) + t("op") + t("set-xattr") + t("id") + id_cbor + t("name") + t("n") + t("value") + a(2) + u(1) + u(256) +
           t("at_ms") + u(5),
       "invalid value: integer `256`, expected u8"},
      {m(5) + t("op") + t("set-xattr") + t("id") + id_cbor + t("name") + t("n") + t("value") + bs("x") + t("at_ms") + u(5),
       "invalid type: byte array, expected a sequence"},
      {m(4) + t("op") + t("set-mode") + t("id") + id_cbor + t("mode") + u(4294967296) + t("at_ms") + u(5),
       "invalid value: integer `4294967296`, expected u32"},
      {m(3) + t("op") + t("unlink") + t("id") + id_cbor + t("at_ms") + hexb("20"),
       "invalid value: integer `-1`, expected u64"},
      {m(3) + t("op") + t("unlink") + t("id") + id_cbor + t("at_ms") + hexb("f9 3c00"),
       "invalid type: floating point `1.0`, expected u64"},
      {m(3) + t("op") + t("unlink") + t("id") + bs("123456789012345") + t("at_ms") + u(1),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {m(4) + t("op") + t("drop-branch") + t("file") + id_cbor + t("version") + fv + t("at_ms") + u(1),
       "invalid type: map, expected a formatted UUID string"},
      {m(3) + t("op") + t("unlink") + t("id") + id_cbor + t("at_ms") + tag1 + u(1),
       "untagged and internally tagged enums do not support enum input"},
      {m(4) + t("op") + t("unlink") + t("id") + id_cbor + t("at_ms") + u(1) + t("note") + tag1 + u(1),
       "untagged and internally tagged enums do not support enum input"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_text(c.record), std::string("decoding entry: ") + c.text) << c.text;
  // straight from a version-1 row the kind must be a name
  EXPECT_EQ(decode_text(m(2) + t("v") + u(1) + t("record") + m(3) + t("op") + u(9) + u(0) + id_cbor + u(1) + u(1)),
            "decoding entry: invalid type: integer `9`, expected str or bytes");
  // A tag in front of the whole record is reported as an enum, though a tag in front of the row
  // itself is skipped.
  EXPECT_EQ(decode_text(m(2) + t("v") + u(1) + t("record") + tag1 + unlink_record()),
            "decoding entry: invalid type: enum, expected internally tagged enum WalRecord");
  // A big number is named by its 128-bit type however small it is: c2 41 05 is 5 as u128.
  EXPECT_EQ(decode_text(m(2) + t("v") + u(1) + t("record") + hexb("c2 41 05")),
            "decoding entry: invalid type: integer `5` as u128, expected internally tagged enum WalRecord");
  // With tag c3 the value is -1 - n, so the byte 05 means -6.
  EXPECT_EQ(decode_text(m(2) + t("v") + u(1) + t("record") + hexb("c3 41 05")),
            "decoding entry: invalid type: integer `-6` as i128, expected internally tagged enum WalRecord");
  // Head 3b also means -1 - n. With n = 2^63 the result is one below the lowest signed 64-bit
  // number, so it is reported as an i128 although it is not a tagged big number.
  EXPECT_EQ(decode_text(m(2) + t("v") + u(1) + t("record") + hexb("3b 8000000000000000")),
            "decoding entry: invalid type: integer `-9223372036854775809` as i128, expected internally tagged enum "
            "WalRecord");
}

// Each value is placed where a map or array belongs, by three routes: as the entry of a version-2
// row, as the record of a version-1 row, and as the record inside a local entry. All three have to
// describe it in the same words, and only the expected type differs. CBOR undefined (f7) is named
// like null, and a newline in a string is shown escaped.
TEST(WalRecordCodec, ValuesInPlaceOfAnEntryOrRecordAreNamedAsValues) {
  // Straight from a row (the entry of any row, the record of a version-1 row) as inside one.
  struct Case {
    Bytes value;
    const char* found;
  } cases[] = {
      {t("x\n"), "string \"x\\n\""},
      {bs("x"), "byte array"},
      {null_, "Option value"},
      {hexb("f7"), "Option value"},
      {hexb("f5"), "boolean `true`"},
      {hexb("20"), "integer `-1`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text(row_v2(c.value)),
              std::string("decoding entry: invalid type: ") + c.found + ", expected internally tagged enum Entry")
        << c.found;
    EXPECT_EQ(decode_text(m(2) + t("v") + u(1) + t("record") + c.value),
              std::string("decoding entry: invalid type: ") + c.found + ", expected internally tagged enum WalRecord")
        << c.found;
    EXPECT_EQ(record_text(c.value),
              std::string("decoding entry: invalid type: ") + c.found + ", expected internally tagged enum WalRecord")
        << c.found;
  }
}

// Changing the clone's name and attributes has to leave the original as it was, so those are
// separate copies. The chunk list is shared by pointer, so a clone does not duplicate it.
TEST(WalRecordCodec, CloneSharesTheChunkList) {
  WalRecord r{WalRecord::Restore{node, other, "a", sample_version(), model::WriteState::RecordDurable, 5, {{"k", {1}}}}};
  WalRecord c = clone(r);
  auto& cr = std::get<WalRecord::Restore>(c.v);
  cr.name = "b";
  cr.xattrs.clear();
  const auto& orig = std::get<WalRecord::Restore>(r.v);
  EXPECT_EQ(orig.name, "a");
  EXPECT_EQ(orig.xattrs.size(), 1u);
  EXPECT_EQ(orig.version.manifest.chunks.get(), cr.version.manifest.chunks.get());
}

TEST(GlobalRecordCodec, ReadsFromJsonWithPositions) {
  auto g = codec::from_json<GlobalRecord>(
      R"({"gseq":3,"device":"ffeeddcc-bbaa-9988-7766-554433221100","local_seq":2,"record":{"op":"unlink","id":"00112233-4455-6677-8899-aabbccddeeff","at_ms":7}})");
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->gseq, 3u);
  EXPECT_EQ(g->record, (WalRecord{WalRecord::Unlink{node, 7}}));
  // The text is ten characters long, and the position is that of the closing brace, where the
  // object ends and the missing field becomes certain.
  auto bad = codec::from_json<GlobalRecord>(R"({"gseq":3})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "missing field `device` at line 1 column 10");
  // A kind given by number is refused in JSON, although a record nested in a CBOR entry may use
  // one. message() leaves out the position that text() adds.
  auto op = codec::from_json<WalRecord>(R"({"op":3})");
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().message(), "invalid type: integer `3`, expected variant identifier");
  // 420 is the mode and at_ms is missing. The kind is not counted, hence length 2 of 3.
  auto arr = codec::from_json<WalRecord>(R"(["set-mode","00112233-4455-6677-8899-aabbccddeeff",420])");
  EXPECT_EQ(arr.error().message(), "invalid length 2, expected struct variant WalRecord::SetMode with 3 elements");
}

}  // namespace
}  // namespace vorn::meta

// ---- The record's JSON form, as the sync server sees it ----

namespace vorn::meta {
namespace {
namespace json_form {

using R = WalRecord;

// Built from the same UUID as `other`, so the quoted parent string below also serves as the
// device's text.
const DeviceId device = DeviceId{other.uuid};
const std::string id_text = "00112233-4455-6677-8899-aabbccddeeff";
const std::string other_text = "ffeeddcc-bbaa-9988-7766-554433221100";
// Spells out sample_version() member by member: chunk size 4, total length 3, one chunk and the
// time 12. It has to follow any change to that function, because the tests compare whole records.
const std::string version_text =
    R"({"id":"0000000a-0000-4000-8000-00000000000b","manifest":{"format_version":1,"algorithm":"sha256",)"
    R"("chunking":{"kind":"fixed","size":4},"len":3,"chunks":[{"offset":0,"len":3,"hash":")" +
    std::string(64, '0') + R"("}]},"txn":"0000000c-0000-4000-8000-00000000000d","committed_ms":12})";

// Every kind once, with its exact compact text: members in the kinds' order, optional members
// left out or written as null as the writer does.
TEST(WalRecordJson, EveryKindWritesItsExactTextAndReadsBackInBothForms) {
  const FileVersion v = sample_version();
  const VersionId vid = v.id;
  const std::string vid_text = "0000000a-0000-4000-8000-00000000000b";
  // Both strings include their quotes, so they can be placed straight after a colon or comma.
  const std::string id = "\"" + id_text + "\"", par = "\"" + other_text + "\"";
  // The texts fix the order of members, which is not the same across kinds: `base` closes
  // set-content but comes before `device` in branch. The restore is given its attributes as b, a
  // and writes them as a, b, so they come out sorted by name. The unlink time and the mode are the
  // largest values their types hold.
  struct Case {
    WalRecord record;
    std::string json;
    std::string array;  // the same record as an array of its members
  } cases[] = {
      {{R::CreateFolder{node, other, "Docs", 5}},
       R"({"op":"create-folder","id":)" + id + R"(,"parent":)" + par + R"(,"name":"Docs","at_ms":5})",
       R"(["create-folder",)" + id + "," + par + R"(,"Docs",5])"},
      {{R::CreateFile{node, other, "a\"b\n", 5}},
       R"({"op":"create-file","id":)" + id + R"(,"parent":)" + par + R"(,"name":"a\"b\n","at_ms":5})",
       R"(["create-file",)" + id + "," + par + R"(,"a\"b\n",5])"},
      {{R::Restore{node, other, "r", v, model::WriteState::ContentDurable, 5, {{"b", {}}, {"a", {1, 255}}}}},
       R"({"op":"restore","id":)" + id + R"(,"parent":)" + par + R"(,"name":"r","version":)" + version_text +
           R"(,"state":"content-durable","at_ms":5,"xattrs":{"a":[1,255],"b":[]}})",
       R"(["restore",)" + id + "," + par + R"(,"r",)" + version_text + R"(,"content-durable",5])"},
      {{R::CreateSymlink{node, other, "l", "../t", 5}},
       R"({"op":"create-symlink","id":)" + id + R"(,"parent":)" + par + R"(,"name":"l","target":"../t","at_ms":5})",
       R"(["create-symlink",)" + id + "," + par + R"(,"l","../t",5])"},
      {{R::SetContent{node, v, model::WriteState::RecordDurable, 5, Base::version(vid)}},
       R"({"op":"set-content","file":)" + id + R"(,"version":)" + version_text +
           R"(,"state":"record-durable","at_ms":5,"base":{"version":")" + vid_text + R"("}})",
       R"(["set-content",)" + id + "," + version_text + R"(,"record-durable",5,{"version":")" + vid_text + R"("}])"},
      {{R::Branch{node, v, model::WriteState::ContentFailed, Base::unknown(), device, "Ada", 5}},
       R"({"op":"branch","file":)" + id + R"(,"version":)" + version_text +
           R"(,"state":"content-failed","base":"unknown","device":)" + par + R"(,"who":"Ada","at_ms":5})",
       R"(["branch",)" + id + "," + version_text + R"(,"content-failed","unknown",)" + par + R"(,"Ada",5])"},
      {{R::DropBranch{node, vid, 5}}, R"({"op":"drop-branch","file":)" + id + R"(,"version":")" + vid_text + R"(","at_ms":5})",
       R"(["drop-branch",)" + id + R"(,")" + vid_text + R"(",5])"},
      {{R::SetContentState{node, vid, model::WriteState::ContentDurable, 5}},
       R"({"op":"set-content-state","file":)" + id + R"(,"version":")" + vid_text +
           R"(","state":"content-durable","at_ms":5})",
       R"(["set-content-state",)" + id + R"(,")" + vid_text + R"(","content-durable",5])"},
      {{R::Rename{node, other, "n", 5}}, R"({"op":"rename","id":)" + id + R"(,"new_parent":)" + par + R"(,"new_name":"n","at_ms":5})",
       R"(["rename",)" + id + "," + par + R"(,"n",5])"},
      {{R::Unlink{node, std::numeric_limits<std::uint64_t>::max()}},
       R"({"op":"unlink","id":)" + id + R"(,"at_ms":18446744073709551615})",
       R"(["unlink",)" + id + R"(,18446744073709551615])"},
      {{R::SetXattr{node, "user.k", std::vector<std::uint8_t>{0, 7}, 5}},
       R"({"op":"set-xattr","id":)" + id + R"(,"name":"user.k","value":[0,7],"at_ms":5})",
       R"(["set-xattr",)" + id + R"(,"user.k",[0,7],5])"},
      {{R::SetTimes{node, 9, std::nullopt, 5}},
       R"({"op":"set-times","id":)" + id + R"(,"modified_ms":9,"created_ms":null,"at_ms":5})",
       R"(["set-times",)" + id + R"(,9,null,5])"},
      {{R::SetMode{node, 0xffffffffu, 5}}, R"({"op":"set-mode","id":)" + id + R"(,"mode":4294967295,"at_ms":5})",
       R"(["set-mode",)" + id + R"(,4294967295,5])"},
  };
  // Adding a kind without a row here stops the build. Only the count is compared, so a new row
  // still has to be for the new kind.
  static_assert(std::size(cases) == WalRecord::kind_count);
  for (const auto& c : cases) {
    EXPECT_EQ(codec::to_json(c.record), c.json) << c.record.kind_name();
    auto back = codec::from_json<WalRecord>(c.json);
    ASSERT_TRUE(back) << c.record.kind_name() << ": " << back.error().text();
    EXPECT_EQ(*back, c.record);
    auto arr = codec::from_json<WalRecord>(c.array);
    ASSERT_TRUE(arr) << c.record.kind_name() << ": " << arr.error().text();
    // The restore's array leaves its attributes off at the end: it reads without them.
    WalRecord expected = c.record;
    // Applies to the restore alone; the other kinds have to read from their arrays exactly as they
    // were written.
    if (auto* r = std::get_if<R::Restore>(&expected.v)) r->xattrs.clear();
    EXPECT_EQ(*arr, expected) << c.record.kind_name();
  }
}

// What the reader accepts in place of what the writer writes, and what it refuses, with the
// refusal's exact words (the position is checked apart).
TEST(WalRecordJson, ReaderRulesAndRefusals) {
  const std::string id = "\"" + id_text + "\"";
  const std::string vers = R"(,"version":)" + version_text;
  // Has no braces and no `op`, so a row can put the kind before or after it and add further
  // members.
  const std::string setmode = R"("id":)" + id + R"(,"mode":1,"at_ms":2)";
  const std::string ops = "one of `create-folder`, `create-file`, `restore`, `create-symlink`, `set-content`, "
                          "`branch`, `drop-branch`, `set-content-state`, `rename`, `unlink`, `set-xattr`, "
                          "`set-times`, `set-mode`";
  // Repeats are judged by name: an unknown member may occur twice, but `op` or a known field may
  // not. JSON is stricter than CBOR about ids, refusing sixteen numbers in an array, though
  // capital hex digits are fine. A JSON null is called a unit value, where CBOR's is called an
  // Option value. It stands for an absent `who`, but not for `base`, `xattrs` or `mode`.
  struct Case {
    std::string json;
    std::string refusal;                 // empty: reads, as `reads` when that is given
    std::optional<WalRecord> reads = {};
  } cases[] = {
      // "op" anywhere; unknown members ignored whatever they hold, twice included; case matters.
      {"{" + setmode + R"(,"op":"set-mode"})", "", WalRecord{R::SetMode{node, 1, 2}}},
      {R"({"op":"set-mode","x":{"a":[1,{}]},"x":null,)" + setmode + "}", "", WalRecord{R::SetMode{node, 1, 2}}},
      {R"({"Op":"set-mode",)" + setmode + "}", "missing field `op`"},
      {R"({"op":"set-mode","Mode":"x",)" + setmode + "}", "", WalRecord{R::SetMode{node, 1, 2}}},
      // the tag
      {R"({"op":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"op":"Set-mode"})", "unknown variant `Set-mode`, expected " + ops},
      {R"({"op":"set-mode","op":"set-mode",)" + setmode + "}", "duplicate field `op`"},
      {"[]", "missing field `op`"},
      {"{}", "missing field `op`"},
      {"7", "invalid type: integer `7`, expected internally tagged enum WalRecord"},
      {R"("set-mode")", "invalid type: string \"set-mode\", expected internally tagged enum WalRecord"},
      {"null", "invalid type: unit value, expected internally tagged enum WalRecord"},
      // members
      {R"({"op":"set-mode",)" + setmode + R"(,"mode":1})", "duplicate field `mode`"},
      {R"({"op":"set-mode","id":)" + id + R"(,"at_ms":2})", "missing field `mode`"},
      {R"({"op":"set-mode","id":)" + id + R"(,"mode":null,"at_ms":2})", "invalid type: unit value, expected u32"},
      {R"({"op":"set-mode","id":)" + id + R"(,"mode":4294967296,"at_ms":2})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"op":"set-mode","id":)" + id + R"(,"mode":1,"at_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"op":"set-mode","id":)" + id + R"(,"mode":1,"at_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"op":"set-mode","id":)" + id + R"(,"mode":"1","at_ms":2})", "invalid type: string \"1\", expected u32"},
      {R"({"op":"set-mode","id":[0,17,34,51,68,85,102,119,136,153,170,187,204,221,238,255],"mode":1,"at_ms":2})",
       "invalid type: sequence, expected a formatted UUID string"},
      {R"({"op":"set-mode","id":"00112233-4455-6677-8899-AABBCCDDEEFF","mode":1,"at_ms":2})", "",
       WalRecord{R::SetMode{node, 1, 2}}},
      // optional members: null where the presence rules allow it, refused where they do not
      {R"({"op":"set-xattr","id":)" + id + R"(,"name":"k","at_ms":2})", "",
       WalRecord{R::SetXattr{node, "k", std::nullopt, 2}}},
      {R"({"op":"set-xattr","id":)" + id + R"(,"name":"k","value":[],"at_ms":2})", "",
       WalRecord{R::SetXattr{node, "k", std::vector<std::uint8_t>{}, 2}}},
      {R"({"op":"set-xattr","id":)" + id + R"(,"name":"k","value":"ab","at_ms":2})",
       "invalid type: string \"ab\", expected a sequence"},
      {R"({"op":"set-xattr","id":)" + id + R"(,"name":"k","value":[256],"at_ms":2})",
       "invalid value: integer `256`, expected u8"},
      {R"({"op":"set-times","id":)" + id + R"(,"at_ms":2})", "", WalRecord{R::SetTimes{node, {}, {}, 2}}},
      {R"({"op":"restore","id":)" + id + R"(,"parent":)" + id + R"(,"name":"r")" + vers +
           R"(,"state":"record-durable","at_ms":2,"xattrs":null})",
       "invalid type: unit value, expected a map"},
      {R"({"op":"restore","id":)" + id + R"(,"parent":)" + id + R"(,"name":"r")" + vers +
           R"(,"state":"record-durable","at_ms":2,"xattrs":{"k":[1],"k":[2]}})",
       "", WalRecord{R::Restore{node, node, "r", sample_version(), model::WriteState::RecordDurable, 2, {{"k", {2}}}}}},
      {R"({"op":"restore","id":)" + id + R"(,"parent":)" + id + R"(,"name":"r")" + vers +
           R"(,"state":"record-durable","at_ms":2,"xattrs":{"k":"ab"}})",
       "invalid type: string \"ab\", expected a sequence"},
      {R"({"op":"set-content","file":)" + id + vers + R"(,"state":"record-durable","at_ms":2})", "",
       WalRecord{R::SetContent{node, sample_version(), model::WriteState::RecordDurable, 2, Base::unknown()}}},
      {R"({"op":"set-content","file":)" + id + vers + R"(,"state":"record-durable","at_ms":2,"base":null})",
       "invalid type: unit value, expected string or map"},
      {R"({"op":"branch","file":)" + id + vers + R"(,"state":"record-durable","device":)" + id + R"(,"at_ms":2})",
       "missing field `base`"},
      {R"({"op":"branch","file":)" + id + vers + R"(,"state":"record-durable","base":"empty","device":)" + id +
           R"(,"who":null,"at_ms":2})",
       "", WalRecord{R::Branch{node, sample_version(), model::WriteState::RecordDurable, Base::empty(), DeviceId{node.uuid},
                               std::nullopt, 2}}},
      // the array form
      {R"(["set-mode",)" + id + ",1]", "invalid length 2, expected struct variant WalRecord::SetMode with 3 elements"},
      {R"(["set-mode",)" + id + ",1,2,3]", "invalid length 4, expected 3 elements in sequence"},
      {R"(["unlink"])", "invalid length 0, expected struct variant WalRecord::Unlink with 2 elements"},
  };
  for (const auto& c : cases) {
    auto r = codec::from_json<WalRecord>(c.json);
    // An accepted row has to read, and is compared when it gives a record. In a refused row the
    // whole message has to match.
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().text();
      if (c.reads) {
        EXPECT_EQ(*r, *c.reads) << c.json;
      }
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message(), c.refusal) << c.json;
    }
  }
}

TEST(WalRecordJson, RefusalsNameWhereReadingStopped) {
  auto r = codec::from_json<WalRecord>("{\"op\":\"unlink\",\n\"id\":\"" + id_text + "\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "missing field `at_ms` at line 2 column 44");
  auto trailing = codec::from_json<WalRecord>("{\"op\":\"unlink\",\"id\":\"" + id_text + "\",\"at_ms\":1} x");
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().text().find("trailing characters"), std::string::npos) << trailing.error().text();
  // White space after the record is accepted, unlike the stray letter in the check above.
  EXPECT_TRUE(codec::from_json<WalRecord>("{\"op\":\"unlink\",\"id\":\"" + id_text + "\",\"at_ms\":1}\n \t\r"));
  // 127 levels of nesting inside an ignored member read; 128 do not.
  auto nested = [&](int depth) {
    // The depth includes the record's own braces, so nested(127) writes 126 pairs of brackets and
    // nested(128) writes 127. The argument has to be at least 1, since the repeat count would
    // otherwise be negative and turn into a huge size.
    return "{\"op\":\"unlink\",\"deep\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + ",\"id\":\"" +
           id_text + "\",\"at_ms\":1}";
  };
  EXPECT_TRUE(codec::from_json<WalRecord>(nested(127)));
  // JSON stops far earlier than the 256 levels allowed in a CBOR row, so a record with deeply
  // nested extra members can be readable in one form and refused in the other.
  EXPECT_FALSE(codec::from_json<WalRecord>(nested(128)));
}

}  // namespace json_form
}  // namespace
}  // namespace vorn::meta
