// Who a session is and how its messages are protected: the identity, the dialect, the signing
// algorithm, the 3.1.1 preauthentication hash, a user's NT hash, the server's initial SPNEGO
// token, and the key derivation and message signing of SMB 2 and 3. Nothing here keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proto/wire.h"
#include "vorn/base/secret.h"

namespace vorn::smb_server {

using Key16 = std::array<std::uint8_t, 16>;

// A 16-byte secret (an NT hash, a session or signing key): the process's one way to hold a key
// (vorn/base/secret.h). Its bytes are wiped when it is dropped or moved from, and when a plain
// `Key16` is moved into it; it has no text form, compares in constant time, and `expose()` hands
// the key to a primitive that needs it.
using SecretKey16 = base::Secret<Key16>;

struct Identity {
  struct Anonymous {
    bool operator==(const Anonymous&) const = default;
  };
  struct User {
    std::string user;
    std::string domain;
    bool operator==(const User&) const = default;
  };
  std::variant<Anonymous, User> v;
  bool is_anonymous() const { return std::holds_alternative<Anonymous>(v); }
  bool operator==(const Identity&) const = default;
};

enum class Dialect : std::uint16_t {
  Smb202 = 0x0202,
  Smb210 = 0x0210,
  Smb300 = 0x0300,
  Smb302 = 0x0302,
  Smb311 = 0x0311,
  Smb2Wildcard = 0x02FF,
};

enum class SigningAlgo : std::uint8_t { HmacSha256 = 0, AesCmac = 1 };

// One SHA-512 value, all zero when made; `update` folds a whole SMB2 message in.
struct PreauthIntegrity {
  std::array<std::uint8_t, 64> hash{};
  void update(ByteView message);
  bool operator==(const PreauthIntegrity&) const = default;
};

// A configured user's NT hash; the password itself is not kept.
struct UserCreds {
  SecretKey16 nt_hash;  // wiped when the record is dropped or moved from
  // MD4 of the password in UTF-16LE.
  static UserCreds from_password(std::string_view password);
  bool operator==(const UserCreds&) const = default;
};

// The server's SPNEGO initial token: NTLMSSP as the only mechanism, always these 30 bytes.
ByteView spnego_init_token();

// NIST SP 800-108 counter-mode KDF with HMAC-SHA256, one 128-bit block. The label and context
// are passed with their own terminating zero byte where the standard gives one.
Key16 smb2_kdf(ByteView key, ByteView label, ByteView context);
Key16 signing_key_30(const Key16& session_key);
Key16 signing_key_311(const Key16& session_key, const std::array<std::uint8_t, 64>& preauth);
// The MAC of `message` as if its Signature field (bytes 48..63) were zero; the message is
// neither copied nor changed. The message must hold a whole 64-byte header.
Key16 compute_mac_zeroed_signature(ByteView message, const Key16& key, SigningAlgo algo);
// Writes the MAC into bytes 48..63; "message too short to sign" below 64 bytes.
[[nodiscard]] ProtoResult<void> sign(std::span<std::uint8_t> message, const Key16& key, SigningAlgo algo);
// Compares every byte of the MAC before deciding; "signature mismatch" on a difference.
[[nodiscard]] ProtoResult<void> verify(ByteView message, const Key16& key, SigningAlgo algo);

}  // namespace vorn::smb_server
