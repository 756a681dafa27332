// The SPNEGO layer that carries NTLM tokens in the security buffers of NEGOTIATE and
// SESSION_SETUP: the server's initial token (NTLMSSP as the only mechanism), the client's
// initial token (negTokenInit inside the GSS-API framing), the client's later negTokenResp and
// the server's own. Only the small subset of DER these tokens use is understood: one tag byte,
// a definite length of at most four bytes, no recursion into elements the server skips. Every
// refusal is `ProtoError::Auth` with a fixed text. Nothing here keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "proto/wire.h"

namespace vorn::smb_server {

// Object identifiers as the bytes of their DER content.
inline constexpr std::array<std::uint8_t, 6> spnego_oid = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};
inline constexpr std::array<std::uint8_t, 10> ntlmssp_oid = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                                            0x82, 0x37, 0x02, 0x02, 0x0A};

enum class NegState : std::uint8_t {
  AcceptCompleted = 0,
  AcceptIncomplete = 1,
  Reject = 2,
  RequestMic = 3,
};

struct NegTokenInit {
  std::vector<Bytes> mech_types;  // each OID's content bytes, in the client's order
  std::optional<Bytes> mech_token;
  bool operator==(const NegTokenInit&) const = default;
};

struct NegTokenResp {
  std::optional<NegState> neg_state;
  std::optional<Bytes> supported_mech;
  std::optional<Bytes> response_token;
  std::optional<Bytes> mech_list_mic;
  bool operator==(const NegTokenResp&) const = default;
};

// 0x60 { OID SPNEGO, [0] negTokenInit }; bytes after the outer element are ignored.
[[nodiscard]] ProtoResult<NegTokenInit> decode_init_token(ByteView token);
// The negTokenInit SEQUENCE itself: mechTypes [0] (appended to when repeated) and mechToken [2]
// (the last one wins); every other field is skipped whole.
[[nodiscard]] ProtoResult<NegTokenInit> parse_neg_token_init_body(ByteView body);
// [1] { SEQUENCE { negState [0], supportedMech [1], responseToken [2], mechListMIC [3] } };
// fields may be missing, a repeated one takes its last value, others are skipped whole.
[[nodiscard]] ProtoResult<NegTokenResp> decode_resp_token(ByteView token);

// [1] { SEQUENCE { [0] ENUMERATED negState, then each given field } }.
Bytes encode_resp_token(NegState neg_state, std::optional<ByteView> supported_mech,
                        std::optional<ByteView> response_token,
                        std::optional<ByteView> mech_list_mic);
// The server's initial token: mechTypes lists NTLMSSP alone, no other field. Always 30 bytes.
Bytes encode_init_response();
// Appends one element: the tag, the length in its shortest DER form, the content.
void write_tlv(std::uint8_t tag, ByteView content, Bytes& out);

}  // namespace vorn::smb_server
