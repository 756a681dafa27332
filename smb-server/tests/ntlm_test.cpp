// NTLMv2 on the server side: the published [MS-NLMP] NTLMv2 example, the CHALLENGE the server
// writes, every refusal, the MIC, key exchange, and names as clients really send them.
#include "proto/ntlm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <string>

#include "vorn/smb_server/testing/test_support.h"
#include "vorn/base/check.h"

namespace vorn::smb_server {
namespace {

using testing::hx;
using testing::to_hex;

// Builds the expected error, so that one comparison checks both its kind and its text.
ProtoError auth(std::string_view text) { return ProtoError{ProtoError::Auth{text}}; }

// Calls OpenSSL directly and not the code under test, so the proofs and MICs computed by the tests
// are an independent reference. A failed call or a length other than 16 stops the test program.
Key16 hmac_md5(ByteView key, ByteView data) {
  Key16 out{};
  std::size_t len = 0;
  VORN_CHECK(EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key.data(), key.size(),
                       data.data(), data.size(), out.data(), out.size(), &len) != nullptr &&
                 len == 16,
             "test HMAC-MD5");
  return out;
}

// The parts are only views. Temporaries such as av(...) live until the call has returned, and the
// result has its own copy of the bytes.
Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Overwrites two bytes in place, low byte first, where put_u16 appends. The position and the one
// after it must already exist.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The client's blob: header, timestamp, client challenge, AvPairs (ending in EOL), 4 zeros.
Bytes client_blob(ByteView av_pairs, std::uint64_t time = 0) {
  // 8 + 8 + 8 + 4 bytes come before the AvPairs, which therefore start at offset 28. The proof is
  // computed over the whole blob, so the zero bytes count as well: leaving some out gives another
  // proof.
  Bytes b = {0x01, 0x01, 0, 0, 0, 0, 0, 0};
  put_u64(b, time);
  b.insert(b.end(), 8, 0xAA);
  b.insert(b.end(), 4, 0);
  b.insert(b.end(), av_pairs.begin(), av_pairs.end());
  b.insert(b.end(), 4, 0);
  return b;
}

// The length counts bytes, not characters: "Domain" in UTF-16 gives 12. av(0, {}) is four zero
// bytes, the end of a list.
Bytes av(std::uint16_t id, ByteView value) {
  Bytes b;
  put_u16(b, id);
  put_u16(b, static_cast<std::uint16_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// What a client puts into an AUTHENTICATE_MESSAGE. Payload order as Windows writes it.
struct Authenticate {
  Bytes lm = Bytes(24, 0);
  // Empty unless a test sets it. The response depends on the server's challenge, so there is no
  // useful default.
  Bytes nt;
  std::string domain = "Domain";
  std::string user = "User";
  std::string workstation = "COMPUTER";
  Bytes encrypted_key;
  // Bit 0x40000000 is KEY_EXCH. It is set here, and the tests write 0xA2888215 for the same flags
  // without it.
  std::uint32_t flags = 0xE2888215;
  bool version_and_mic = false;  // payload at 88 with Version and a zero MIC, else at 64

  // The fixed part is laid out first, all zeros, and the payload grows behind it. Starting at 88
  // instead of 64 makes room for 8 bytes of Version and 16 of MIC.
  Bytes build() const {
    const std::size_t start = version_and_mic ? 88 : 64;
    Bytes m(start, 0);
    const Bytes sig = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    std::copy(sig.begin(), sig.end(), m.begin());
    put32(m, 8, 3);
    put32(m, 60, flags);
    // Writes one field descriptor (length, maximum length, offset) and appends its value. The
    // offset is the message size before appending, so it must be stored first. With the defaults
    // the domain is at 64, the user at 76, the workstation at 84, LM at 100 and NT at 124.
    auto field = [&](std::size_t header, ByteView value) {
      put16(m, header, static_cast<std::uint16_t>(value.size()));
      put16(m, header + 2, static_cast<std::uint16_t>(value.size()));
      put32(m, header + 4, static_cast<std::uint32_t>(m.size()));
      m.insert(m.end(), value.begin(), value.end());
    };
    // The order of these calls sets the order of the payload, while the first argument only says
    // where the descriptor lies. The odd-length name test relies on the workstation following the
    // user.
    field(28, ntlm::utf16le(domain));
    field(36, ntlm::utf16le(user));
    field(44, ntlm::utf16le(workstation));
    field(12, lm);
    field(20, nt);
    field(52, encrypted_key);
    // Fills bytes 64 to 71 only. The MIC at 72 to 87 stays zero until with_mic or a test writes
    // it.
    if (version_and_mic) std::copy_n(hx("0a00614a0000000f").begin(), 8, m.begin() + 64);
    return m;
  }
};

// The [MS-NLMP] NTLMv2 example: user "User", domain "Domain", password "Password", server
// challenge 0123456789abcdef, client challenge aa.., time 0, the example's AvPairs.
constexpr std::array<std::uint8_t, 8> example_challenge = {0x01, 0x23, 0x45, 0x67,
                                                           0x89, 0xab, 0xcd, 0xef};
// The pairs are part of the blob that the proof covers, so neither their order nor the closing
// pair may change without breaking the example.
Bytes example_av_pairs() {
  return cat({av(2, ntlm::utf16le("Domain")), av(1, ntlm::utf16le("Server")), av(0, {})});
}
// An NT response is the 16-byte proof followed by the blob it was computed over. The proof is
// written out here, so tests using it do not depend on hmac_md5.
Bytes example_nt_response() {
  return cat({hx("68cd0ab851e51c96aabc927bebef6a1c"), client_blob(example_av_pairs())});
}

NtlmUsers example_users() { return {{"User", UserCreds::from_password("Password")}}; }

// Checks the derivation link by link: password to NT hash, hash with user and domain to the NTLMv2
// key, key to proof, and proof to session key. The first failing line shows which link broke.
TEST(NtlmVectorTest, PublishedNtlmV2Example) {
  const UserCreds creds = UserCreds::from_password("Password");
  EXPECT_EQ(to_hex(creds.nt_hash.expose()), "a4f49c406510bdcab6824ee7c30fd852");
  const Key16 key = ntowf_v2(creds.nt_hash.expose(), "User", "Domain");
  EXPECT_EQ(to_hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");
  const Bytes blob = client_blob(example_av_pairs());
  // The server's challenge goes in front of the blob. It is not part of the response, so both
  // sides must add it themselves.
  const Key16 proof = hmac_md5(key, cat({example_challenge, blob}));
  EXPECT_EQ(to_hex(proof), "68cd0ab851e51c96aabc927bebef6a1c");
  // The session base key is a second HMAC under the same key, over the 16 bytes of the proof
  // alone.
  EXPECT_EQ(to_hex(hmac_md5(key, proof)), "8de40ccadbc14a82f15cb0ad0de95ca3");
}

TEST(NtlmVectorTest, AuthenticateGivesTheExampleKeys) {
  struct Case {
    const char* name;
    std::uint32_t flags;
    Bytes encrypted_key;
    const char* session_key;
  };
  const Case cases[] = {
      // KEY_EXCH with the example's EncryptedRandomSessionKey: the random key, 0x55 × 16.
      {"key exchange", 0xE2888215, hx("c5dad2544fc9799094ce1ce90bc9d03e"),
       "55555555555555555555555555555555"},
      {"key exchange, no key sent", 0xE2888215, {}, "8de40ccadbc14a82f15cb0ad0de95ca3"},
      {"no key exchange, the key ignored", 0xA2888215, hx("c5dad2544fc9799094ce1ce90bc9d03e"),
       "8de40ccadbc14a82f15cb0ad0de95ca3"},
      {"no key exchange, an odd key ignored", 0xA2888215, Bytes(5, 1),
       "8de40ccadbc14a82f15cb0ad0de95ca3"},
  };
  // The NT response is the same in each case, so the base key is too. Only the flags and the
  // encrypted key decide whether that base key or the client's own key comes out.
  for (const auto& c : cases) {
    // The challenge is handed to the constructor and step1_negotiate is not called, so
    // authenticate must also work without a first leg when no MIC is involved.
    NtlmServer server("SERVER", example_challenge, 0);
    Authenticate a;
    a.nt = example_nt_response();
    a.flags = c.flags;
    a.encrypted_key = c.encrypted_key;
    auto r = server.authenticate(a.build(), example_users());
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    // The domain in the identity is the one the client sent; the server was created with the name
    // "SERVER".
    EXPECT_EQ(r->identity, (Identity{Identity::User{"User", "Domain"}})) << c.name;
    EXPECT_EQ(to_hex(r->session_key.expose()), c.session_key) << c.name;
  }
}

TEST(NtlmVectorTest, ImpacketClientSignsIn) {
  // impacket 0.10's ntlm.getNTLMSSPType1/Type3 (random.seed(1234)) for user "vorn", password
  // "Secret-1", domain "WORKGROUP", against this server's CHALLENGE: key exchange, no MIC.
  NtlmServer server("SMBSERVER", {1, 2, 3, 4, 5, 6, 7, 8}, 0x01D0AABBCCDDEEFFull);
  // The first leg fixes the flags that the CHALLENGE repeats, so it has to run before challenge()
  // is read.
  ASSERT_TRUE(server.step1_negotiate(
                        hx("4e544c4d5353500001000000358288e000000000000000000000000000000000"))
                  .has_value());
  EXPECT_EQ(server.negotiated_flags(), 0xE08A8215u);
  EXPECT_EQ(to_hex(server.challenge()),
            "4e544c4d5353500002000000120012003800000015828ae0010203040506070800000000000000004400"
            "44004a0000000601001d0000000f53004d0042005300450052005600450052000200120053004d004200"
            "5300450052005600450052000100120053004d0042005300450052005600450052000400000003000000"
            "07000800ffeeddccbbaad00100000000");
  const Bytes type3 = hx(
      "4e544c4d5353500003000000180018005a000000940094007200000012001200400000000800080052000000"
      "000000005a0000001000100006010000158288e057004f0052004b00470052004f005500500076006f007200"
      "6e0014bd95c3917f113d422cc364317c86a25a4e733730355759b22f6eecfc107ec843d83e5f3ffd84270101"
      "000000000000ffeeddccbbaad0015a4e733730355759000000000200120053004d0042005300450052005600"
      "450052000100120053004d004200530045005200560045005200040000000300000007000800ffeeddccbbaa"
      "d00109001c0063006900660073002f0053004d0042005300450052005600450052000000000000000000a773"
      "34a13735a47fa46b837ca0d626a1");
  // The recorded answer proves knowledge of the password for this one server challenge, so the
  // constructor's arguments and the recorded message belong together: another challenge would give
  // a proof mismatch.
  auto r = server.authenticate(type3, {{"vorn", UserCreds::from_password("Secret-1")}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->identity, (Identity{Identity::User{"vorn", "WORKGROUP"}}));
  EXPECT_EQ(to_hex(r->session_key.expose()), "59504232474935364e6d6631314f316d");
}

TEST(NtlmVectorTest, MicOfAWindowsExchange) {
  // The NEGOTIATE, CHALLENGE and AUTHENTICATE of a published Windows 3.1.1 session setup and
  // its exported session key: the MIC the client sent is the one computed here.
  const Bytes negotiate =
      hx("4E544C4D5353500001000000978208E200000000000000000000000000000000060380250000000F");
  const Bytes challenge = hx(
      "4E544C4D53535000020000000C000C003800000015828AE20D1D8BA31179D00800000000000000005000"
      "5000440000000A0092270000000F53005500540033003100310002000C00530055005400330031003100"
      "01000C0053005500540033003100310004000C0053005500540033003100310003000C00530055005400"
      "33003100310007000800A1A1F5ADCBAED00100000000");
  const Bytes authenticate = hx(
      "4E544C4D53535000030000001800180090000000EE00EE00A80000000C000C00580000001A001A006400"
      "0000120012007E0000001000100096010000158288E2060380250000000FECAC77A5F385A8BF9C38C706"
      "EEEDDCD3530055005400330031003100610064006D0069006E006900730074007200610074006F007200"
      "440052004900560045005200330031003100000000000000000000000000000000000000000000000000"
      "63078EB639FE03E20A231C3AE3BF23080101000000000000A1A1F5ADCBAED001BC4AD05F223CC90F0000"
      "000002000C0053005500540033003100310001000C0053005500540033003100310004000C0053005500"
      "540033003100310003000C0053005500540033003100310007000800A1A1F5ADCBAED001060004000200"
      "00000800300030000000000000000000000000300000B61FEFCAA857EA57BF1EDCEBF8974B8E0EBA5A6D"
      "FD9D07A31D11B548F8C9D0CC0A0010000000000000000000000000000000000009001600630069006600"
      "73002F005300550054003300310031000000000000000000000000003B9BDFF38F5EE8F9663F11A0F4C0"
      "3A78");
  auto parsed = NtlmAuthenticate::parse(authenticate);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  ASSERT_TRUE(parsed->mic.has_value());
  EXPECT_EQ(to_hex(*parsed->mic), "ecac77a5f385a8bf9c38c706eeeddcd3");
  EXPECT_EQ(parsed->user_name, "administrator");
  EXPECT_EQ(parsed->domain_name, "SUT311");
  // The exported key is taken as given, since the exchange is used here without the account's
  // password. This checks the MIC computation alone, not the key derivation.
  Key16 exported{};
  const Bytes k = hx("270E1BA896585EEB7AF3472D3B4C75A7");
  std::copy(k.begin(), k.end(), exported.begin());
  // The message goes in with its MIC still filled, while a MIC is defined over the message with
  // those 16 bytes set to zero. ntlm_mic therefore has to blank them itself.
  EXPECT_EQ(to_hex(ntlm_mic(exported, negotiate, challenge, authenticate)),
            "ecac77a5f385a8bf9c38c706eeeddcd3");
}

TEST(NtlmChallengeTest, GoldenChallengeForSmbserver) {
  NtlmServer server("SMBSERVER", {1, 2, 3, 4, 5, 6, 7, 8}, 0x01D0AABBCCDDEEFFull);
  // A NEGOTIATE that offers no flags at all.
  const Bytes negotiate = hx("4e544c4d5353500001000000000000000000000000000000 0000000000000000");
  auto n = server.step1_negotiate(negotiate);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  // These flags are set even for a client that offers nothing.
  EXPECT_EQ(server.negotiated_flags(), 0x00820001u);
  // Name, challenge and time are fixed by the constructor, so the whole message can be compared
  // byte for byte. The time shows up at the end with its bytes reversed, as ffeeddccbbaad001.
  const Bytes challenge = server.challenge();
  const char* name = "53004d0042005300450052005600450052 00";
  const std::string expected = std::string("4e544c4d53535000 02000000 1200 1200 38000000 01008200 ") +
                               "0102030405060708 0000000000000000 4400 4400 4a000000 " +
                               "0601001d0000000f " + name + " 0200 1200 " + name + " 0100 1200 " +
                               name + " 0400 0000 0300 0000 0700 0800 ffeeddccbbaad001 0000 0000";
  // The expected text goes through hx and back only to drop the spaces that group its fields.
  EXPECT_EQ(to_hex(challenge), to_hex(hx(expected)));
  // 56 bytes of fixed part, 18 for the nine-letter name in UTF-16 and 68 of target info, which
  // starts at 56 + 18 = 74 = 0x4a.
  EXPECT_EQ(challenge.size(), 142u);
}

TEST(NtlmChallengeTest, NegotiatedFlags) {
  struct Case {
    std::uint32_t client;
    std::uint32_t negotiated;
  };
  // The rule is the client's flags masked with 0xE28A8215, then joined with 0x00820001. In the
  // last row the mask leaves 0xE2088215, and adding the fixed flags brings it to 0xE28A8215, the
  // same as for a client that offers everything.
  const Case cases[] = {
      {0x00000000, 0x00820001},
      {0xFFFFFFFF, 0xE28A8215},
      // smbclient's usual offer: SEAL and OEM are not taken, the rest of the server's flags are.
      {0xE2088297, (0xE28A8215u & 0xE2088297u) | 0x00820001u},
  };
  for (const auto& c : cases) {
    NtlmServer server("SMBSERVER", {}, 0);
    Bytes negotiate = hx("4e544c4d5353500001000000000000000000000000000000 0000000000000000");
    // The flags of a NEGOTIATE are at offset 12, those of a CHALLENGE at offset 20.
    put32(negotiate, 12, c.client);
    ASSERT_TRUE(server.step1_negotiate(negotiate).has_value());
    EXPECT_EQ(server.negotiated_flags(), c.negotiated) << std::hex << c.client;
    // What the server reports and what it sends must agree, so the flags are also read from the
    // message itself.
    EXPECT_EQ(to_hex(ByteView(server.challenge()).subspan(20, 4)),
              to_hex([&] {
                Bytes f(4);
                put32(f, 0, c.negotiated);
                return f;
              }()));
  }
}

TEST(NtlmParseTest, NegotiateFieldsAndRefusals) {
  // 40 bytes of fixed part, the domain's 3 bytes at 0x28 and the workstation's 2 at 0x2b, so the
  // message ends at 45.
  Bytes good = hx("4e544c4d53535000 01000000 07820008 0300 0300 28000000 0200 0200 2b000000 "
                  "0000000000000000 444f4d 5753");
  auto n = NtlmNegotiate::parse(good);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(n->negotiate_flags, 0x08008207u);
  EXPECT_EQ(to_hex(n->domain_name), "444f4d");
  EXPECT_EQ(to_hex(n->workstation), "5753");
  // The parsed form keeps the message as received, because the MIC is computed over these exact
  // bytes.
  EXPECT_EQ(n->message, good);

  struct Case {
    const char* name;
    Bytes message;
    const char* text;
  };
  Bytes past = good;
  put32(past, 28, 0x2c);  // workstation at 44..45 of a 45-byte message
  Bytes empty_far = good;
  put16(empty_far, 16, 0);
  put32(empty_far, 20, 0xFFFFFFFF);  // an empty field may point anywhere
  ASSERT_TRUE(NtlmNegotiate::parse(empty_far).has_value());
  Bytes huge = good;
  // In 32 bits 0xFFFFFFFE + 3 wraps round to 1, which would look like a valid end. The range check
  // must not be misled by that.
  put32(huge, 20, 0xFFFFFFFE);
  // The rows also fix the order of the checks: 12 bytes at least, then the signature, then the
  // type, then the length this type needs. The type 3 row is only 16 bytes long and still reports
  // its type, not its length.
  const Case cases[] = {
      {"11 bytes", hx("4e544c4d53535000010000"), "ntlmssp message too short"},
      {"empty", Bytes{}, "ntlmssp message too short"},
      {"signature", hx("4e544c4d53535001 01000000 00000000"), "ntlmssp signature mismatch"},
      {"type 3 as a negotiate", hx("4e544c4d53535000 03000000 00000000"),
       "unexpected ntlmssp message type"},
      {"12 bytes", hx("4e544c4d53535000 01000000"), "NEGOTIATE_MESSAGE too short"},
      {"31 bytes", good.size() >= 31 ? Bytes(good.begin(), good.begin() + 31) : Bytes{},
       "NEGOTIATE_MESSAGE too short"},
      {"workstation past the end", past, "field slice out of range"},
      {"offset near 4 GiB", huge, "field slice out of range"},
  };
  for (const auto& c : cases) {
    auto r = NtlmNegotiate::parse(c.message);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), auth(c.text)) << c.name;
  }
}

// Nothing in the message says outright whether there is a MIC. The parser decides by the smallest
// payload offset among the fields that count: from 88 on there is room for one, below that there
// is none.
TEST(NtlmParseTest, AuthenticateFieldsAndMicPresence) {
  Authenticate a;
  a.nt = example_nt_response();
  a.encrypted_key = Bytes(16, 0x42);
  auto plain = NtlmAuthenticate::parse(a.build());
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_EQ(plain->user_name, "User");
  EXPECT_EQ(plain->domain_name, "Domain");
  EXPECT_EQ(plain->workstation, "COMPUTER");
  EXPECT_EQ(plain->nt_challenge_response, example_nt_response());
  EXPECT_EQ(plain->lm_challenge_response, Bytes(24, 0));
  EXPECT_EQ(plain->encrypted_random_session_key, Bytes(16, 0x42));
  EXPECT_EQ(plain->negotiate_flags, 0xE2888215u);
  EXPECT_FALSE(plain->mic.has_value()) << "a payload at 64 leaves no room for a MIC";

  a.version_and_mic = true;
  Bytes with = a.build();
  // A recognisable value, since build leaves the MIC zero and a zero result could also come from a
  // field that was never read.
  std::fill_n(with.begin() + 72, 16, 0x77);
  auto mic = NtlmAuthenticate::parse(with);
  ASSERT_TRUE(mic.has_value());
  ASSERT_TRUE(mic->mic.has_value());
  EXPECT_EQ(to_hex(*mic->mic), "77777777777777777777777777777777");

  // Fields with Len 0 do not count towards the smallest offset, nor those with offset 0.
  Authenticate sparse;
  sparse.version_and_mic = true;
  sparse.nt = Bytes(16, 1);
  Bytes m = sparse.build();
  put16(m, 12, 0);  // LM: Len 0 and offset 0
  // If this offset of 0 counted, it would be the smallest and the MIC would be missed.
  put32(m, 12 + 4, 0);
  EXPECT_TRUE(NtlmAuthenticate::parse(m)->mic.has_value());
  // A payload starting at 80 leaves bytes 72..87 to the payload: no MIC.
  Bytes low = a.build();
  // Only the domain's descriptor changes, and its 12 bytes at 80 still lie inside the message.
  // Parsing succeeds, and the MIC is given up because of the offset alone.
  put32(low, 28 + 4, 80);
  EXPECT_FALSE(NtlmAuthenticate::parse(low)->mic.has_value());
  // Only empty fields: nothing to take the smallest offset of, so no MIC.
  Authenticate nothing;
  nothing.version_and_mic = true;
  nothing.lm = {};
  // The NT response and the encrypted key are empty by default, so with these and LM cleared no
  // field has a length.
  nothing.domain = nothing.user = nothing.workstation = "";
  EXPECT_FALSE(NtlmAuthenticate::parse(nothing.build())->mic.has_value());
}

TEST(NtlmParseTest, AuthenticateRefusals) {
  Authenticate a;
  a.nt = example_nt_response();
  const Bytes good = a.build();
  struct Case {
    const char* name;
    Bytes message;
    const char* text;
  };
  // Changes the length and the offset but not the maximum length between them, so a refusal must
  // come from the length. In the row with 0xFFFFFFF8, adding 16 wraps to 8 in 32 bits; in the user
  // name's row the field ends one byte past the message.
  auto with = [&](std::size_t header, std::uint16_t len, std::uint32_t offset) {
    Bytes m = good;
    put16(m, header, len);
    put32(m, header + 4, offset);
    return m;
  };
  // A complete message in which just the type is changed, so neither its length nor its fields can
  // be the reason for the refusal.
  Bytes type1 = good;
  put32(type1, 8, 1);
  const Case cases[] = {
      {"a negotiate", type1, "unexpected ntlmssp message type"},
      {"63 bytes", Bytes(good.begin(), good.begin() + 63), "AUTHENTICATE_MESSAGE too short"},
      {"NT response past the end", with(20, 0xFFFF, 64), "field slice out of range"},
      {"user name past the end", with(36, 2, static_cast<std::uint32_t>(good.size() - 1)),
       "field slice out of range"},
      {"session key at 4 GiB", with(52, 16, 0xFFFFFFF8), "field slice out of range"},
  };
  for (const auto& c : cases) {
    auto r = NtlmAuthenticate::parse(c.message);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), auth(c.text)) << c.name;
  }
  // A field ending exactly at the end of the message is fine.
  EXPECT_TRUE(NtlmAuthenticate::parse(with(52, 1, static_cast<std::uint32_t>(good.size() - 1)))
                  .has_value());
}

TEST(NtlmTextTest, Utf16AndUpperCase) {
  EXPECT_EQ(ntlm::utf16le_to_string(hx("5500 7300 65")), "Us") << "a trailing odd byte is dropped";
  // A high surrogate without its partner becomes U+FFFD, and the unit after it is still decoded.
  // The literal is split because a hex escape would otherwise take the A as another digit.
  EXPECT_EQ(ntlm::utf16le_to_string(hx("00d8 4100")), "\xEF\xBF\xBD" "A");
  // The pair D83D DE00 is one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in
  // UTF-8.
  EXPECT_EQ(ntlm::utf16le_to_string(hx("3dd8 00de")), "\xF0\x9F\x98\x80");
  EXPECT_EQ(to_hex(ntlm::utf16le("\xF0\x9F\x98\x80")), "3dd800de");
  // Upper-casing can change the number of characters, here from one to two, so it cannot be done
  // in place character by character.
  EXPECT_EQ(ntlm::to_upper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(ntlm::to_upper("\xC3\xA9l\xC3\xA8ve \xCF\x83"), "\xC3\x89L\xC3\x88VE \xCE\xA3");
  EXPECT_EQ(ntlm::to_upper("\xEF\xAC\x80"), "FF");  // the ff ligature
  EXPECT_EQ(ntlm::to_upper("\xF0\x90\x90\xA8"), "\xF0\x90\x90\x80");  // Deseret, outside the BMP
  EXPECT_EQ(ntlm::to_upper("VORN 123"), "VORN 123");

  const Key16 nt = UserCreds::from_password("Password").nt_hash.expose();
  // The user name is upper-cased, the domain is not.
  EXPECT_EQ(ntowf_v2(nt, "user", "Domain"), ntowf_v2(nt, "USER", "Domain"));
  // The domain goes into the key exactly as sent, so a server that changed its case would refuse
  // correct passwords.
  EXPECT_NE(ntowf_v2(nt, "User", "domain"), ntowf_v2(nt, "User", "Domain"));
  EXPECT_EQ(ntowf_v2(nt, "stra\xC3\x9F" "e", ""), ntowf_v2(nt, "STRASSE", ""));
}

TEST(NtlmTextTest, ConstantTimeCompare) {
  const Bytes a = hx("00112233445566778899aabbccddeeff");
  Bytes b = a;
  EXPECT_TRUE(ct_eq_16(a, b));
  // Only the last byte differs, and only in its top bit, so a comparison that ends early or looks
  // at fewer bits fails here.
  b[15] ^= 0x80;
  EXPECT_FALSE(ct_eq_16(a, b));
  // The 15 bytes are a true prefix of the other side. A difference in length alone must make the
  // result false.
  EXPECT_FALSE(ct_eq_16(a, ByteView(a).first(15)));
  // Two empty views compare as equal, so a true result does not show by itself that 16 bytes were
  // there.
  EXPECT_TRUE(ct_eq_16(ByteView{}, ByteView{}));
}

// A real client's two legs against one server, computed here from the published primitives.
struct Exchange {
  NtlmServer server{"SMBSERVER", {9, 8, 7, 6, 5, 4, 3, 2}, 0x01D0000000000000ull};
  Bytes negotiate = hx("4e544c4d53535000 01000000 97820862 0000 0000 00000000 0000 0000 00000000");
  Bytes challenge;
  // The CHALLENGE is read once, after the NEGOTIATE has set the flags, and kept. The NT responses
  // take their AvPairs from these bytes and the MIC covers them, so both must use the same copy.
  Exchange() {
    VORN_CHECK(server.step1_negotiate(negotiate).has_value(), "test negotiate parses");
    challenge = server.challenge();
  }

  // The NT response for `password`, computed with `domain`, AvPairs taken from the CHALLENGE
  // plus `extra`.
  Bytes nt_response(std::string_view user, std::string_view domain, std::string_view password,
                    ByteView extra = {}) const {
    // The user and domain given here need not be those in the finished message; the cases with a
    // differing domain depend on that.
    const Key16 key = ntowf_v2(UserCreds::from_password(password).nt_hash.expose(), user, domain);
    // The target info starts at 74 and is 68 bytes long, the last 4 being its closing pair. These
    // numbers hold for a nine-letter server name: a longer one moves the start and lengthens the
    // info.
    const ByteView info = ByteView(challenge).subspan(74, 64);  // without its EOL
    // The closing pair must come after the extra ones, since a reader stops at it.
    const Bytes blob = client_blob(cat({info, extra, av(0, {})}), 0x01D0000000000001ull);
    const Key16 proof = hmac_md5(key, cat({server.server_challenge(), blob}));
    return cat({proof, blob});
  }
  Key16 session_base_key(ByteView nt, std::string_view user, std::string_view domain,
                         std::string_view password) const {
    // Repeats the derivation used in nt_response, so it must be given the same user, domain and
    // password to fit the proof in nt.
    const Key16 key = ntowf_v2(UserCreds::from_password(password).nt_hash.expose(), user, domain);
    // Only the proof in front is used, so nt must have at least 16 bytes.
    return hmac_md5(key, nt.first(16));
  }
  // Fills in the MIC keyed with `key`.
  Bytes with_mic(Bytes message, const Key16& key) const {
    // The MIC's place has to be zero while the HMAC runs. The message must have been built with
    // version_and_mic, or these 16 bytes would belong to the payload.
    std::fill_n(message.begin() + 72, 16, 0);
    // The three messages go in as sent, in the order of the exchange, so a change to one of them
    // gives another MIC.
    const Key16 mic = hmac_md5(key, cat({negotiate, challenge, message}));
    std::copy(mic.begin(), mic.end(), message.begin() + 72);
    return message;
  }
};

// The value of AvPair 6, which announces a MIC. It travels inside the blob, so the proof covers it
// and it cannot be removed without a proof mismatch.
constexpr std::uint8_t mic_flag[] = {0x02, 0, 0, 0};

TEST(NtlmAuthenticateTest, OutcomesOfTheSecondLeg) {
  const NtlmUsers users = {{"vorn", UserCreds::from_password("pw")}};
  struct Case {
    const char* name;
    // A function and not finished bytes, because the response depends on the CHALLENGE of the
    // Exchange that the loop creates for each case.
    std::function<Bytes(const Exchange&)> message;
    std::optional<const char*> refusal;  // none: accepted as vorn
    NtlmUsers users;
  };
  // domain is what the message says, computed_with is what the proof was made with. The server
  // derives its key from the message, so the two must agree, whatever the name is.
  auto plain = [](std::string user, std::string domain, std::string computed_with,
                  std::string password) {
    // Captures by value: the returned function runs long after the arguments of plain are gone.
    return [=](const Exchange& x) {
      Authenticate a;
      a.user = user;
      a.domain = domain;
      a.nt = x.nt_response(user, computed_with, password);
      a.flags = 0xA2888215;
      return a.build();
    };
  };
  // Announcing and sending are separate switches. A MIC that is announced but absent must be
  // refused, while a message with neither is accepted.
  auto with_mic = [](bool announce, bool send, bool tamper) {
    return [=](const Exchange& x) {
      Authenticate a;
      a.user = "vorn";
      a.domain = "WORKGROUP";
      a.nt = x.nt_response("vorn", "WORKGROUP", "pw", announce ? av(6, mic_flag) : Bytes{});
      a.flags = 0xA2888215;
      a.version_and_mic = send;
      Bytes m = a.build();
      // Without KEY_EXCH the exported key is the session base key, so that is what keys the MIC
      // here. It is added after build, because it covers the finished message.
      if (send) m = x.with_mic(m, x.session_base_key(a.nt, "vorn", "WORKGROUP", "pw"));
      if (tamper) m[60] ^= 0x04;  // REQUEST_TARGET: covered by the MIC alone
      return m;
    };
  };
  const Case cases[] = {
      {"plain NTLMv2 without a MIC", plain("vorn", "WORKGROUP", "WORKGROUP", "pw"), {}, users},
      {"any domain the client computed with", plain("vorn", "ANYWHERE", "ANYWHERE", "pw"), {},
       users},
      {"a domain other than the one computed with",
       plain("vorn", "WORKGROUP", "ELSEWHERE", "pw"), "NT proof mismatch", users},
      {"wrong password", plain("vorn", "WORKGROUP", "WORKGROUP", "nope"), "NT proof mismatch",
       users},
      {"user in another case", plain("VORN", "WORKGROUP", "WORKGROUP", "pw"), "unknown user",
       users},
      {"no users configured", plain("vorn", "WORKGROUP", "WORKGROUP", "pw"), "unknown user", {}},
      {"a MIC announced and sent", with_mic(true, true, false), {}, users},
      {"a MIC sent, not announced", with_mic(false, true, false), {}, users},
      {"a MIC over a changed message", with_mic(true, true, true), "MIC mismatch", users},
      {"a MIC announced and stripped", with_mic(true, false, false), "MIC mismatch", users},
      {"NTLMv1's 24 bytes",
       [](const Exchange&) {
         Authenticate a;
         a.user = "vorn";
         // 24 bytes are enough for a 16-byte proof and 8 more, so this response gets as far as the
         // proof check and fails there; no rule of its own for the old format is needed.
         a.nt = Bytes(24, 0x31);
         return a.build();
       },
       "NT proof mismatch", users},
      {"an NT response of 15 bytes",
       [](const Exchange&) {
         Authenticate a;
         a.user = "vorn";
         // One byte less than a proof, so there is nothing to compare and the length itself is
         // refused.
         a.nt = Bytes(15, 0x31);
         return a.build();
       },
       "NT response too short", users},
      {"an empty user with a response is not anonymous",
       [](const Exchange& x) {
         Authenticate a;
         a.user = "";
         // Anonymous sign-in needs an empty NT response too. With a response present the empty
         // name is looked up like another and not found.
         a.nt = x.nt_response("", "WORKGROUP", "pw");
         return a.build();
       },
       "unknown user", users},
      {"KEY_EXCH with a 15-byte key",
       [](const Exchange& x) {
         Authenticate a;
         a.user = "vorn";
         a.domain = "WORKGROUP";
         // The proof is correct in this case, so the only thing left to refuse is the length of
         // the key.
         a.nt = x.nt_response("vorn", "WORKGROUP", "pw");
         a.flags = 0xE2888215;
         a.encrypted_key = Bytes(15, 1);
         return a.build();
       },
       "encrypted session key not 16 bytes", users},
      {"KEY_EXCH with a 17-byte key",
       [](const Exchange& x) {
         Authenticate a;
         a.user = "vorn";
         a.domain = "WORKGROUP";
         a.nt = x.nt_response("vorn", "WORKGROUP", "pw");
         a.flags = 0xE2888215;
         // One byte too many is refused as well, not cut down to 16.
         a.encrypted_key = Bytes(17, 1);
         return a.build();
       },
       "encrypted session key not 16 bytes", users},
  };
  for (const auto& c : cases) {
    // A new server for each case, so no state from an earlier one can affect the outcome.
    Exchange x;
    auto r = x.server.authenticate(c.message(x), c.users);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), auth(*c.refusal)) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      // An accepted message must give a named user; an anonymous identity would fail here.
      const auto* user = std::get_if<Identity::User>(&r->identity.v);
      ASSERT_NE(user, nullptr) << c.name;
      EXPECT_EQ(user->user, "vorn") << c.name;
    }
  }
}

