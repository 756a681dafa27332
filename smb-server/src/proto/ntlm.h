// The server side of NTLM in its NTLMv2 form with extended session security: the client's
// NEGOTIATE_MESSAGE and AUTHENTICATE_MESSAGE as read from the wire, the CHALLENGE_MESSAGE the
// server writes, and the check of the client's proof against the configured users, which gives
// the caller's identity and the exported session key that signing keys are derived from.
//
// One `NtlmServer` serves one session setup: made at the first leg, kept with the connection
// between the legs, consumed by the second. It is used by one task at a time and guards nothing
// itself. Every refusal is `ProtoError::Auth` with a fixed text; none of them shows a secret.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proto/auth.h"
#include "proto/wire.h"

namespace vorn::smb_server {

// NEGOTIATE_56, KEY_EXCH, 128, VERSION, TARGET_INFO, EXTENDED_SESSIONSECURITY,
// TARGET_TYPE_SERVER, ALWAYS_SIGN, NTLM, SIGN, REQUEST_TARGET and UNICODE.
inline constexpr std::uint32_t ntlm_server_flags = 0xE28A8215;
// UNICODE, TARGET_TYPE_SERVER and TARGET_INFO: set whatever the client offered.
inline constexpr std::uint32_t ntlm_always_negotiated = 0x00820001;
inline constexpr std::uint32_t ntlm_negotiate_key_exch = 0x40000000;
// The MIC of an AUTHENTICATE_MESSAGE sits at bytes 72..87 when it is there.
inline constexpr std::size_t ntlm_mic_offset = 72;
inline constexpr std::size_t ntlm_mic_bytes = 16;

namespace ntlm {

// Each character as UTF-16 little-endian, those above U+FFFF as a surrogate pair.
Bytes utf16le(std::string_view text);
// Pairs of bytes as little-endian code units, an unpaired surrogate as U+FFFD. A trailing odd
// byte is dropped and the rest still read. Never fails.
std::string utf16le_to_string(ByteView bytes);
// Full Unicode upper-casing (U+00DF becomes "SS"), with no language-specific rules.
std::string to_upper(std::string_view text);

}  // namespace ntlm

// A parsed NEGOTIATE_MESSAGE. The names are kept undecoded; nothing of them is used.
struct NtlmNegotiate {
  std::uint32_t negotiate_flags = 0;
  Bytes domain_name;
  Bytes workstation;
  Bytes message;  // the whole message as received, for the MIC

  [[nodiscard]] static ProtoResult<NtlmNegotiate> parse(ByteView message);
  bool operator==(const NtlmNegotiate&) const = default;
};

// A parsed AUTHENTICATE_MESSAGE. Names are read as UTF-16LE whatever the flags say.
struct NtlmAuthenticate {
  Bytes lm_challenge_response;
  Bytes nt_challenge_response;
  std::string domain_name;
  std::string user_name;
  std::string workstation;
  Bytes encrypted_random_session_key;
  std::uint32_t negotiate_flags = 0;
  // Present when the payload starts at or after byte 88 and the message holds bytes 72..87.
  std::optional<Key16> mic;
  Bytes message;  // the whole message as received

  [[nodiscard]] static ProtoResult<NtlmAuthenticate> parse(ByteView message);
  bool operator==(const NtlmAuthenticate&) const = default;
};

// The configured users by name, exactly as configured (the match is case-sensitive).
using NtlmUsers = std::map<std::string, UserCreds>;

// What a successful authentication gives. The session key is wiped when the outcome is dropped.
struct NtlmOutcome {
  Identity identity;
  SecretKey16 session_key;

  NtlmOutcome(Identity who, const Key16& key) : identity(std::move(who)), session_key(key) {}
};

class NtlmServer {
 public:
  // `netbios_name` is the target name, the NetBIOS domain and the NetBIOS computer name; the
  // DNS names are empty. The challenge comes from the system's random source and the timestamp
  // (a FILETIME) from the clock, both chosen by the caller.
  NtlmServer(std::string netbios_name, const std::array<std::uint8_t, 8>& server_challenge,
             std::uint64_t timestamp);

  // Reads the client's NEGOTIATE_MESSAGE, keeps it for the MIC and sets the negotiated flags
  // (the server's flags the client also offered, plus `ntlm_always_negotiated`).
  [[nodiscard]] ProtoResult<NtlmNegotiate> step1_negotiate(ByteView negotiate);
  // Writes the CHALLENGE_MESSAGE and keeps it for the MIC.
  Bytes challenge();
  // Checks the client's AUTHENTICATE_MESSAGE against `users`. Empty user name and NT response
  // give `Identity::Anonymous` with an all-zero key; whether that is admitted is the caller's
  // decision. A client whose signed AvPairs announce a MIC must send one that matches.
  [[nodiscard]] ProtoResult<NtlmOutcome> authenticate(ByteView authenticate,
                                                      const NtlmUsers& users);

  std::uint32_t negotiated_flags() const { return negotiated_flags_; }
  const std::array<std::uint8_t, 8>& server_challenge() const { return server_challenge_; }

 private:
  std::string target_name_;
  std::string nb_domain_name_;
  std::string nb_computer_name_;
  std::string dns_domain_name_;
  std::string dns_computer_name_;
  Bytes negotiate_message_;
  Bytes challenge_message_;
  std::array<std::uint8_t, 8> server_challenge_;
  std::uint64_t timestamp_;
  std::uint32_t server_flags_ = ntlm_server_flags;
  std::uint32_t negotiated_flags_ = ntlm_server_flags;
};

// HMAC-MD5 keyed with the NT hash over UTF-16LE(upper-cased user) followed by UTF-16LE(domain
// as sent, not upper-cased).
Key16 ntowf_v2(const Key16& nt_hash, std::string_view user, std::string_view domain);

// The MIC: HMAC-MD5 keyed with the exported session key over the NEGOTIATE_MESSAGE, the
// CHALLENGE_MESSAGE and the AUTHENTICATE_MESSAGE with its MIC field (bytes 72..87) taken as zero;
// nothing is copied. `authenticate` must hold the whole MIC field.
Key16 ntlm_mic(const Key16& exported_session_key, ByteView negotiate, ByteView challenge,
               ByteView authenticate);

// Equal lengths and equal bytes; the bytes are compared in constant time.
bool ct_eq_16(ByteView a, ByteView b);

}  // namespace vorn::smb_server
