#include "proto/ntlm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "proto/providers.h"
#include "vorn/base/check.h"
#include "vorn/base/endian.h"
#include "vorn/base/try.h"
#include "vorn/base/utf8.h"

namespace vorn::smb_server {

namespace {

constexpr std::uint8_t signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::size_t negotiate_min_bytes = 32;
constexpr std::size_t authenticate_min_bytes = 64;
constexpr std::size_t challenge_payload_offset = 56;
// The client's blob: RespType, HiRespType, six reserved bytes, the timestamp, the client
// challenge and four reserved bytes come before its AvPairs.
constexpr std::size_t blob_av_pairs_offset = 28;
constexpr std::uint16_t av_eol = 0;
constexpr std::uint16_t av_nb_computer_name = 1;
constexpr std::uint16_t av_nb_domain_name = 2;
constexpr std::uint16_t av_dns_computer_name = 3;
constexpr std::uint16_t av_dns_domain_name = 4;
constexpr std::uint16_t av_timestamp = 7;
constexpr std::uint16_t av_flags = 6;
constexpr std::uint32_t av_flag_mic_present = 0x2;
// ProductMajorVersion 6, ProductMinorVersion 1, ProductBuild 0x1D00, NTLMRevisionCurrent 15.
constexpr std::uint8_t server_version[8] = {0x06, 0x01, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x0F};

struct UpperRow {
  std::uint32_t code_point;
  std::uint8_t length;
  std::uint32_t upper[3];
};
constexpr UpperRow upper_rows[] = {
#include "proto/unicode_upper.inc"
};

ProtoError auth_error(std::string_view text) { return ProtoError{ProtoError::Auth{text}}; }


// A payload field from its Len (u16) and BufferOffset (u32) at `header`; MaxLen is ignored.
struct Field {
  std::uint16_t length = 0;
  std::uint32_t offset = 0;
};
Field field_at(ByteView message, std::size_t header) {
  return Field{base::load_le<std::uint16_t>(message, header), base::load_le<std::uint32_t>(message, header + 4)};
}
ProtoResult<ByteView> slice(ByteView message, Field f) {
  if (f.length == 0) return ByteView{};
  if (f.offset > message.size() || message.size() - f.offset < f.length) {
    return std::unexpected(auth_error("field slice out of range"));
  }
  return message.subspan(f.offset, f.length);
}

ProtoResult<void> check_head(ByteView message, std::uint32_t type) {
  if (message.size() <= 11) return std::unexpected(auth_error("ntlmssp message too short"));
  if (std::memcmp(message.data(), signature, sizeof signature) != 0) {
    return std::unexpected(auth_error("ntlmssp signature mismatch"));
  }
  if (base::load_le<std::uint32_t>(message, 8) != type) {
    return std::unexpected(auth_error("unexpected ntlmssp message type"));
  }
  return {};
}

struct MacCtx {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  MacCtx() = default;
  MacCtx(const MacCtx&) = delete;
  MacCtx& operator=(const MacCtx&) = delete;
  ~MacCtx() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

// HMAC-MD5 over the pieces in order, streamed.
Key16 hmac_md5(ByteView key, std::initializer_list<ByteView> pieces) {
  load_legacy_provider();
  MacCtx m;
  m.mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  VORN_CHECK(m.mac != nullptr, "HMAC-MD5 accepts keys of any length");
  m.ctx = EVP_MAC_CTX_new(m.mac);
  VORN_CHECK(m.ctx != nullptr, "HMAC-MD5 accepts keys of any length");
  char digest[] = "MD5";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                         OSSL_PARAM_construct_end()};
  VORN_CHECK(EVP_MAC_init(m.ctx, key.data(), key.size(), params) == 1,
             "HMAC-MD5 accepts keys of any length");
  for (const auto& p : pieces) {
    VORN_CHECK(EVP_MAC_update(m.ctx, p.data(), p.size()) == 1,
               "HMAC-MD5 accepts keys of any length");
  }
  Key16 out{};
  std::size_t len = 0;
  VORN_CHECK(EVP_MAC_final(m.ctx, out.data(), &len, out.size()) == 1 && len == out.size(),
             "HMAC-MD5 accepts keys of any length");
  return out;
}

// RC4 of 16 bytes keyed by 16 bytes: the key exchange's one use of it.
Key16 rc4_16(const Key16& key, ByteView data) {
  load_legacy_provider();
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  VORN_CHECK(rc4 != nullptr, "RC4 is available from the OpenSSL legacy provider");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  VORN_CHECK(ctx != nullptr, "RC4 context allocates");
  Key16 out{};
  int len = 0;
  int tail = 0;
  const bool ok = EVP_EncryptInit_ex2(ctx, rc4, key.data(), nullptr, nullptr) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &len, data.data(),
                                    static_cast<int>(data.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(rc4);
  VORN_CHECK(ok && len + tail == 16, "RC4 decrypts a 16-byte key");
  return out;
}

template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) {
  OPENSSL_cleanse(a.data(), a.size());
}

void push_u16(std::vector<std::uint16_t>& out, std::uint32_t cp) {
  if (cp >= 0x10000) {
    const std::uint32_t c = cp - 0x10000;
    out.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<std::uint16_t>(cp));
  }
}

// The text's code points upper-cased, as UTF-16 code units.
std::vector<std::uint16_t> upper_units(std::string_view text) {
  const std::string repaired =
      base::utf8::valid(text) ? std::string(text) : base::utf8::lossy(text);
  std::vector<std::uint16_t> out;
  out.reserve(repaired.size());
  for (std::size_t i = 0; i < repaired.size();) {
    const auto d = base::utf8::decode_at(repaired, i);
    VORN_CHECK(d.length > 0, "repaired UTF-8 decodes");
    i += d.length;
    const auto* row = std::lower_bound(
        std::begin(upper_rows), std::end(upper_rows), d.code_point,
        [](const UpperRow& r, std::uint32_t cp) { return r.code_point < cp; });
    if (row != std::end(upper_rows) && row->code_point == d.code_point) {
      for (std::size_t k = 0; k < row->length; ++k) push_u16(out, row->upper[k]);
    } else {
      push_u16(out, d.code_point);
    }
  }
  return out;
}

// The AvPairs of the client's blob announce a MIC (MsvAvFlags bit 0x2). The blob is covered by
// the NT proof, so whoever changes it fails there; a list that runs short ends the walk.
bool blob_announces_mic(ByteView blob) {
  if (blob.size() < blob_av_pairs_offset) return false;
  std::size_t at = blob_av_pairs_offset;
  while (blob.size() - at >= 4) {
    const std::uint16_t id = base::load_le<std::uint16_t>(blob, at);
    const std::uint16_t len = base::load_le<std::uint16_t>(blob, at + 2);
    at += 4;
    if (id == av_eol || blob.size() - at < len) return false;
    if (id == av_flags && len == 4) return (base::load_le<std::uint32_t>(blob, at) & av_flag_mic_present) != 0;
    at += len;
  }
  return false;
}

void put_av(Bytes& out, std::uint16_t id, ByteView value) {
  put_u16(out, id);
  put_u16(out, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

namespace ntlm {

Bytes utf16le(std::string_view text) { return smb_server::utf16le(text); }

std::string utf16le_to_string(ByteView bytes) {
  const ByteView even = bytes.first(bytes.size() - bytes.size() % 2);
  std::vector<std::uint16_t> units(even.size() / 2);
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = base::load_le<std::uint16_t>(even, 2 * i);
  return units_to_string(units);
}

std::string to_upper(std::string_view text) { return units_to_string(upper_units(text)); }

}  // namespace ntlm

ProtoResult<NtlmNegotiate> NtlmNegotiate::parse(ByteView message) {
  VORN_TRY(check_head(message, 1));
  if (message.size() < negotiate_min_bytes) {
    return std::unexpected(auth_error("NEGOTIATE_MESSAGE too short"));
  }
  VORN_TRY(auto domain, slice(message, field_at(message, 16)));
  VORN_TRY(auto workstation, slice(message, field_at(message, 24)));
  NtlmNegotiate n;
  n.negotiate_flags = base::load_le<std::uint32_t>(message, 12);
  n.domain_name.assign(domain.begin(), domain.end());
  n.workstation.assign(workstation.begin(), workstation.end());
  n.message.assign(message.begin(), message.end());
  return n;
}

ProtoResult<NtlmAuthenticate> NtlmAuthenticate::parse(ByteView message) {
  VORN_TRY(check_head(message, 3));
  if (message.size() < authenticate_min_bytes) {
    return std::unexpected(auth_error("AUTHENTICATE_MESSAGE too short"));
  }
  constexpr std::size_t headers[6] = {12, 20, 28, 36, 44, 52};
  ByteView fields[6];
  std::optional<std::uint32_t> first_offset;
  for (std::size_t i = 0; i < 6; ++i) {
    const Field f = field_at(message, headers[i]);
    VORN_TRY(fields[i], slice(message, f));
    if (f.length != 0 && f.offset != 0) {
      first_offset = std::min(first_offset.value_or(f.offset), f.offset);
    }
  }
  NtlmAuthenticate a;
  a.lm_challenge_response.assign(fields[0].begin(), fields[0].end());
  a.nt_challenge_response.assign(fields[1].begin(), fields[1].end());
  a.domain_name = ntlm::utf16le_to_string(fields[2]);
  a.user_name = ntlm::utf16le_to_string(fields[3]);
  a.workstation = ntlm::utf16le_to_string(fields[4]);
  a.encrypted_random_session_key.assign(fields[5].begin(), fields[5].end());
  a.negotiate_flags = base::load_le<std::uint32_t>(message, 60);
  constexpr std::size_t mic_end = ntlm_mic_offset + ntlm_mic_bytes;
  if (first_offset && *first_offset >= mic_end && message.size() >= mic_end) {
    Key16 mic{};
    std::memcpy(mic.data(), message.data() + ntlm_mic_offset, mic.size());
    a.mic = mic;
  }
  a.message.assign(message.begin(), message.end());
  return a;
}

NtlmServer::NtlmServer(std::string netbios_name,
                       const std::array<std::uint8_t, 8>& server_challenge,
                       std::uint64_t timestamp)
    : target_name_(netbios_name),
      nb_domain_name_(netbios_name),
      nb_computer_name_(std::move(netbios_name)),
      server_challenge_(server_challenge),
      timestamp_(timestamp) {}

ProtoResult<NtlmNegotiate> NtlmServer::step1_negotiate(ByteView negotiate) {
  auto parsed = NtlmNegotiate::parse(negotiate);
  if (!parsed) return parsed;
  negotiated_flags_ = (server_flags_ & parsed->negotiate_flags) | ntlm_always_negotiated;
  negotiate_message_ = parsed->message;
  return parsed;
}

Bytes NtlmServer::challenge() {
  const Bytes target = ntlm::utf16le(target_name_);
  Bytes info;
  put_av(info, av_nb_domain_name, ntlm::utf16le(nb_domain_name_));
  put_av(info, av_nb_computer_name, ntlm::utf16le(nb_computer_name_));
  put_av(info, av_dns_domain_name, ntlm::utf16le(dns_domain_name_));
  put_av(info, av_dns_computer_name, ntlm::utf16le(dns_computer_name_));
  Bytes stamp;
  put_u64(stamp, timestamp_);
  put_av(info, av_timestamp, stamp);
  put_av(info, av_eol, {});
  // A NetBIOS name is at most a few dozen characters; anything near 64 KiB is a caller's fault.
  VORN_CHECK(target.size() <= 0xFFFF && info.size() <= 0xFFFF &&
                 challenge_payload_offset + target.size() <= 0xFFFFFFFF,
             "the CHALLENGE_MESSAGE's names fit their 16-bit lengths");

  Bytes out;
  out.insert(out.end(), std::begin(signature), std::end(signature));
  put_u32(out, 2);
  put_u16(out, static_cast<std::uint16_t>(target.size()));
  put_u16(out, static_cast<std::uint16_t>(target.size()));
  put_u32(out, static_cast<std::uint32_t>(challenge_payload_offset));
  put_u32(out, negotiated_flags_);
  out.insert(out.end(), server_challenge_.begin(), server_challenge_.end());
  out.insert(out.end(), 8, 0);
  put_u16(out, static_cast<std::uint16_t>(info.size()));
  put_u16(out, static_cast<std::uint16_t>(info.size()));
  put_u32(out, static_cast<std::uint32_t>(challenge_payload_offset + target.size()));
  out.insert(out.end(), std::begin(server_version), std::end(server_version));
  VORN_CHECK(out.size() == challenge_payload_offset, "the CHALLENGE_MESSAGE header is 56 bytes");
  out.insert(out.end(), target.begin(), target.end());
  out.insert(out.end(), info.begin(), info.end());
  challenge_message_ = out;
  return out;
}

ProtoResult<NtlmOutcome> NtlmServer::authenticate(ByteView authenticate, const NtlmUsers& users) {
  VORN_TRY(const NtlmAuthenticate a, NtlmAuthenticate::parse(authenticate));
  if (a.user_name.empty() && a.nt_challenge_response.empty()) {
    return NtlmOutcome{Identity{Identity::Anonymous{}}, Key16{}};
  }
  const auto user = users.find(a.user_name);
  if (user == users.end()) return std::unexpected(auth_error("unknown user"));
  if (a.nt_challenge_response.size() < 16) {
    return std::unexpected(auth_error("NT response too short"));
  }

  Key16 response_key = ntowf_v2(user->second.nt_hash.expose(), a.user_name, a.domain_name);
  const ByteView nt_response(a.nt_challenge_response);
  const ByteView proof = nt_response.first(16);
  const ByteView blob = nt_response.subspan(16);
  Key16 expected = hmac_md5(response_key, {ByteView(server_challenge_), blob});
  const bool proof_ok = ct_eq_16(expected, proof);
  wipe(expected);
  if (!proof_ok) {
    wipe(response_key);
    return std::unexpected(auth_error("NT proof mismatch"));
  }
  Key16 key_exchange_key = hmac_md5(response_key, {proof});
  wipe(response_key);

  NtlmOutcome outcome{Identity{Identity::User{a.user_name, a.domain_name}}, key_exchange_key};
  if ((a.negotiate_flags & ntlm_negotiate_key_exch) != 0) {
    if (a.encrypted_random_session_key.size() == 16) {
      outcome.session_key = rc4_16(key_exchange_key, a.encrypted_random_session_key);
    } else if (!a.encrypted_random_session_key.empty()) {
      wipe(key_exchange_key);
      return std::unexpected(auth_error("encrypted session key not 16 bytes"));
    }
  }
  wipe(key_exchange_key);

  // A client whose signed blob says it sent a MIC must have one that matches: otherwise a MIC
  // stripped on the way (with the offsets moved down) would go unnoticed.
  const bool mic_announced = blob_announces_mic(blob);
  if (!negotiate_message_.empty() && a.mic) {
    if (a.message.size() < ntlm_mic_offset + ntlm_mic_bytes) {
      return std::unexpected(auth_error("MIC offset out of range"));
    }
    const Key16 mic =
        ntlm_mic(outcome.session_key.expose(), negotiate_message_, challenge_message_, a.message);
    if (!ct_eq_16(mic, *a.mic)) return std::unexpected(auth_error("MIC mismatch"));
  } else if (mic_announced) {
    return std::unexpected(auth_error("MIC mismatch"));
  }
  return outcome;
}

Key16 ntowf_v2(const Key16& nt_hash, std::string_view user, std::string_view domain) {
  const std::vector<std::uint16_t> upper = upper_units(user);
  Bytes name;
  name.reserve(upper.size() * 2);
  for (const std::uint16_t u : upper) put_u16(name, u);
  const Bytes dom = ntlm::utf16le(domain);
  return hmac_md5(nt_hash, {ByteView(name), ByteView(dom)});
}

Key16 ntlm_mic(const Key16& exported_session_key, ByteView negotiate, ByteView challenge,
               ByteView authenticate) {
  VORN_CHECK(authenticate.size() >= ntlm_mic_offset + ntlm_mic_bytes,
             "an AUTHENTICATE_MESSAGE with a MIC holds bytes 72..87");
  static constexpr std::uint8_t zeros[ntlm_mic_bytes] = {};
  return hmac_md5(exported_session_key,
                  {negotiate, challenge, authenticate.first(ntlm_mic_offset), ByteView(zeros),
                   authenticate.subspan(ntlm_mic_offset + ntlm_mic_bytes)});
}

bool ct_eq_16(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vorn::smb_server
