/*
 * Checks the wire format in both directions, on bytes alone and without a server or connection.
 * Request bodies built by hand go through the static parse functions, which give either the filled
 * structure or an error that names the field where the body ended. Responses are filled in and
 * appended to a buffer by write_to, then compared as hex. Offsets stored inside messages count
 * from the start of the SMB2 header, so they are 64 larger than the matching position in the body
 * buffers used here.
 */
#include "proto/messages.h"

#include <gtest/gtest.h>

#include "vorn/smb_server/testing/test_support.h"

namespace vorn::smb_server {
namespace {

using testing::hx;
using testing::to_hex;

// Two hex digits stand for one byte, which is why the tests below multiply lengths by 2 and use
// doubled positions in substr.
template <class T>
std::string written(const T& response) {
  Bytes out;
  response.write_to(out);
  return to_hex(out);
}

// Which body lengths each reader takes: the shortest body that parses and one byte less.
TEST(RequestReadersTest, ShortestBodies) {
  struct Case {
    const char* name;
    // Each parse returns a different type, so a lambda without captures reduces it to a bool and
    // fits a plain function pointer.
    bool (*parses)(ByteView);
    std::size_t shortest;
  };
  // With an all-zero body each announced length is 0, so this is the fixed part alone. READ and
  // WRITE need one byte more, 49 instead of 48, even when no variable data is announced.
  const Case cases[] = {
      {"NEGOTIATE, no dialects", [](ByteView b) { return NegotiateRequest::parse(b).has_value(); }, 36},
      {"SESSION_SETUP", [](ByteView b) { return SessionSetupRequest::parse(b).has_value(); }, 24},
      {"TREE_CONNECT", [](ByteView b) { return TreeConnectRequest::parse(b).has_value(); }, 8},
      {"CREATE", [](ByteView b) { return CreateRequest::parse(b).has_value(); }, 56},
      {"CLOSE", [](ByteView b) { return CloseRequest::parse(b).has_value(); }, 24},
      {"FLUSH", [](ByteView b) { return FlushRequest::parse(b).has_value(); }, 24},
      {"READ", [](ByteView b) { return ReadRequest::parse(b).has_value(); }, 49},
      {"WRITE, length 0", [](ByteView b) { return WriteRequest::parse(b).has_value(); }, 49},
      {"IOCTL", [](ByteView b) { return IoctlRequest::parse(b).has_value(); }, 56},
      {"QUERY_DIRECTORY", [](ByteView b) { return QueryDirectoryRequest::parse(b).has_value(); }, 32},
      {"CHANGE_NOTIFY", [](ByteView b) { return ChangeNotifyRequest::parse(b).has_value(); }, 32},
      {"QUERY_INFO", [](ByteView b) { return QueryInfoRequest::parse(b).has_value(); }, 40},
      {"SET_INFO", [](ByteView b) { return SetInfoRequest::parse(b).has_value(); }, 32},
  };
  for (const auto& c : cases) {
    const Bytes zeros(c.shortest + 7, 0);  // trailing bytes are ignored
    EXPECT_TRUE(c.parses(ByteView(zeros).first(c.shortest))) << c.name;
    EXPECT_TRUE(c.parses(zeros)) << c.name;
    EXPECT_FALSE(c.parses(ByteView(zeros).first(c.shortest - 1))) << c.name;
  }
}

TEST(RequestReadersTest, NegotiateDialects) {
  Bytes body(36, 0);
  body[2] = 3;  // dialect_count
  for (std::uint8_t d : {0x02, 0x10}) {
    body.push_back(d);
    body.push_back(0x02);
  }
  // Three dialects need 6 bytes and only 4 follow the fixed part. The list is refused as a whole,
  // not shortened to the two that are there.
  auto short_list = NegotiateRequest::parse(body);
  ASSERT_FALSE(short_list.has_value());
  EXPECT_EQ(short_list.error().text(),
            "request codec: body ends before field `dialects` of NegotiateRequest");
  body.push_back(0x11);
  body.push_back(0x03);
  auto ok = NegotiateRequest::parse(body);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->dialects, (std::vector<std::uint16_t>{0x0202, 0x0210, 0x0311}));
  EXPECT_EQ(ok->structure_size, 0);  // never compared
}

TEST(RequestReadersTest, VariablePartsComeRightAfterTheFixedPart) {
  // SESSION_SETUP naming offset 0x60: the buffer is still read from body offset 24.
  Bytes setup = hx("19 00 00 01 00 00 00 00 00 00 00 00 60 00 03 00 00 00 00 00 00 00 00 00 aa bb cc dd");
  // The length field says 3, so the fourth trailing byte, dd, is left out. The stored offset is
  // kept as sent but does not steer the reading.
  auto s = SessionSetupRequest::parse(setup);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(to_hex(s->security_buffer), "aabbcc");
  EXPECT_EQ(s->security_buffer_offset, 0x60);

  // QUERY_DIRECTORY with the pattern "*".
  Bytes qd(32, 0);
  qd[26] = 2;
  qd.push_back(0x2a);
  qd.push_back(0x00);
  EXPECT_EQ(to_hex(QueryDirectoryRequest::parse(qd)->file_name), "2a00");

  // CREATE: name then contexts.
  Bytes create(56, 0);
  create[46] = 2;   // name_length
  create[52] = 3;   // create_contexts_length
  for (std::uint8_t b : {0x61, 0x00, 0x01, 0x02, 0x03}) create.push_back(b);
  auto c = CreateRequest::parse(create);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(to_hex(c->name), "6100");
  EXPECT_EQ(to_hex(c->create_contexts), "010203");
}

TEST(RequestReadersTest, WriteKeepsLengthBytesAndConsumesAtLeastOne) {
  Bytes body(48, 0);
  body[4] = 10;  // length
  // 48 fixed bytes and 9 of data, one less than the 10 announced. The push_back below makes it 58,
  // and the same request parses.
  body.resize(57, 0x5a);
  auto short_body = WriteRequest::parse(body);
  ASSERT_FALSE(short_body.has_value());
  EXPECT_EQ(short_body.error().text(), "request codec: body ends before field `data` of WriteRequest");
  body.push_back(0x5a);
  auto ok = WriteRequest::parse(body);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->data.size(), 10u);

