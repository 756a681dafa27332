/*
 * Answers NEGOTIATE in one pass: parse the body, pick the highest dialect both sides speak, record
 * the outcome on the connection, then build the reply around a SPNEGO blob. Both refusals come
 * before the first write to the connection, so a refused request leaves its recorded state alone.
 * For 3.1.1 the reply also carries two negotiate contexts, placed behind the blob on an 8-byte
 * boundary.
 */
#include "handlers/negotiate.h"

#include "log.h"
#include "proto/spnego.h"

namespace vorn::smb_server {

namespace {

spdlog::logger& nlog() { return log::target("smb_server::handlers::negotiate"); }

// Rounds up to a multiple of 8 by adding 7 and clearing the low three bits: 128 stays 128, 130
// becomes 136.
constexpr std::size_t round8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// The preauthentication context (SHA-512 and a fresh salt) and the signing context (AES-CMAC).
Bytes server_contexts() {
  PreauthIntegrityCapabilities preauth;
  preauth.salt.assign(32, 0);
  // A failed random source leaves the salt zero; the salt only varies the hash input, and the
  // chain is still keyed by the session's own messages.
  (void)fill_random(preauth.salt);
  Bytes preauth_data;
  preauth.write_to(preauth_data);
  Bytes signing_data;
  SigningCapabilities{}.write_to(signing_data);

  std::vector<NegotiateContext> contexts(2);
  contexts[0].context_type = context_preauth_integrity;
  // The length is taken before the move on the next line empties the buffer.
  contexts[0].data_length = static_cast<std::uint16_t>(preauth_data.size());
  contexts[0].data = std::move(preauth_data);
  contexts[1].context_type = context_signing;
  contexts[1].data_length = static_cast<std::uint16_t>(signing_data.size());
  contexts[1].data = std::move(signing_data);
  Bytes out;
  NegotiateContext::encode_list(contexts, out);
  return out;
}

}  // namespace

std::optional<Dialect> choose_dialect(std::span<const std::uint16_t> dialects) {
  std::optional<Dialect> best;
  for (const std::uint16_t d : dialects) {
    switch (d) {
      case 0x0202:
      case 0x0210:
      case 0x0300:
      case 0x0302:
      case 0x0311:
        // The enum's values are the wire values, so a plain comparison ranks them and the cast is
        // exact. For 0x0311, 0x0202, 0x02FF the first is kept, the second is lower and the third
        // is skipped.
        if (!best || d > static_cast<std::uint16_t>(*best)) best = static_cast<Dialect>(d);
        break;
      default: break;
    }
  }
  return best;
}

asio::awaitable<HandlerResponse> handle_negotiate(ServerState& state, Connection& conn,
                                                  const Smb2Header&, ByteView body) {
  auto request = NegotiateRequest::parse(body);
  if (!request) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  const std::optional<Dialect> dialect = choose_dialect(request->dialects);
  if (!dialect) co_return HandlerResponse::err(STATUS_NOT_SUPPORTED);
  const bool smb311 = *dialect == Dialect::Smb311;

  {
    auto guard = co_await conn.dialect_lock.write();
    conn.dialect = dialect;
  }
  {
    auto guard = co_await conn.client_guid_lock.write();
    conn.client_guid = request->client_guid;
  }
  {
    auto guard = co_await conn.signing_algo_lock.write();
    // The 2.x dialects sign with HMAC-SHA256, every later one with AES-CMAC, which is also what
    // the 3.1.1 signing context announces.
    conn.signing_algo = (*dialect == Dialect::Smb202 || *dialect == Dialect::Smb210)
                            ? SigningAlgo::HmacSha256
                            : SigningAlgo::AesCmac;
  }

  const Bytes blob = encode_init_response();
  Bytes contexts;
  if (smb311) contexts = server_contexts();

  const std::uint32_t max_read = conn.max_read.load();
  NegotiateResponse response;
  response.dialect_revision = static_cast<std::uint16_t>(*dialect);
  // Must equal the number of contexts that server_contexts builds.
  response.negotiate_context_count = smb311 ? 2 : 0;
  response.server_guid = state.server_guid;
  response.capabilities = negotiate_capabilities;
  response.max_transact_size = max_read;
  response.max_read_size = max_read;
  response.max_write_size = conn.max_write.load();
  response.system_time = now_filetime();
  response.server_start_time = state.start_time;
  response.security_buffer_offset = static_cast<std::uint16_t>(negotiate_blob_offset);
  response.security_buffer_length = static_cast<std::uint16_t>(blob.size());
  // A blob of 74 bytes ends at 128 + 74 = 202, so the contexts start at 208 and the body is padded
  // to 208 - 64 = 144 bytes before they are appended.
  const std::size_t context_offset = round8(negotiate_blob_offset + blob.size());
  response.negotiate_context_offset = smb311 ? static_cast<std::uint32_t>(context_offset) : 0;
  response.buffer = blob;

  Bytes out;
  response.write_to(out);
  if (smb311) {
    // The body starts after the 64-byte header; the offset counts from the header's first byte.
    out.resize(context_offset - smb2_header_bytes, 0);
    out.insert(out.end(), contexts.begin(), contexts.end());
  }

  nlog().info("NEGOTIATE complete dialect=0x{:04x}", static_cast<std::uint16_t>(*dialect));
  HandlerResponse answer = HandlerResponse::ok(std::move(out));
  answer.no_sign = true;
  co_return answer;
}

}  // namespace vorn::smb_server
