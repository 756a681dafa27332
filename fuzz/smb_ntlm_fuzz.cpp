// Arbitrary bytes as NTLM messages: both readers refuse or read within the message, and the
// server's second leg (after a real first leg) refuses or answers without crashing. A message
// that reads keeps itself whole; a MIC is only ever found where it fits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proto/ntlm.h"

namespace {

using namespace vorn::smb_server;

const NtlmUsers& users() {
  static const NtlmUsers u = {{"vorn", UserCreds::from_password("pw")}, {"", UserCreds{}}};
  return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  if (auto n = NtlmNegotiate::parse(input)) {
    if (n->message.size() != size || size < 32) std::abort();
  }
  if (auto a = NtlmAuthenticate::parse(input)) {
    if (a->message.size() != size || size < 64) std::abort();
    if (a->mic && size < ntlm_mic_offset + ntlm_mic_bytes) std::abort();
  }
  (void)ntlm::utf16le_to_string(input);

  static const std::uint8_t negotiate[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0,
                                           0x97, 0x82, 0x08, 0xE2, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0, 0, 0, 0, 0};
  NtlmServer server("SMBSERVER", {1, 2, 3, 4, 5, 6, 7, 8}, 0x01D0000000000000ull);
  if (!server.step1_negotiate(negotiate)) std::abort();
  (void)server.challenge();
  if (auto r = server.authenticate(input, users())) {
    // Without the user's proof only the anonymous outcome can come back.
    if (!r->identity.is_anonymous() || r->session_key != Key16{}) std::abort();
  }
  // The same bytes as a first leg.
  NtlmServer first("SMBSERVER", {}, 0);
  if (first.step1_negotiate(input)) {
    const Bytes c = first.challenge();
    if (c.size() != 142) std::abort();
  }
  return 0;
}