  // The data is the body's own bytes after the fixed part, not a copy of them.
  EXPECT_EQ(Bytes(ok->data.begin(), ok->data.end()), Bytes(10, 0x5a));
  // The parsed data points into the body, so the body must outlive the request and must not be
  // resized while the request is in use.
  EXPECT_EQ(ok->data.data(), body.data() + 48);

  // A length of 4 GiB announced in a small body fails on the data, without reserving it.
  Bytes huge(60, 0);
  huge[4] = huge[5] = huge[6] = huge[7] = 0xff;
  EXPECT_FALSE(WriteRequest::parse(huge).has_value());

  Bytes empty(49, 0);
  auto e = WriteRequest::parse(empty);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->data.empty());
}

TEST(RequestReadersTest, FlushStopsOnTheVolatileHalf) {
  // The two id halves lie at 8 to 15 and 16 to 23, so with 23 bytes only the second is incomplete.
  auto r = FlushRequest::parse(Bytes(23, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "request codec: body ends before field `file_id_volatile` of FlushRequest");
}

TEST(RequestReadersTest, FileIdHalvesAndTreePath) {
  Bytes close = hx("18 00 01 00 00 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00");
  auto c = CloseRequest::parse(close);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->file_id, (FileId{1, 2}));
  EXPECT_EQ(c->flags, 1);

  TreeConnectRequest t;
  t.path = hx("5c 00 5c 00 68 00");
  EXPECT_EQ(t.path_str().value(), "\\\\h");
  // Five bytes cannot be UTF-16, so there is no path rather than a shortened one.
  t.path = hx("5c 00 5c");
  EXPECT_FALSE(t.path_str().has_value());
}

TEST(ResponseWritersTest, FixedBodies) {
  EXPECT_EQ(written(ErrorResponse{}), "090000000000000000");
  EXPECT_EQ(written(EchoResponse{}), "04000000");
  EXPECT_EQ(written(SetInfoResponse{}), "0200");
  EXPECT_EQ(written(WriteResponse{.count = 5}), "11000000050000000000000000000000");
  EXPECT_EQ(written(TreeConnectResponse{.maximal_access = 0x001F01FF}),
            "10000100" "00000000" "00000000" "ff011f00");
}

