// Arbitrary bytes as SPNEGO tokens: every reader refuses or reads within its input; a response
// token that reads writes back to one that reads the same; any content written by `write_tlv`
// reads back whole from inside a response token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "proto/spnego.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::smb_server;
  const ByteView input(data, size);
  if (auto init = decode_init_token(input)) {
    for (const auto& oid : init->mech_types) {
      if (oid.size() > size) std::abort();
    }
    if (init->mech_token && init->mech_token->size() > size) std::abort();
  }
  (void)parse_neg_token_init_body(input);

  if (auto resp = decode_resp_token(input)) {
    auto view = [](const std::optional<Bytes>& b) -> std::optional<ByteView> {
      if (!b) return std::nullopt;
      return ByteView(*b);
    };
    const Bytes again = encode_resp_token(resp->neg_state.value_or(NegState::AcceptCompleted),
                                          view(resp->supported_mech), view(resp->response_token),
                                          view(resp->mech_list_mic));
    auto back = decode_resp_token(again);
    if (!back) std::abort();
    NegTokenResp expected = *resp;
    if (!expected.neg_state) expected.neg_state = NegState::AcceptCompleted;
    if (!(*back == expected)) std::abort();
  }

  const Bytes token = encode_resp_token(NegState::AcceptIncomplete, std::nullopt, input,
                                        std::nullopt);
  auto read = decode_resp_token(token);
  if (!read || !read->response_token || !(*read->response_token == Bytes(input.begin(), input.end()))) {
    std::abort();
  }
  return 0;
}
