// NEGOTIATE through dispatch: the dialect chosen whatever the order, what the connection
// records, the reply's fixed fields and security blob, and the two 3.1.1 contexts at 160.
#include "handlers/negotiate.h"

#include <gtest/gtest.h>

#include "vorn/smb_server/testing/async_support.h"
#include "vorn/smb_server/testing/test_support.h"
#include "proto/spnego.h"

namespace vorn::smb_server {
namespace {

using testing::message;
using testing::request_header;
using testing::run_sync;
using testing::to_hex;
using testing::u16_at;

// The fixed part adds up to 2 + 2 + 2 + 2 + 4 + 16 + 8 = 36 bytes, so the dialects start at offset
// 36 and their count sits at offset 2. The last eight fixed bytes stay zero even when 0x0311 is
// offered, so such a request brings no contexts of its own.
Bytes negotiate_body(std::vector<std::uint16_t> dialects, std::uint8_t guid_byte = 0x5c) {
  Bytes b;
  put_u16(b, 36);
  put_u16(b, static_cast<std::uint16_t>(dialects.size()));
  put_u16(b, 0x0001);  // signing enabled
  put_u16(b, 0);
  put_u32(b, 0x7f);
  b.insert(b.end(), 16, guid_byte);
  put_u64(b, 0);
  for (auto d : dialects) put_u16(b, d);
  return b;
}

struct Fixture {
  ServerState state;
  // The two sizes differ so that the reply's fields can be told apart: 1 << 20 comes back at body
  // offsets 28 and 32, 1 << 19 at offset 36.
  Connection conn{std::array<std::uint8_t, 16>{0xaa}, 1 << 20, 1 << 19};
  Fixture() {
    // Fixed values, so that the reply can be compared exactly at body offsets 8 and 48.
    state.server_guid.fill(0x11);
    state.start_time = 0x01DB000000000000ull;
  }
  // The whole reply message (header and body).
  Bytes negotiate(std::vector<std::uint16_t> dialects, std::uint8_t guid_byte = 0x5c) {
    // The request goes through dispatch_frame and not straight to the handler, so the header is
    // parsed and written as well. The message id is 0 also when a test negotiates twice on one
    // connection.
    const Bytes request = message(request_header(Command::Negotiate, 0),
                                  negotiate_body(std::move(dialects), guid_byte));
    auto out = run_sync(dispatch_frame(request, state, conn));
    // gtest's ASSERT macros need a function returning void, so a missing reply is recorded here
    // and an empty message handed back.
    EXPECT_TRUE(out.reply.has_value());
    return out.reply.value_or(Bytes{});
  }
};

TEST(ChooseDialectTest, HighestKnownWhateverTheOrder) {
  struct Case {
    std::vector<std::uint16_t> offered;
    std::optional<Dialect> chosen;
  };
  // The first row has its highest dialect in the middle, so taking the first or the last one
  // fails. 0x0312 is larger than 0x0311 but unknown, so a plain maximum fails too. 0x02FF is
  // passed over when a real dialect stands beside it.
  const Case cases[] = {
      {{0x0210, 0x0300, 0x0202}, Dialect::Smb300},
      {{0x0202}, Dialect::Smb202},
      {{0x0311, 0x0202, 0x0302}, Dialect::Smb311},
      {{0x02FF, 0x0302}, Dialect::Smb302},
      {{0x02FF}, std::nullopt},
      {{0x0100, 0x0312, 0xFFFF}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_dialect(c.offered), c.chosen);
}

TEST(NegotiateTest, RefusalsAnswerAStatus) {
  Fixture f;
  const Bytes wildcard = f.negotiate({0x02FF});
  EXPECT_EQ(read_u32(wildcard, 8), STATUS_NOT_SUPPORTED);
  // A refused NEGOTIATE must leave the connection as if none had come.
  EXPECT_FALSE(f.conn.dialect.has_value());

  // Fewer dialect bytes than the count announces.
  Bytes short_body = negotiate_body({0x0202});
  // This is the low byte of the little-endian count: three dialects need 6 bytes after the fixed
  // 36, and only 2 are there.
  short_body[2] = 3;
  auto out = run_sync(dispatch_frame(message(request_header(Command::Negotiate, 1), short_body),
                                     f.state, f.conn));
  ASSERT_TRUE(out.reply.has_value());
  EXPECT_EQ(read_u32(*out.reply, 8), STATUS_INVALID_PARAMETER);
}

TEST(NegotiateTest, DialectsBelow311HaveNoContexts) {
  struct Case {
    std::uint16_t dialect;
    SigningAlgo algo;
  };
  // The cases stand on both sides of the change in signing algorithm, which lies between 0x0210
  // and 0x0300.
  for (const Case c : {Case{0x0202, SigningAlgo::HmacSha256}, Case{0x0210, SigningAlgo::HmacSha256},
                       Case{0x0300, SigningAlgo::AesCmac}, Case{0x0302, SigningAlgo::AesCmac}}) {
    Fixture f;
    const Bytes reply = f.negotiate({c.dialect});
    // 64 bytes of header, 64 of fixed body and 30 of security blob. The assertion also guards the
    // fixed offsets read below.
    ASSERT_EQ(reply.size(), 128u + 30u) << c.dialect;
    EXPECT_EQ(read_u32(reply, 8), STATUS_SUCCESS);
    EXPECT_EQ(read_u32(reply, 16).value() & flag_signed, 0u);
    const ByteView body = ByteView(reply).subspan(64);
    EXPECT_EQ(u16_at(body, 0), 65);
    EXPECT_EQ(u16_at(body, 2), 0x0001);  // signing enabled, not required
    EXPECT_EQ(u16_at(body, 4), c.dialect);
    EXPECT_EQ(u16_at(body, 6), 0);  // no contexts
    EXPECT_EQ(to_hex(body.subspan(8, 16)), std::string(32, '1'));
    EXPECT_EQ(read_u32(body, 24), 7u);
    EXPECT_EQ(read_u32(body, 28), 1u << 20);  // MaxTransactSize: max_read
    EXPECT_EQ(read_u32(body, 32), 1u << 20);
    EXPECT_EQ(read_u32(body, 36), 1u << 19);
    EXPECT_NE(read_u64(body, 40), 0u);
    EXPECT_EQ(read_u64(body, 48), 0x01DB000000000000ull);
    // The blob's offset counts from the start of the message, not of the body: 64 + 64 = 128,
    // which is body offset 64.
    EXPECT_EQ(u16_at(body, 56), 128);
    EXPECT_EQ(u16_at(body, 58), 30);
    EXPECT_EQ(read_u32(body, 60), 0u);
    EXPECT_EQ(to_hex(body.subspan(64)), to_hex(encode_init_response()));

    EXPECT_EQ(f.conn.dialect, static_cast<Dialect>(c.dialect));
    EXPECT_EQ(f.conn.signing_algo, c.algo);
    EXPECT_EQ(f.conn.client_guid, (std::array<std::uint8_t, 16>{
                                      0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c,
                                      0x5c, 0x5c, 0x5c, 0x5c, 0x5c, 0x5c}));
  }
}

TEST(NegotiateTest, Smb311ContextsStartAt160PreauthFirst) {
  Fixture f;
  const Bytes reply = f.negotiate({0x0202, 0x0311});
  // 158 bytes as without contexts, 2 of padding up to 160, 46 for the first context, 2 of padding
  // up to 208, then 12 for the second.
  ASSERT_EQ(reply.size(), 220u);
  const ByteView body = ByteView(reply).subspan(64);
  EXPECT_EQ(u16_at(body, 4), 0x0311);
  EXPECT_EQ(u16_at(body, 6), 2);
  EXPECT_EQ(read_u32(body, 60), 160u);
  EXPECT_EQ(to_hex(ByteView(reply).subspan(158, 2)), "0000");
  // Preauthentication integrity: SHA-512, a 32-byte salt.
  EXPECT_EQ(to_hex(ByteView(reply).subspan(160, 14)), "0100260000000000010020000100");
  // The signing context starts 8-aligned after the 46 bytes of the first: AES-CMAC alone.
  EXPECT_EQ(to_hex(ByteView(reply).subspan(206, 14)), "0000080004000000000001000100");
  EXPECT_EQ(f.conn.signing_algo, SigningAlgo::AesCmac);

  // Every reply draws a fresh salt.
  const Bytes again = f.negotiate({0x0311});
  ASSERT_EQ(again.size(), 220u);
  EXPECT_NE(to_hex(ByteView(reply).subspan(174, 32)), to_hex(ByteView(again).subspan(174, 32)));
  // Two differing salts do not show that the second was filled in at all, hence the comparison
  // with zeros.
  EXPECT_NE(to_hex(ByteView(again).subspan(174, 32)), std::string(64, '0'));
}

TEST(NegotiateTest, ASecondNegotiateOverwritesTheFirst) {
  Fixture f;
  (void)f.negotiate({0x0311});
  (void)f.negotiate({0x0210}, 0x77);
  // The second offer is lower and has another GUID byte, so a value left over from the first call
  // would show in one of these three checks.
  EXPECT_EQ(f.conn.dialect, Dialect::Smb210);
  EXPECT_EQ(f.conn.signing_algo, SigningAlgo::HmacSha256);
  EXPECT_EQ(f.conn.client_guid[0], 0x77);
}

}  // namespace
}  // namespace vorn::smb_server
