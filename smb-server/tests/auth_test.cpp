// Key derivation, signing and the 3.1.1 preauthentication hash against published examples
// (Microsoft's Open Specifications blog posts on SMB 3 keys, signing and preauthentication
// integrity) and values cross-checked with Python's hmac and PyCryptodome's CMAC.
#include "proto/auth.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <new>
#include <ostream>
#include <string>

#include "vorn/smb_server/testing/test_support.h"
#include "vorn/base/check.h"

namespace vorn::smb_server {
namespace {

using testing::hx;
using testing::to_hex;

Key16 key16(std::string_view spaced) {
  const Bytes b = hx(spaced);
  Key16 k{};
  VORN_CHECK(b.size() == k.size(), "a golden key is 16 bytes");
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

std::array<std::uint8_t, 64> hash64(std::string_view spaced) {
  const Bytes b = hx(spaced);
  std::array<std::uint8_t, 64> h{};
  VORN_CHECK(b.size() == h.size(), "a golden hash is 64 bytes");
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

ByteView text(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Storage for one `T` that outlives it, so a test can look at the bytes it left behind.
template <class T>
struct Slot {
  alignas(T) std::array<std::uint8_t, sizeof(T)> raw{};
  template <class... A>
  T* make(A&&... args) {
    std::fill(raw.begin(), raw.end(), 0xEE);
    return std::construct_at(reinterpret_cast<T*>(raw.data()), std::forward<A>(args)...);
  }
  bool holds(const Key16& k) const {
    return std::search(raw.begin(), raw.end(), k.begin(), k.end()) != raw.end();
  }
};

template <class T>
concept Streamable = requires(std::ostream& o, const T& t) { o << t; };

TEST(SecretKey16Test, MovesLeaveTheSourceZeroedAndCopiesLeaveItAlone) {
  const Key16 k = key16("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10");
  Key16 plain = k;
  SecretKey16 a(std::move(plain));
  EXPECT_EQ(plain, Key16{}) << "a plain key moved in is wiped";
  EXPECT_EQ(a, k);

  SecretKey16 b(std::move(a));
  EXPECT_TRUE(a == Key16{});  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(b, k);

  SecretKey16 c;
  c = std::move(b);
  EXPECT_TRUE(b == Key16{});  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c, k);

  Key16 again = k;
  SecretKey16 d;
  d = std::move(again);
  EXPECT_EQ(again, Key16{});

  const SecretKey16 e = c;
  SecretKey16 f;
  f = k;
  EXPECT_EQ(c, k) << "a copy leaves its source";
  EXPECT_EQ(e, f);
  EXPECT_FALSE(e == Key16{});
  c.wipe();
  EXPECT_TRUE(c == Key16{});
  EXPECT_NE(c, e);

  UserCreds creds = UserCreds::from_password("password");
  const UserCreds moved = std::move(creds);
  EXPECT_TRUE(creds.nt_hash == Key16{});  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(moved.nt_hash == Key16{});
}

TEST(SecretKey16Test, DroppedHoldersLeaveNoKeyInTheirStorage) {
  const Key16 k = key16("a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af b0");
  {
    Slot<SecretKey16> slot;
    std::destroy_at(slot.make(k));
    EXPECT_FALSE(slot.holds(k));
    EXPECT_TRUE(std::all_of(slot.raw.begin(), slot.raw.end(), [](std::uint8_t b) { return b == 0; }));
  }
  {
    const UserCreds creds = UserCreds::from_password("Secret-1");
    Slot<UserCreds> slot;
    UserCreds* held = slot.make(creds);
    EXPECT_TRUE(slot.holds(held->nt_hash.expose()));
    std::destroy_at(held);
    EXPECT_FALSE(slot.holds(creds.nt_hash.expose()));
  }
}

TEST(SecretKey16Test, HasNoTextForm) {
  static_assert(!fmt::is_formattable<SecretKey16>::value);
  static_assert(!fmt::is_formattable<UserCreds>::value);
  static_assert(!Streamable<SecretKey16>);
  static_assert(!Streamable<UserCreds>);
}

TEST(Smb2KdfTest, PublishedAndCrossCheckedDerivations) {
  struct Case {
    const char* name;
    Bytes key;
    std::string label;  // with its zero bytes, as it enters the KDF
    Bytes context;
    const char* expected;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"3.0 signing key", hx("7CD451825D0450D235424E44BA6E78CC"), "SMB2AESCMAC\0"s,
       Bytes{'S', 'm', 'b', 'S', 'i', 'g', 'n', 0}, "0b7e9c5cac36c0f6ea9ab275298cedce"},
      {"3.0 encryption key", hx("7CD451825D0450D235424E44BA6E78CC"), "SMB2AESCCM\0"s,
       Bytes{'S', 'e', 'r', 'v', 'e', 'r', 'I', 'n', ' ', 0}, "fad27796665b313ebb578f388632b4f7"},
      {"3.0 application key", hx("7CD451825D0450D235424E44BA6E78CC"), "SMB2APP\0"s,
       Bytes{'S', 'm', 'b', 'R', 'p', 'c', 0}, "bb23a4575aa26c721af525af15a87b4f"},
      // Python: hmac.new(k, b"\0\0\0\1" + l + b"\0" + c + b"\0\0\0\x80", sha256)[:16]
      {"empty everything", Bytes{}, ""s, Bytes{}, "c164c6ddb051d234e4b75762a45e4926"},
      {"long key and context", Bytes(100, 'k'), "label\0"s,
       [] {
         Bytes c;
         for (int i = 0; i < 50; ++i) c.insert(c.end(), {'c', 't', 'x'});
         return c;
       }(),
       "733740363bc49916f5b0f17652759020"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(smb2_kdf(c.key, text(c.label), c.context)), c.expected) << c.name;
  }
}

TEST(SigningKeyTest, ByDialect) {
  // 3.0 and 3.0.2: the first and second channel of the published multichannel example.
  EXPECT_EQ(to_hex(signing_key_30(key16("7CD451825D0450D235424E44BA6E78CC"))),
            "0b7e9c5cac36c0f6ea9ab275298cedce");
  EXPECT_EQ(to_hex(signing_key_30(key16("4E01A2B313BCF660CC250BEF021AEDE6"))),
            "ba1a17dbbfec349bca105563d598952f");
  // 3.1.1: the session key and the final preauthentication hash of the published examples.
  EXPECT_EQ(to_hex(signing_key_311(
                key16("270E1BA896585EEB7AF3472D3B4C75A7"),
                hash64("0DD13628CC3ED218EF9DF9772D436D0887AB9814BFAE63A80AA845F36909DB79"
                       "28622DDDAD522D9751640A459762C5A9D6BB084CBB3CE6BDADEF5D5BCE3C6C01"))),
            "73fe7a9a77bef0bde49c650d8ccb5f76");
  EXPECT_EQ(to_hex(signing_key_311(
                key16("419FDDF34C1E001909D362AE7FB6AF79"),
                hash64("B23F3CBFD69487D9832B79B1594A367CDD950909B774C3A4C412B4FCEA9EDDDB"
                       "A7DB256BA2EA30E977F11F9B113247578E0E915C6D2A513B8F2FCA5707DC8770"))),
            "8765949dfeaee105ce9118b45be988f0");
  // One session key, two dialects, two keys.
  const Key16 session = key16("7CD451825D0450D235424E44BA6E78CC");
  EXPECT_NE(signing_key_30(session), signing_key_311(session, {}));
}

TEST(SigningTest, PublishedCmacSignatureOfAFinalSessionSetupResponse) {
  // The server's last SESSION_SETUP reply of the published 3.1.1 example, signed by AES-CMAC
  // with the signing key derived above.
  Bytes reply = hx(
      "FE534D4240000100000000000100800009000000000000000200000000000000FFFE000000000000"
      "25000000001000006B85A4519A0F3EEA35BA946DD3AFE6B80900000048001D00A11B3019A0030A01"
      "00A3120410010000003932A87523AB660100000000");
  const Key16 key = key16("8765949DFEAEE105CE9118B45BE988F0");
  EXPECT_EQ(to_hex(compute_mac_zeroed_signature(reply, key, SigningAlgo::AesCmac)),
            "6b85a4519a0f3eea35ba946dd3afe6b8");
  EXPECT_TRUE(verify(reply, key, SigningAlgo::AesCmac).has_value());
  // Every byte is covered: a flipped one anywhere, the signature included, is refused.
  for (std::size_t at : {std::size_t{0}, std::size_t{12}, std::size_t{47}, std::size_t{48},
                         std::size_t{63}, std::size_t{64}, reply.size() - 1}) {
    Bytes bad = reply;
    bad[at] ^= 0x01;
    EXPECT_EQ(verify(bad, key, SigningAlgo::AesCmac).error(),
              (ProtoError{ProtoError::Crypto{"signature mismatch"}}))
        << "byte " << at;
  }
  // Re-signing after wiping the field gives the published signature back.
  std::fill(reply.begin() + 48, reply.begin() + 64, 0xAA);
  ASSERT_TRUE(sign(reply, key, SigningAlgo::AesCmac).has_value());
  EXPECT_EQ(to_hex(ByteView(reply).subspan(48, 16)), "6b85a4519a0f3eea35ba946dd3afe6b8");
}

// A header whose bytes count up and a body of `body` bytes, with a Signature field of 0xEE.
Bytes patterned(std::size_t body) {
  Bytes m;
  for (std::size_t i = 0; i < 64; ++i) m.push_back(static_cast<std::uint8_t>((i * 7 + 3) % 256));
  for (std::size_t i = 0; i < body; ++i) m.push_back(static_cast<std::uint8_t>((i * 13 + 5) % 256));
  std::fill(m.begin() + 48, m.begin() + 64, 0xEE);
  return m;
}

TEST(SigningTest, MacsOfTheZeroedMessage) {
  struct Case {
    const char* name;
    Bytes message;
    SigningAlgo algo;
    const char* expected;  // Python over head ‖ 16 zeros ‖ rest
  };
  const Key16 key{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  Bytes bare(48, 0x11);
  bare.resize(64, 0x99);
  const Case cases[] = {
      {"HMAC, header and 1000 bytes", patterned(1000), SigningAlgo::HmacSha256,
       "71a9b65758d4fbe4ae26a50f060d362a"},
      {"CMAC, header and 1000 bytes", patterned(1000), SigningAlgo::AesCmac,
       "dd45af857e6dedc66212342590211cde"},
      {"HMAC, a bare 64-byte header", bare, SigningAlgo::HmacSha256,
       "50ff945d234aa24c0e2218faaf3013d8"},
      {"CMAC, a bare 64-byte header", bare, SigningAlgo::AesCmac,
       "6f9edacfffbb6a8e8c3598b8de4b5f71"},
  };
  for (const auto& c : cases) {
    const Bytes before = c.message;
    EXPECT_EQ(to_hex(compute_mac_zeroed_signature(c.message, key, c.algo)), c.expected) << c.name;
    EXPECT_EQ(c.message, before) << c.name << ": the message is left as it was";
    Bytes signed_copy = c.message;
    ASSERT_TRUE(sign(signed_copy, key, c.algo).has_value()) << c.name;
    EXPECT_EQ(to_hex(ByteView(signed_copy).subspan(48, 16)), c.expected) << c.name;
    EXPECT_TRUE(verify(signed_copy, key, c.algo).has_value()) << c.name;
    // The other algorithm, or another key, does not verify it.
    const SigningAlgo other =
        c.algo == SigningAlgo::HmacSha256 ? SigningAlgo::AesCmac : SigningAlgo::HmacSha256;
    EXPECT_FALSE(verify(signed_copy, key, other).has_value()) << c.name;
    Key16 wrong = key;
    wrong[15] ^= 1;
    EXPECT_FALSE(verify(signed_copy, wrong, c.algo).has_value()) << c.name;
  }
}

TEST(SigningTest, ShortMessagesAreRefused) {
  const Key16 key{1};
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{48}, std::size_t{63}}) {
    Bytes m(size, 0);
    EXPECT_EQ(sign(m, key, SigningAlgo::AesCmac).error(),
              (ProtoError{ProtoError::Crypto{"message too short to sign"}}));
    EXPECT_EQ(verify(m, key, SigningAlgo::HmacSha256).error(),
              (ProtoError{ProtoError::Crypto{"message too short to verify"}}));
  }
}

TEST(PreauthIntegrityTest, PublishedChainOfFiveMessages) {
  // NEGOTIATE request and response, the first SESSION_SETUP request and its
  // MORE_PROCESSING_REQUIRED response, the second SESSION_SETUP request; after each, the value.
  struct Step {
    const char* message;
    const char* after;
  };
  const Step steps[] = {
      {"FE534D4240000100000000000000800000000000000000000100000000000000FFFE000000000000"
       "00000000000000000000000000000000000000000000000024000500000000003F000000ECD86F32"
       "6276024F9F7752B89BB33F3A70000000020000000202100200030203110300000100260000000000"
       "010020000100FA49E6578F1F3A9F4CD3E9CC14A67AA884B3D05844E0E5A118225C15887F32FF0000"
       "0200060000000000020002000100",
       "DD94EFC5321BB618A2E208BA8920D2F422992526947A409B5037DE1E0FE8C7362B8C47122594CDE0"
       "CE26AA9DFC8BCDBDE0621957672623351A7540F1E54A0426"},
      {"FE534D4240000100000000000000010001000000000000000100000000000000FFFE000000000000"
       "000000000000000000000000000000000000000000000000410001001103020039CBCAF329714942"
       "BDCE5D60F09AB3FB2F000000000080000000800000008000D8DAE5ADCBAED00109094AB095AED001"
       "80004001C00100006082013C06062B0601050502A08201303082012CA01A3018060A2B0601040182"
       "3702021E060A2B06010401823702020AA282010C048201084E45474F455854530100000000000000"
       "60000000700000007C7CC0FD06D6362D02DDE1CF343BFE292900F49750B4AA97934D9C4296B26E51"
       "FD370471B235E15A50DAE15BD5489C87000000000000000060000000010000000000000000000000"
       "5C33530DEAF90D4DB2EC4AE3786EC3084E45474F4558545303000000010000004000000098000000"
       "7C7CC0FD06D6362D02DDE1CF343BFE295C33530DEAF90D4DB2EC4AE3786EC3084000000058000000"
       "3056A05430523027802530233121301F06035504031318546F6B656E205369676E696E6720507562"
       "6C6963204B65793027802530233121301F06035504031318546F6B656E205369676E696E67205075"
       "626C6963204B6579010026000000000001002000010060A3C3B95C3C7CCD51EC536648D9B3AC74C4"
       "83CA5B65385A251117BEB30712E50000020004000000000001000200",
       "324BFA92A4F3A190E466EBEA08D9C110DC88BFED758D9846ECC6F541CC1D02AE3C94A79F36011E99"
       "7E13F841B91B50957AD07B19C8E2539C0B23FDAE09D2C513"},
      {"FE534D4240000100000000000100800000000000000000000200000000000000FFFE000000000000"
       "00000000000000000000000000000000000000000000000019000001010000000000000058004A00"
       "0000000000000000604806062B0601050502A03E303CA00E300C060A2B06010401823702020AA22A"
       "04284E544C4D5353500001000000978208E200000000000000000000000000000000060380250000"
       "000F",
       "AC0B0F2B9986257700365E416D142A6EDC96DF03594A19E52A15F6BD0D041CD5D432F8ED42C55E33"
       "197A50C9EC00F1462B50C592211B1471A04B56088FDFD5F9"},
      {"FE534D4240000100160000C00100010001000000000000000200000000000000FFFE000000000000"
       "190000000010000000000000000000000000000000000000090000004800B300A181B03081ADA003"
       "0A0101A10C060A2B06010401823702020AA281970481944E544C4D53535000020000000C000C0038"
       "00000015828AE20D1D8BA31179D008000000000000000050005000440000000A0092270000000F53"
       "005500540033003100310002000C0053005500540033003100310001000C00530055005400330031"
       "00310004000C0053005500540033003100310003000C0053005500540033003100310007000800A1"
       "A1F5ADCBAED00100000000",
       "2729E3440DFDDD839E37193F6E8F20C20CEFB3469E453A70CD980EEC06B8835740A7376008563336"
       "4C8989895ECE81BF102DEEB14D4B7D48AFA76901A7A38387"},
      {"FE534D4240000100000000000100800000000000000000000300000000000000FFFE000000000000"
       "1900000000100000000000000000000000000000000000001900000101000000000000005800CF01"
       "0000000000000000A18201CB308201C7A0030A0101A28201AA048201A64E544C4D53535000030000"
       "001800180090000000EE00EE00A80000000C000C00580000001A001A0064000000120012007E0000"
       "001000100096010000158288E2060380250000000FECAC77A5F385A8BF9C38C706EEEDDCD3530055"
       "005400330031003100610064006D0069006E006900730074007200610074006F0072004400520049"
       "0056004500520033003100310000000000000000000000000000000000000000000000000063078E"
       "B639FE03E20A231C3AE3BF23080101000000000000A1A1F5ADCBAED001BC4AD05F223CC90F000000"
       "0002000C0053005500540033003100310001000C0053005500540033003100310004000C00530055"
       "00540033003100310003000C0053005500540033003100310007000800A1A1F5ADCBAED001060004"
       "00020000000800300030000000000000000000000000300000B61FEFCAA857EA57BF1EDCEBF8974B"
       "8E0EBA5A6DFD9D07A31D11B548F8C9D0CC0A00100000000000000000000000000000000000090016"
       "0063006900660073002F005300550054003300310031000000000000000000000000003B9BDFF38F"
       "5EE8F9663F11A0F4C03A78A31204100100000063775A9A5FD97F0600000000",
       "0DD13628CC3ED218EF9DF9772D436D0887AB9814BFAE63A80AA845F36909DB7928622DDDAD522D97"
       "51640A459762C5A9D6BB084CBB3CE6BDADEF5D5BCE3C6C01"},
  };
  PreauthIntegrity chain;
  EXPECT_EQ(chain.hash, (std::array<std::uint8_t, 64>{}));
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    chain.update(hx(steps[i].message));
    EXPECT_EQ(chain.hash, hash64(steps[i].after)) << "after message " << i + 1;
  }
  // The chain's end is what the 3.1.1 signing key is derived from.
  EXPECT_EQ(to_hex(signing_key_311(key16("270E1BA896585EEB7AF3472D3B4C75A7"), chain.hash)),
            "73fe7a9a77bef0bde49c650d8ccb5f76");
}

}  // namespace
}  // namespace vorn::smb_server
