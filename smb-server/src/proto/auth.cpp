/*
 * Computes the hashes, derived keys and signatures of SMB 2 and 3 on top of OpenSSL. Key
 * derivation and signing both go through `mac_pieces`, which streams separate pieces into one MAC,
 * so no joined copy of the input is built. Signing and verifying share
 * `compute_mac_zeroed_signature`, which is what makes their results comparable. Input that may be
 * too short is reported as an error by `sign` and `verify`, while an OpenSSL call that fails is
 * treated as a broken invariant through VORN_CHECK.
 */
#include "proto/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "proto/providers.h"
#include "vorn/base/check.h"

namespace vorn::smb_server {

namespace {

// Owns both OpenSSL handles for one MAC and frees them on scope exit, including when only the
// first was obtained, since freeing null does nothing. It must not be copied, or both copies would
// free the same handles.
struct MacCtx {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  ~MacCtx() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

// One MAC over several pieces, streamed.
template <std::size_t N>
std::array<std::uint8_t, 32> mac_pieces(const char* algorithm, const char* param_name,
                                        const char* param_value, ByteView key,
                                        const std::array<ByteView, N>& pieces,
                                        std::string_view what) {
  MacCtx m;
  m.mac = EVP_MAC_fetch(nullptr, algorithm, nullptr);
  VORN_CHECK(m.mac != nullptr, what);
  m.ctx = EVP_MAC_CTX_new(m.mac);
  VORN_CHECK(m.ctx != nullptr, what);
  // The parameter picks the primitive inside the algorithm: "digest" for HMAC, "cipher" for CMAC.
  // Length 0 tells OpenSSL to measure the string itself, and the end marker closes the list.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(param_name, const_cast<char*>(param_value), 0),
      OSSL_PARAM_construct_end()};
  // A null key pointer asks OpenSSL to keep the previous key (there is none), so an empty key
  // is passed as a pointer to nothing of length 0.
  static constexpr std::uint8_t no_key[1] = {};
  const std::uint8_t* key_data = key.empty() ? no_key : key.data();
  VORN_CHECK(EVP_MAC_init(m.ctx, key_data, key.size(), params) == 1, what);
  for (const auto& p : pieces) {
    VORN_CHECK(EVP_MAC_update(m.ctx, p.data(), p.size()) == 1, what);
  }
  // Sized for HMAC-SHA-256. AES-CMAC yields 16 bytes, so the second half then stays zero;
  // `first16` takes the part both algorithms fill.
  std::array<std::uint8_t, 32> out{};
  std::size_t len = 0;
  VORN_CHECK(EVP_MAC_final(m.ctx, out.data(), &len, out.size()) == 1, what);
  return out;
}

Key16 first16(const std::array<std::uint8_t, 32>& a) {
  Key16 k{};
  std::memcpy(k.data(), a.data(), 16);
  return k;
}

constexpr std::uint8_t init_token[] = {0x60, 0x1C, 0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02,
                                       0xA0, 0x12, 0x30, 0x10, 0xA0, 0x0E, 0x30, 0x0C, 0x06, 0x0A,
                                       0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};

}  // namespace

// Chains the messages: the new hash is SHA-512 of the old 64 bytes followed by the message. The
// result therefore depends on the order of calls, and client and server must fold in the same
// messages in the same order to derive equal keys.
void PreauthIntegrity::update(ByteView message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  VORN_CHECK(ctx != nullptr, "SHA-512 context allocates");
  unsigned int len = 0;
  const bool ok = EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, hash.data(), hash.size()) == 1 &&
                  EVP_DigestUpdate(ctx, message.data(), message.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, hash.data(), &len) == 1;
  // Freed before the check, so the context is released whether or not the digest succeeded.
  EVP_MD_CTX_free(ctx);
  VORN_CHECK(ok && len == 64, "SHA-512 digests");
}

UserCreds UserCreds::from_password(std::string_view password) {
  // Must come before the fetch below: OpenSSL 3 keeps MD4 in its legacy provider, and without that
  // the fetch returns null.
  load_legacy_provider();
  Bytes text = utf16le(password);
  EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
  VORN_CHECK(md4 != nullptr, "MD4 is available from the OpenSSL legacy provider");
  Key16 hash{};
  unsigned int len = 0;
  const bool ok = EVP_Digest(text.data(), text.size(), hash.data(), &len, md4, nullptr) == 1;
  UserCreds creds;
  creds.nt_hash = std::move(hash);  // wipes `hash`
  EVP_MD_free(md4);
  // The password's UTF-16 copy is not left behind in freed memory.
  OPENSSL_cleanse(text.data(), text.size());
  // Checked last, so the wipe above has already happened when the digest failed.
  VORN_CHECK(ok && len == 16, "MD4 digests");
  return creds;
}

