// SESSION_SETUP and LOGOFF: NTLMv2 in two legs, as a bare NTLMSSP token or inside SPNEGO, ending
// in a session with its signing key; and the end of a session with its trees and opens.
//
// Between the legs the connection keeps a `PendingAuth` under the new session id in
// `pending_auth` (its lock held only to add or take out an entry). At most
// `max_pending_auth` wait on one connection; a further first leg drops the oldest, so a client
// that never sends second legs cannot make the table grow. The second leg takes its entry out
// whatever follows, so a failed one is retried only from a new first leg.
#pragma once

#include <mutex>

#include "dispatch.h"
#include "proto/ntlm.h"

namespace vorn::smb_server {

inline constexpr std::uint16_t session_flag_is_guest = 0x0001;
// SecurityMode bit of a SESSION_SETUP request: the client requires signed messages.
inline constexpr std::uint8_t security_mode_signing_required = 0x02;
inline constexpr std::size_t max_pending_auth = 8;

struct PendingAuth {
  PendingAuth(NtlmServer s, bool bare) : server(std::move(s)), bare_ntlmssp(bare) {}
  std::mutex mutex;  // guards `server`; held only during `authenticate`
  NtlmServer server;
  const bool bare_ntlmssp;  // the client spoke bare NTLMSSP rather than SPNEGO
};

// StructureSize 9, the flags, SecurityBufferOffset 72, the blob's length and the blob.
Bytes build_session_setup_response(ByteView security_blob, std::uint16_t session_flags);
// The SPNEGO token that only says accept-completed (no mechListMIC).
Bytes empty_completed();

// STATUS_MORE_PROCESSING_REQUIRED with the CHALLENGE after a first leg; STATUS_SUCCESS with the
// new session after a second. Every refusal leaves no entry and no session behind.
asio::awaitable<HandlerResponse> handle_session_setup(ServerState& state, Connection& conn,
                                                      const Smb2Header& header, ByteView body);
// Ends the named session, closing its trees and their opens. A session the connection does not
// hold (SessionId 0, one never set up, one already logged off) is STATUS_USER_SESSION_DELETED.
asio::awaitable<HandlerResponse> handle_logoff(ServerState& state, Connection& conn,
                                               const Smb2Header& header, ByteView body);

// "Anonymous", or "User { user: \"...\", domain: \"...\" }" with both names debug-quoted.
std::string identity_debug(const Identity& identity);

}  // namespace vorn::smb_server
