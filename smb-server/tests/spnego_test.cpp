// SPNEGO tokens: what real clients send, what the server writes, and the DER the readers must
// refuse without reading past their input.
#include "proto/spnego.h"

#include <gtest/gtest.h>

#include <string>

#include "vorn/smb_server/testing/test_support.h"
#include "proto/auth.h"

namespace vorn::smb_server {
namespace {

using testing::hx;
using testing::to_hex;

ProtoError auth(std::string_view text) { return ProtoError{ProtoError::Auth{text}}; }

Bytes tlv(std::uint8_t tag, ByteView content) {
  Bytes out;
  write_tlv(tag, content, out);
  return out;
}
Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kerberos_oid = hx("2a864886f712010202");
const Bytes ms_kerberos_oid = hx("2a864882f712010202");
const Bytes ntlm_negotiate = hx(
    "4E544C4D5353500001000000978208E200000000000000000000000000000000060380250000000F");

// 0x60 { OID SPNEGO, [0] { SEQUENCE { fields } } }.
Bytes init_token(ByteView fields) {
  return tlv(0x60, cat({tlv(0x06, spnego_oid), tlv(0xA0, tlv(0x30, fields))}));
}
Bytes mech_types(std::initializer_list<ByteView> oids) {
  Bytes list;
  for (auto o : oids) {
    const Bytes e = tlv(0x06, o);
    list.insert(list.end(), e.begin(), e.end());
  }
  return tlv(0xA0, tlv(0x30, list));
}
Bytes mech_token(ByteView token) { return tlv(0xA2, tlv(0x04, token)); }

TEST(SpnegoEncodeTest, InitialTokenIsTheFixedThirtyBytes) {
  const Bytes token = encode_init_response();
  EXPECT_EQ(to_hex(token), "601c06062b0601050502a0123010a00e300c060a2b06010401823702020a");
  EXPECT_EQ(to_hex(token), to_hex(spnego_init_token()));
  auto back = decode_init_token(token);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->mech_types, (std::vector<Bytes>{Bytes(ntlmssp_oid.begin(), ntlmssp_oid.end())}));
  EXPECT_FALSE(back->mech_token.has_value());
}

TEST(SpnegoEncodeTest, ResponseTokens) {
  EXPECT_EQ(to_hex(encode_resp_token(NegState::AcceptCompleted, {}, {}, {})),
            "a1073005a0030a0100");
  const Bytes challenge(200, 0x5A);
  const Bytes token = encode_resp_token(NegState::AcceptIncomplete, ntlmssp_oid, challenge, {});
  // A1 81 E4 { 30 81 E1 { A0 03 0A 01 01, A1 0C 06 0A oid, A2 81 CB { 04 81 C8 ... } } }
  EXPECT_EQ(to_hex(ByteView(token).first(31)),
            "a181e43081e1a0030a0101a10c060a2b06010401823702020aa281cb0481c8");
  EXPECT_EQ(token.size(), 3u + 3 + 5 + 14 + 3 + 3 + 200);
  auto back = decode_resp_token(token);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->neg_state, NegState::AcceptIncomplete);
  EXPECT_EQ(back->supported_mech, Bytes(ntlmssp_oid.begin(), ntlmssp_oid.end()));
  EXPECT_EQ(back->response_token, challenge);
  EXPECT_FALSE(back->mech_list_mic.has_value());

  const Bytes mic = hx("0100000000000000 0011223344556677");
  auto with_mic = decode_resp_token(encode_resp_token(NegState::RequestMic, {}, {}, mic));
  ASSERT_TRUE(with_mic.has_value());
  EXPECT_EQ(with_mic->neg_state, NegState::RequestMic);
  EXPECT_EQ(with_mic->mech_list_mic, mic);
  EXPECT_FALSE(with_mic->supported_mech.has_value());
}

TEST(SpnegoEncodeTest, WriteTlvLengthForms) {
  struct Case {
    std::size_t size;
    const char* head;
  };
  const Case cases[] = {
      {0, "0400"},          {1, "0401"},           {127, "047f"},
      {128, "048180"},      {255, "0481ff"},       {256, "04820100"},
      {65535, "0482ffff"},  {65536, "0483010000"},
  };
  for (const auto& c : cases) {
    const Bytes out = tlv(0x04, Bytes(c.size, 0x33));
    const std::size_t head = std::string_view(c.head).size() / 2;
    EXPECT_EQ(to_hex(ByteView(out).first(head)), c.head) << c.size;
    EXPECT_EQ(out.size(), head + c.size) << c.size;
  }
}