TEST(ResponseWritersTest, ReadSessionSetupCreateIoctlLengths) {
  ReadResponse read;
  read.data_length = 5;
  read.data = hx("01 02 03 04 05");
  EXPECT_EQ(written(read), "11005000" "05000000" "00000000" "00000000" "0102030405");
  EXPECT_EQ(written(ReadResponse{}).size(), 32u);  // 16 bytes

  EXPECT_EQ(written(SessionSetupResponse{}), "0900000048000000");

  CreateResponse create;
  create.file_id = {1, 1};
  const std::string c = written(create);
  // The structure size says 0x59, 89, but 88 bytes are written: the odd one stands for the
  // variable part. READ does the same with 17 over 16 bytes. The file id is at byte 64, hex
  // position 128.
  EXPECT_EQ(c.size(), 88u * 2);
  EXPECT_EQ(c.substr(0, 4), "5900");
  EXPECT_EQ(c.substr(128, 32), "01000000000000000100000000000000");

  IoctlResponse ioctl;
  ioctl.ctl_code = 0x00140204;  // FSCTL_VALIDATE_NEGOTIATE_INFO
  ioctl.output_count = 24;
  ioctl.output = Bytes(24, 0);
  const std::string i = written(ioctl);
  EXPECT_EQ(i.size(), 72u * 2);
  EXPECT_EQ(i.substr(64, 16), "7000000018000000");  // OutputOffset 112, OutputCount 24

  QueryInfoResponse qi;
  qi.output_buffer_length = 2;
  qi.output = hx("ab cd");
  EXPECT_EQ(written(qi), "09004800" "02000000" "abcd");
}

TEST(ResponseWritersTest, NegotiateWithContextsAt208And256) {
  const Bytes blob(74, 0x11);
  NegotiateResponse n;
  n.dialect_revision = 0x0311;
  n.negotiate_context_count = 2;
  n.security_buffer_length = 74;
  n.negotiate_context_offset = 208;  // 128 + 74 rounded up to 8
  n.buffer = blob;
  Bytes body;
  n.write_to(body);
  // write_to stops right after the blob, at 138 bytes. The caller has to fill up to 144, which is
  // header offset 208, before it adds the contexts.
  ASSERT_EQ(body.size(), 64u + 74u);
  while (body.size() < 208 - 64) body.push_back(0);

  PreauthIntegrityCapabilities pre;
  pre.salt = Bytes(32, 0x22);
  NegotiateContext a{context_preauth_integrity, 38, 0, {}};
  pre.write_to(a.data);
  ASSERT_EQ(a.data.size(), 38u);
  NegotiateContext b{context_signing, 4, 0, {}};
  SigningCapabilities{}.write_to(b.data);
  // The first context takes 8 + 38 = 46 bytes from 208 on, so encode_list puts in 2 zero bytes and
  // the second starts at 256.
  NegotiateContext::encode_list({a, b}, body);

  // Offsets from the start of the SMB2 header: the body starts at 64.
  EXPECT_EQ(to_hex(ByteView(body).subspan(208 - 64, 8)), "0100260000000000");
  EXPECT_EQ(to_hex(ByteView(body).subspan(208 - 64 + 8, 6)), "010020000100");
  EXPECT_EQ(to_hex(ByteView(body).subspan(208 - 64 + 46, 2)), "0000");
  EXPECT_EQ(to_hex(ByteView(body).subspan(256 - 64)), "0800040000000000" "01000100");
  EXPECT_EQ(to_hex(ByteView(body).subspan(60, 4)), "d0000000");  // NegotiateContextOffset 208
}

TEST(ResponseWritersTest, EncodeListPadsOnlyBetweenContexts) {
  // The byte already in the buffer puts the list at an odd position. No padding goes before the
  // first context or after the last, so aligning the start is up to the caller.
  Bytes out = hx("ee");
  NegotiateContext::encode_list({}, out);
  EXPECT_EQ(to_hex(out), "ee");
  NegotiateContext::encode_list({{8, 1, 0, hx("aa")}}, out);
  EXPECT_EQ(to_hex(out), "ee" "08000100" "00000000" "aa");
}

}  // namespace
}  // namespace vorn::smb_server