TEST(NtlmAuthenticateTest, AnonymousAndSessionKeys) {
  Exchange x;
  Authenticate anon;
  anon.user = anon.domain = anon.workstation = "";
  // An anonymous client sends a single zero byte as LM, so a non-empty LM field must not stop it
  // from counting as anonymous.
  anon.lm = {0};
  // The user list is empty, which shows that anonymous sign-in is decided before a lookup.
  auto r = x.server.authenticate(anon.build(), {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->identity.is_anonymous());
  EXPECT_EQ(r->session_key, Key16{});

  // Without key exchange the exported key is the session base key; with it, the client's key.
  Exchange y;
  Authenticate a;
  a.user = "vorn";
  a.domain = "WORKGROUP";
  a.nt = y.nt_response("vorn", "WORKGROUP", "pw");
  a.flags = 0xA2888215;
  const NtlmUsers users = {{"vorn", UserCreds::from_password("pw")}};
  auto plain = y.server.authenticate(a.build(), users);
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  // The expected key is computed by the test with OpenSSL from the same response, not read back
  // from the server.
  EXPECT_EQ(plain->session_key, y.session_base_key(a.nt, "vorn", "WORKGROUP", "pw"));
}

TEST(NtlmAuthenticateTest, OddLengthUserNameLosesItsLastByte) {
  Exchange x;
  Authenticate a;
  a.user = "vorn";
  a.domain = "WORKGROUP";
  a.nt = x.nt_response("vorn", "WORKGROUP", "pw");
  Bytes m = a.build();
  // The user name's field: one byte more, taken from what follows ("C" of the workstation).
  const std::uint16_t len = static_cast<std::uint16_t>(m[36] | (m[37] << 8));
  // The length goes from 8 to 9. The workstation follows the user directly, so the extra byte lies
  // inside the message and parsing does not fail on the range.
  put16(m, 36, static_cast<std::uint16_t>(len + 1));
  auto parsed = NtlmAuthenticate::parse(m);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->user_name, "vorn");
  // The proof was computed with "vorn", so it only fits if the server derives its key from the
  // name after the odd byte is dropped.
  EXPECT_TRUE(x.server.authenticate(m, {{"vorn", UserCreds::from_password("pw")}}).has_value());
}

}  // namespace
}  // namespace vorn::smb_server