// The view points at static storage, so it stays valid for the life of the process.
ByteView spnego_init_token() { return ByteView(init_token, sizeof init_token); }

// MACs counter 1, label, a zero byte, context and the output length in bits (0x80 = 128), both
// numbers big-endian. One HMAC block gives 32 bytes and 16 are needed, so the counter never goes
// past 1. For `signing_key_30` the input is 4 + 12 + 1 + 8 + 4 = 29 bytes.
Key16 smb2_kdf(ByteView key, ByteView label, ByteView context) {
  static constexpr std::uint8_t counter[] = {0, 0, 0, 1};
  static constexpr std::uint8_t zero[] = {0};
  static constexpr std::uint8_t length[] = {0, 0, 0, 0x80};
  const std::array<ByteView, 5> pieces{ByteView(counter), label, ByteView(zero), context,
                                       ByteView(length)};
  return first16(mac_pieces("HMAC", "digest", "SHA256", key, pieces,
                            "HMAC-SHA-256 accepts keys of any length"));
}

Key16 signing_key_30(const Key16& session_key) {
  static constexpr char label[] = "SMB2AESCMAC";  // with its zero byte: 12
  static constexpr char context[] = "SmbSign";    // with its zero byte: 8
  return smb2_kdf(session_key, ByteView(reinterpret_cast<const std::uint8_t*>(label), sizeof label),
                  ByteView(reinterpret_cast<const std::uint8_t*>(context), sizeof context));
}

// The context is the 64-byte preauthentication hash instead of a fixed string, which ties the key
// to the exact messages exchanged. It is passed without an added zero byte, giving 4 + 14 + 1 + 64
// + 4 = 87 bytes.
Key16 signing_key_311(const Key16& session_key, const std::array<std::uint8_t, 64>& preauth) {
  static constexpr char label[] = "SMBSigningKey";  // with its zero byte: 14
  return smb2_kdf(session_key, ByteView(reinterpret_cast<const std::uint8_t*>(label), sizeof label),
                  preauth);
}

// Sixteen zeros stand in for bytes 48 to 63: a 100-byte message is fed as 48 + 16 + 36. With a
// bare 64-byte header the last piece is empty.
Key16 compute_mac_zeroed_signature(ByteView message, const Key16& key, SigningAlgo algo) {
  VORN_CHECK(message.size() >= smb2_header_bytes, "a signed message holds its header");
  static constexpr std::uint8_t zeros[16] = {};
  const std::array<ByteView, 3> pieces{message.first(48), ByteView(zeros),
                                       message.subspan(smb2_header_bytes)};
  if (algo == SigningAlgo::HmacSha256) {
    return first16(mac_pieces("HMAC", "digest", "SHA256", key, pieces,
                              "HMAC-SHA-256 accepts keys of any length"));
  }
  return first16(mac_pieces("CMAC", "cipher", "AES-128-CBC", key, pieces,
                            "AES-128-CMAC takes a 16-byte key"));
}

// The length is tested here so that a short message returns an error and does not reach the check
// inside the MAC. Old signature bytes do not count, so signing a message twice gives the same
// result.
ProtoResult<void> sign(std::span<std::uint8_t> message, const Key16& key, SigningAlgo algo) {
  if (message.size() < smb2_header_bytes) {
    return std::unexpected(ProtoError{ProtoError::Crypto{"message too short to sign"}});
  }
  const Key16 mac = compute_mac_zeroed_signature(message, key, algo);
  std::memcpy(message.data() + 48, mac.data(), 16);
  return {};
}

ProtoResult<void> verify(ByteView message, const Key16& key, SigningAlgo algo) {
  if (message.size() < smb2_header_bytes) {
    return std::unexpected(ProtoError{ProtoError::Crypto{"message too short to verify"}});
  }
  const Key16 mac = compute_mac_zeroed_signature(message, key, algo);
  // Constant time: all 16 bytes are looked at whatever the first difference.
  if (CRYPTO_memcmp(mac.data(), message.data() + 48, mac.size()) != 0) {
    return std::unexpected(ProtoError{ProtoError::Crypto{"signature mismatch"}});
  }
  return {};
}

}  // namespace vorn::smb_server
