/*
 * Pins the bytes and texts of the wire layer: the SMB2 header, the four-byte frame head before it,
 * error texts, and the helpers for file times, random bytes, UTF-16 and little-endian reads. The
 * header tests start from copies of one golden header and change single bytes, so a failure points
 * at the field touched. Several also write the parsed header back and compare it with the input,
 * which catches a field that parse and write treat differently.
 */
#include "proto/wire.h"

#include <gtest/gtest.h>

#include "vorn/smb_server/testing/test_support.h"

namespace vorn::smb_server {
namespace {

using testing::hx;
using testing::to_hex;

// A header with every field distinct so a swapped field shows.
constexpr std::string_view golden_header =
    "fe 53 4d 42 40 00 01 00 78 56 34 12 0d 00 05 00"
    "08 00 00 00 00 00 00 00 2a 00 00 00 00 00 00 00"
    "ff fe 00 00 07 00 00 00 11 22 33 44 55 66 77 88"
    "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af";

TEST(Smb2HeaderTest, ParsesEveryFieldAndWritesTheSameBytesBack) {
  const Bytes bytes = hx(golden_header);
  auto parsed = Smb2Header::parse(bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  const Smb2Header& h = parsed->header;
  EXPECT_EQ(h.credit_charge, 1);
  EXPECT_EQ(h.status, 0x12345678u);
  EXPECT_EQ(h.command, Command::Echo);
  EXPECT_EQ(h.credit, 5);
  EXPECT_EQ(h.flags, flag_signed);
  EXPECT_EQ(h.message_id, 42u);
  // Bytes 32 to 39 hold two little-endian words: ff fe 00 00 is 0xfeff and 07 00 00 00 is 7. The
  // extra parentheses keep the commas from splitting the macro's arguments.
  EXPECT_EQ(h.ids, (std::variant<SyncIds, AsyncIds>{SyncIds{0xfeff, 7}}));
  EXPECT_EQ(h.session_id, 0x8877665544332211u);
  EXPECT_EQ(h.signature[15], 0xaf);
  EXPECT_TRUE(parsed->rest.empty());
  Bytes out;
  h.write(out);
  EXPECT_EQ(to_hex(out), to_hex(bytes));
}

TEST(Smb2HeaderTest, AsyncFlagChoosesTheFormOfTheEightBytesAt32) {
  Bytes bytes = hx(golden_header);
  bytes[16] = 0x02;  // Flags = ASYNC_COMMAND
  auto a = Smb2Header::parse(bytes);
  ASSERT_TRUE(a.has_value());
  // The same eight bytes read as one little-endian number: the 7 lands in the high half and 0xfeff
  // in the low half. An async header has no tree id, so tree_id() gives 0.
  EXPECT_EQ(a->header.ids, (std::variant<SyncIds, AsyncIds>{AsyncIds{0x00000007'0000feffULL}}));
  EXPECT_EQ(a->header.tree_id(), 0u);
  bytes[16] = 0x00;
  auto s = Smb2Header::parse(bytes);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->header.ids, (std::variant<SyncIds, AsyncIds>{SyncIds{0xfeff, 7}}));
  Bytes out;
  a->header.write(out);
  // The flag was cleared for the sync parse, so it is set again before comparing with what the
  // async header wrote.
  bytes[16] = 0x02;
  EXPECT_EQ(to_hex(out), to_hex(bytes));
}

// The length is checked first, then the magic, then the structure size. The junk row shows the
// first step: 63 bytes with a wrong magic are still reported as short.
TEST(Smb2HeaderTest, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t poke_at;
    std::uint8_t value;
    std::string_view text;
  };
  const Case cases[] = {
      {"63 bytes", 63, 0, 0xfe, "malformed wire frame: short SMB2 header"},
      {"63 bytes of junk", 63, 0, 0x00, "malformed wire frame: short SMB2 header"},
      {"bad magic", 64, 0, 0xff, "malformed wire frame: bad SMB2 magic"},
      {"structure size", 64, 4, 0x41, "malformed wire frame: SMB2 header structure_size != 64"},
  };
  for (const auto& c : cases) {
    Bytes bytes = hx(golden_header);
    // The cut comes before the poke, so poke_at must lie below size. The first row pokes in the
    // value already there and tests the length alone.
    bytes.resize(c.size);
    bytes[c.poke_at] = c.value;
    auto r = Smb2Header::parse(bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  // Magic is checked before the structure size.
  Bytes both = hx(golden_header);
  both[0] = 0;
  both[4] = 0;
  EXPECT_EQ(Smb2Header::parse(both).error().debug(), "Malformed(\"bad SMB2 magic\")");
  // A code past the known ones parses and keeps all its 16 bits, for the reply that refuses it;
  // 0x12 is the last known code.
  for (const auto& [low, high] : {std::pair{0x13, 0x00}, std::pair{0x12, 0x01}}) {
    Bytes unknown = hx(golden_header);
    // The pairs make the codes 0x0013 and 0x0112. The second has the low byte of a known command,
    // so a parser that kept only that byte would take it for OplockBreak.
    unknown[12] = static_cast<std::uint8_t>(low);
    unknown[13] = static_cast<std::uint8_t>(high);
    auto parsed = Smb2Header::parse(unknown);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(is_known_command(parsed->header.command));
    EXPECT_EQ(command_name(parsed->header.command), "Unknown");
    Bytes back;
    parsed->header.write(back);
    EXPECT_EQ(back, unknown);
  }
  Bytes last = hx(golden_header);
  last[12] = 0x12;
  ASSERT_TRUE(Smb2Header::parse(last).has_value());
  EXPECT_EQ(command_name(Smb2Header::parse(last)->header.command), "OplockBreak");
}

TEST(Smb2HeaderTest, RestIsEverythingAfterTheHeader) {
  Bytes bytes = hx(golden_header);
  bytes.push_back(0x04);
  bytes.push_back(0x00);
  auto r = Smb2Header::parse(bytes);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(to_hex(r->rest), "0400");
}

TEST(FrameTest, EncodesTheLengthBigEndian) {
  struct Case {
    std::size_t length;
    std::string_view head;
  };
  const Case cases[] = {{0, "00000000"}, {0x45, "00000045"}, {0x012345, "00012345"},
                        {0xFFFFFF, "00ffffff"}};
  for (const auto& c : cases) {
    Bytes payload(c.length, 0xab);
    // The byte already in the buffer shows that encode_frame appends: the head starts at offset 1.
    // 0xFFFFFF is the largest length that three bytes can hold.
    Bytes out = hx("77");
    encode_frame(payload, out);
    ASSERT_EQ(out.size(), 1 + 4 + c.length);
    EXPECT_EQ(to_hex(ByteView(out).subspan(1, 4)), c.head);
  }
}

TEST(FrameTest, TypeByteOtherThanZeroIsRefused) {
  // The first byte is the type and the other three are the length, high byte first, so 1, 2, 3
  // give 0x010203.
  const std::array<std::uint8_t, 4> ok{0, 1, 2, 3};
  EXPECT_EQ(frame_length(ok).value(), 0x010203u);
  for (std::uint8_t type : {0x85, 0x81, 0x01}) {
    const std::array<std::uint8_t, 4> bad{type, 0, 0, 0};
    EXPECT_FALSE(frame_length(bad).has_value());
  }
  EXPECT_EQ(frame_type_error_text(),
            "malformed wire frame: NetBIOS session-message type byte must be 0x00 for Direct-TCP");
}

TEST(ProtoErrorTest, Texts) {
  EXPECT_EQ(ProtoError{ProtoError::UnsupportedDialect{0x311}}.text(), "unsupported dialect: 0x0311");
  EXPECT_EQ(ProtoError{ProtoError::Auth{"unknown user"}}.text(), "auth failure: unknown user");
  EXPECT_EQ(ProtoError{ProtoError::Crypto{"signature mismatch"}}.text(),
            "crypto failure: signature mismatch");
  EXPECT_EQ((ProtoError{ProtoError::Io{{}, "broken pipe"}}.text()), "io error: broken pipe");
  EXPECT_EQ((ProtoError{ProtoError::Codec{{"NegotiateRequest", "dialects"}}}.text()),
            "request codec: body ends before field `dialects` of NegotiateRequest");
}

TEST(FiletimeTest, FromTheUnixEpoch) {
  // A tick is 100 ns and the remainder is dropped: 150 ns adds one tick, 99 ns adds none, and one
  // second adds 10,000,000. A second before the Unix epoch gives 0.
  EXPECT_EQ(filetime_from_unix(0, 150), 116'444'736'000'000'001ULL);
  EXPECT_EQ(filetime_from_unix(1, 99), 116'444'736'010'000'000ULL);
  EXPECT_EQ(filetime_from_unix(-1, 0), 0u);
  EXPECT_GT(now_filetime(), 133'000'000'000'000'000ULL);  // after 2022
}

TEST(RandomTest, FillsAndLeavesEmptyAlone) {
  std::array<std::uint8_t, 700> buf{};
  ASSERT_TRUE(fill_random(buf));
  int nonzero = 0;
  for (auto b : buf) nonzero += b != 0;
  // A random byte is zero once in 256, so about 3 of 700 are expected. The wide margin avoids
  // chance failures, yet a fill that stopped after 256 bytes would still be caught.
  EXPECT_GT(nonzero, 600);
  EXPECT_TRUE(fill_random(std::span<std::uint8_t>{}));
}

TEST(Utf16Test, Table) {
  EXPECT_EQ(to_hex(utf16le("A\xC3\xA9")), "4100e900");
  EXPECT_EQ(to_hex(utf16le("\xF0\x9F\x98\x80")), "3dd800de");  // U+1F600
  // A lone surrogate becomes U+FFFD and the text after it survives. The literal is split because
  // the A would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(utf16le_to_string(hx("00 d8 41 00")), "\xEF\xBF\xBD" "A");
  // An odd number of bytes empties the whole result, not just the last character.
  EXPECT_EQ(utf16le_to_string(hx("41 00 42")), "");
  EXPECT_EQ(utf16le_to_string(hx("3d d8 00 de")), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16le_to_string(hx("00 de 3d d8")), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(utf16le_to_units(hx("41")).has_value());
  // Splitting into units does not check surrogates: the unpaired 0xd83d comes through as it is.
  EXPECT_EQ(utf16le_to_units(hx("41 00 3d d8")).value(), (std::vector<std::uint16_t>{0x41, 0xd83d}));
}

TEST(LittleEndianTest, ReadsAreBoundsChecked) {
  const Bytes b = hx("01 02 03 04 05 06 07 08");
  // Offset 4 is the last that leaves four bytes of the eight, and 5 is one too far. Offset 100
  // lies beyond the end, where an unsigned size minus offset would wrap around.
  EXPECT_EQ(read_u32(b, 4).value(), 0x08070605u);
  EXPECT_FALSE(read_u32(b, 5).has_value());
  EXPECT_FALSE(read_u32(b, 100).has_value());
  EXPECT_EQ(read_u64(b, 0).value(), 0x0807060504030201ULL);
  EXPECT_FALSE(read_u64(b, 1).has_value());
}

}  // namespace
}  // namespace vorn::smb_server