TEST(SpnegoDecodeTest, InitTokensAsClientsSendThem) {
  // smbclient / Windows: NTLMSSP offered with an optimistic NTLM NEGOTIATE.
  auto real = decode_init_token(hx(
      "604806062B0601050502A03E303CA00E300C060A2B06010401823702020AA22A04284E544C4D5353500001"
      "000000978208E200000000000000000000000000000000060380250000000F"));
  ASSERT_TRUE(real.has_value()) << real.error().text();
  EXPECT_EQ(real->mech_types.size(), 1u);
  EXPECT_EQ(real->mech_token, ntlm_negotiate);

  struct Case {
    const char* name;
    Bytes token;
    std::vector<Bytes> mechs;
    std::optional<Bytes> token_inside;
  };
  const Bytes ntlm(ntlmssp_oid.begin(), ntlmssp_oid.end());
  const Case cases[] = {
      {"Kerberos first, then NTLMSSP, order kept",
       init_token(cat({mech_types({ms_kerberos_oid, kerberos_oid, ntlm}), mech_token(hx("6e01"))})),
       {ms_kerberos_oid, kerberos_oid, ntlm},
       hx("6e01")},
      {"reqFlags and mechListMIC in between are skipped",
       init_token(cat({mech_types({ntlm}), tlv(0xA1, tlv(0x03, hx("0000"))),
                       mech_token(ntlm_negotiate), tlv(0xA3, tlv(0x04, hx("ffff")))})),
       {ntlm},
       ntlm_negotiate},
      {"an empty negTokenInit", init_token({}), {}, std::nullopt},
      {"an empty mechTypes list", init_token(mech_types({})), {}, std::nullopt},
      {"a second mechTypes appends, a second mechToken replaces",
       init_token(cat({mech_types({kerberos_oid}), mech_token(hx("01")), mech_types({ntlm}),
                       mech_token(hx("02"))})),
       {kerberos_oid, ntlm},
       hx("02")},
      {"long-form lengths with a leading zero byte (81 05)",
       hx("6081 18 0606 2b0601050502 a0 0e 30 0c a0 81 05 30 03 0601 07 a2 02 04 00"),
       {hx("07")},
       Bytes{}},
      {"bytes after the outer element and after [0] are ignored",
       cat({init_token(mech_types({ntlm})), hx("deadbeef")}),
       {ntlm},
       std::nullopt},
      {"a skipped field nested 1000 deep",
       [] {
         Bytes deep = hx("0500");
         for (int i = 0; i < 1000; ++i) deep = tlv(0xA5, deep);
         return init_token(cat({deep, mech_types({hx("2b")})}));
       }(),
       {hx("2b")},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_init_token(c.token);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->mech_types, c.mechs) << c.name;
    EXPECT_EQ(r->mech_token, c.token_inside) << c.name;
  }
}

TEST(SpnegoDecodeTest, InitTokenRefusals) {
  struct Case {
    const char* name;
    Bytes token;
    const char* text;
  };
  const Bytes ntlm(ntlmssp_oid.begin(), ntlmssp_oid.end());
  const Bytes good = init_token(cat({mech_types({ntlm}), mech_token(ntlm_negotiate)}));
  Bytes short_by_one = good;
  short_by_one.pop_back();
  const Case cases[] = {
      {"empty", Bytes{}, "DER tag truncated"},
      {"a bare NTLMSSP token", ntlm_negotiate, "unexpected DER tag"},
      {"a response token", hx("a1073005a0030a0100"), "unexpected DER tag"},
      {"tag alone", hx("60"), "DER length truncated"},
      {"indefinite length", hx("6080 0606 2b0601050502 0000"), "DER length form unsupported"},
      {"five length bytes", hx("6085 0000000001 00"), "DER length form unsupported"},
      {"length 0xff", hx("60ff"), "DER length form unsupported"},
      {"length bytes missing", hx("6082 01"), "DER length truncated"},
      {"length past the buffer", hx("6084 7fffffff 0606"), "DER content truncated"},
      {"one byte short", short_by_one, "DER content truncated"},
      {"an empty GSS token", hx("6000"), "DER tag truncated"},
      {"Kerberos OID in place of SPNEGO", tlv(0x60, tlv(0x06, kerberos_oid)), "not an SPNEGO token"},
      {"SPNEGO OID one byte longer", hx("6009 0607 2b060105050200 a000"), "not an SPNEGO token"},
      {"nothing after the OID", tlv(0x60, tlv(0x06, spnego_oid)), "DER tag truncated"},
      {"[1] after the OID", tlv(0x60, cat({tlv(0x06, spnego_oid), tlv(0xA1, {})})),
       "unexpected DER tag"},
      {"an empty [0]", tlv(0x60, cat({tlv(0x06, spnego_oid), tlv(0xA0, {})})),
       "DER tag truncated"},
      {"[0] holding an OCTET STRING", tlv(0x60, cat({tlv(0x06, spnego_oid), tlv(0xA0, tlv(0x04, {}))})),
       "unexpected DER tag"},
      {"one stray byte in the SEQUENCE", init_token(cat({mech_types({ntlm}), hx("a2")})),
       "DER length truncated"},
      {"an element running past the SEQUENCE",
       tlv(0x60, cat({tlv(0x06, spnego_oid), tlv(0xA0, hx("3003 a00530"))})),
       "DER content truncated"},
      {"an empty mechTypes element", init_token(tlv(0xA0, {})), "DER tag truncated"},
      {"mechTypes not a SEQUENCE", init_token(tlv(0xA0, tlv(0x31, {}))), "unexpected DER tag"},
      {"a SEQUENCE nested in mechTypes", init_token(tlv(0xA0, tlv(0x30, tlv(0x30, tlv(0x06, ntlm))))),
       "unexpected DER tag"},
      {"an empty mechToken element", init_token(tlv(0xA2, {})), "DER tag truncated"},
      {"mechToken not an OCTET STRING", init_token(tlv(0xA2, tlv(0x03, hx("00")))),
       "unexpected DER tag"},
      {"a skipped field running past the SEQUENCE", init_token(hx("a105 0000")),
       "DER content truncated"},
  };
  for (const auto& c : cases) {
    auto r = decode_init_token(c.token);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), auth(c.text)) << c.name << ": " << r.error().text();
  }
}

TEST(SpnegoDecodeTest, ResponseTokens) {
  const Bytes ntlm(ntlmssp_oid.begin(), ntlmssp_oid.end());
  struct Case {
    const char* name;
    Bytes token;
    NegTokenResp expected;
  };
  auto seq = [](std::initializer_list<ByteView> fields) { return tlv(0xA1, tlv(0x30, cat(fields))); };
  const Bytes state1 = tlv(0xA0, tlv(0x0A, hx("01")));
  const Case cases[] = {
      {"only a responseToken", seq({tlv(0xA2, tlv(0x04, hx("4e544c4d")))}),
       NegTokenResp{std::nullopt, std::nullopt, hx("4e544c4d"), std::nullopt}},
      {"everything", seq({state1, tlv(0xA1, tlv(0x06, ntlm)), tlv(0xA2, tlv(0x04, hx("01"))),
                          tlv(0xA3, tlv(0x04, hx("02")))}),
       NegTokenResp{NegState::AcceptIncomplete, ntlm, hx("01"), hx("02")}},
      {"an empty SEQUENCE", seq({}), NegTokenResp{}},
      {"unknown fields skipped, repeats take the last value",
       seq({tlv(0xA4, hx("ffff")), tlv(0xA2, tlv(0x04, hx("01"))), tlv(0xA2, tlv(0x04, hx("02"))),
            tlv(0xA0, tlv(0x0A, hx("03"))), tlv(0xA0, tlv(0x0A, hx("00")))}),
       NegTokenResp{NegState::AcceptCompleted, std::nullopt, hx("02"), std::nullopt}},
      {"trailing bytes after the token", cat({seq({state1}), hx("0000")}),
       NegTokenResp{NegState::AcceptIncomplete, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto r = decode_resp_token(c.token);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(SpnegoDecodeTest, ResponseTokenRefusals) {
  struct Case {
    const char* name;
    Bytes token;
    const char* text;
  };
  auto seq = [](std::initializer_list<ByteView> fields) { return tlv(0xA1, tlv(0x30, cat(fields))); };
  const Case cases[] = {
      {"empty", Bytes{}, "DER tag truncated"},
      {"an initial token", encode_init_response(), "unexpected DER tag"},
      {"an empty negTokenResp", hx("a100"), "DER tag truncated"},
      {"no SEQUENCE inside", tlv(0xA1, tlv(0x04, {})), "unexpected DER tag"},
      {"negState 4", seq({tlv(0xA0, tlv(0x0A, hx("04")))}), "invalid NegState"},
      {"negState 0xff", seq({tlv(0xA0, tlv(0x0A, hx("ff")))}), "invalid NegState"},
      {"negState of two bytes", seq({tlv(0xA0, tlv(0x0A, hx("0001")))}),
       "NegState ENUMERATED not 1 byte"},
      {"negState of no bytes", seq({tlv(0xA0, tlv(0x0A, {}))}), "NegState ENUMERATED not 1 byte"},
      {"negState as an INTEGER", seq({tlv(0xA0, tlv(0x02, hx("01")))}), "unexpected DER tag"},
      {"an empty negState element", seq({tlv(0xA0, {})}), "DER tag truncated"},
      {"supportedMech not an OID", seq({tlv(0xA1, tlv(0x04, hx("2b")))}), "unexpected DER tag"},
      {"responseToken not an OCTET STRING", seq({tlv(0xA2, tlv(0x06, hx("2b")))}),
       "unexpected DER tag"},
      {"mechListMIC not an OCTET STRING", seq({tlv(0xA3, tlv(0x30, {}))}), "unexpected DER tag"},
      {"one stray byte", seq({tlv(0xA2, tlv(0x04, {})), hx("a3")}), "DER length truncated"},
      {"responseToken longer than its field", seq({hx("a203 0405 00")}), "DER content truncated"},
      {"indefinite length", hx("a180 3000 0000"), "DER length form unsupported"},
      {"a four-byte length past the end", hx("a184 ffffffff"), "DER content truncated"},
      {"three length bytes missing", hx("a183 01"), "DER length truncated"},
  };
  for (const auto& c : cases) {
    auto r = decode_resp_token(c.token);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), auth(c.text)) << c.name << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace vorn::smb_server
