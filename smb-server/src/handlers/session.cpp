/*
 * Logs a client in over two SESSION_SETUP requests and logs it off again. The security buffer
 * alone decides which leg a request is: the first leg issues an NTLM challenge and parks the
 * server side in `pending_auth` under a new session id, and the second takes it out by that id,
 * checks the answer and puts a Session in the connection's table. NTLM may come bare or wrapped in
 * SPNEGO, and the form seen in the first leg shapes both replies. Each shared table has its own
 * lock, held only for a short step. For 3.1.1 the signing key is left open here, and dispatch
 * derives it afterwards.
 */
#include "handlers/session.h"

#include <algorithm>
#include <cstring>

#include "log.h"
#include "vorn/base/check.h"
#include "vorn/base/hex.h"
#include "vorn/base/quote.h"
#include "proto/spnego.h"

namespace vorn::smb_server {

namespace {

spdlog::logger& slog() { return log::target("smb_server::handlers::session"); }

// The closing zero belongs to the signature, so all eight bytes are compared.
constexpr std::array<std::uint8_t, 8> ntlmssp_signature = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// First asks for a challenge, Second answers one.
enum class Leg : std::uint8_t { First, Second };

// What `classify` learned from a security buffer. `bare` marks NTLM sent without SPNEGO around it,
// and `token` is the NTLM message itself, empty when a SPNEGO token carried none.
struct Classified {
  Leg leg = Leg::First;
  bool bare = false;
  Bytes token;
};

// Unlike a plain error answer this carries the session id, which the client needs in order to
// address its second leg.
HandlerResponse reply(std::uint32_t status, ByteView blob, std::uint16_t flags,
                      std::uint64_t session_id) {
  HandlerResponse r;
  r.status = status;
  r.body = build_session_setup_response(blob, flags);
  r.session_id = session_id;
  return r;
}

// The leg and token of a security buffer, or the status that refuses it.
StatusOr<Classified> classify(ByteView buffer) {
  Classified c;
  if (buffer.size() >= ntlmssp_signature.size() &&
      std::equal(ntlmssp_signature.begin(), ntlmssp_signature.end(), buffer.begin())) {
    c.bare = true;
    // The NTLM message type follows the signature at offset 8, and type 1 opens the exchange. Any
    // other type, and a buffer of 8 to 11 bytes that is too short to hold one, goes to the second
    // leg.
    c.leg = buffer.size() >= 12 && read_u32(buffer, 8) == 1u ? Leg::First : Leg::Second;
    c.token.assign(buffer.begin(), buffer.end());
    return c;
  }
  // 0x60 is the outer tag of an initial GSS-API token; whatever else arrives is decoded as a
  // SPNEGO response. Reading the first byte relies on handle_session_setup having refused an empty
  // buffer.
  if (buffer[0] == 0x60) {
    auto init = decode_init_token(buffer);
    if (!init) {
      slog().warn("SPNEGO init decode failed error={}", init.error().text());
      return std::unexpected(STATUS_LOGON_FAILURE);
    }
    // NTLM may stand anywhere in the client's list, not just first.
    const bool offers_ntlm = std::any_of(
        init->mech_types.begin(), init->mech_types.end(), [](const Bytes& oid) {
          return std::equal(oid.begin(), oid.end(), ntlmssp_oid.begin(), ntlmssp_oid.end());
        });
    if (!offers_ntlm) return std::unexpected(STATUS_NOT_SUPPORTED);
    c.leg = Leg::First;
    if (init->mech_token) c.token = std::move(*init->mech_token);
    return c;
  }
  auto resp = decode_resp_token(buffer);
  if (!resp) {
    slog().warn("SPNEGO resp decode failed error={}", resp.error().text());
    return std::unexpected(STATUS_LOGON_FAILURE);
  }
  c.leg = Leg::Second;
  if (resp->response_token) c.token = std::move(*resp->response_token);
  return c;
}

// Whether the connection holds its limit of sessions already (`ServerLimits`).
asio::awaitable<bool> sessions_full(ServerState& state, Connection& conn) {
  auto guard = co_await conn.sessions_lock.read();
  co_return conn.sessions.size() >= state.limits.sessions_per_connection;
}

void log_sessions_full(const ServerState& state) {
  slog().warn("SESSION_SETUP refused: the connection holds its limit of sessions limit={}",
              state.limits.sessions_per_connection);
}

asio::awaitable<HandlerResponse> first_leg(ServerState& state, Connection& conn,
                                           const Classified& c) {
  // An early refusal that saves the work of a challenge. It counts established sessions and not
  // waiting authentications, so it cannot replace the check in second_leg.
  const bool full = co_await sessions_full(state, conn);
  if (full) {
    log_sessions_full(state);
    co_return HandlerResponse::err(STATUS_INSUFFICIENT_RESOURCES);
  }
  const std::uint64_t session_id = conn.new_session_id();
  std::array<std::uint8_t, 8> challenge{};
  // A predictable challenge would let a recorded answer be replayed, so a failed random source
  // ends the logon here, whereas NEGOTIATE carries on with a zero salt.
  if (!fill_random(challenge)) {
    slog().warn("no random server challenge sid={}", session_id);
    co_return HandlerResponse::err(STATUS_LOGON_FAILURE);
  }
  auto pending = std::make_shared<PendingAuth>(
      NtlmServer(state.netbios_name, challenge, now_filetime()), c.bare);
  if (auto negotiated = pending->server.step1_negotiate(c.token); !negotiated) {
    slog().warn("NTLM step1 failed error={}", negotiated.error().text());
    co_return HandlerResponse::err(STATUS_LOGON_FAILURE);
  }
  const Bytes message = pending->server.challenge();
  // The challenge goes back in the form the client used: raw, or inside a SPNEGO token that names
  // NTLM as the chosen mechanism.
  const Bytes blob = c.bare ? message
                            : encode_resp_token(NegState::AcceptIncomplete, ByteView(ntlmssp_oid),
                                                ByteView(message), std::nullopt);
  // Filled under the pending lock and used after it is released, so the two locks are never held
  // together here.
  std::vector<std::uint64_t> dropped;
  {
    auto guard = co_await conn.pending_auth_lock.write();
    conn.pending_auth[session_id] = std::move(pending);
    // Session ids only grow, so the first entry is the oldest waiting authentication.
    while (conn.pending_auth.size() > max_pending_auth) {
      // The id is noted before the erase. The entry just added has the highest id, so it is the
      // last one this loop would reach.
      dropped.push_back(conn.pending_auth.begin()->first);
      conn.pending_auth.erase(conn.pending_auth.begin());
    }
  }
  if (!dropped.empty()) {
    // A dropped authentication's 3.1.1 chain can never be finished either.
    auto guard = co_await conn.session_preauth_lock.write();
    for (const std::uint64_t sid : dropped) {
      slog().info("authentication dropped sid={}", sid);
      conn.session_preauth.erase(sid);
    }
  }
  co_return reply(STATUS_MORE_PROCESSING_REQUIRED, blob, 0, session_id);
}

asio::awaitable<HandlerResponse> second_leg(ServerState& state, Connection& conn,
                                            const Smb2Header& header,
                                            const SessionSetupRequest& request,
                                            const Classified& c) {
  const std::uint64_t session_id = header.session_id;
  // The client must send back the id it was given in the first leg; zero means it has none.
  if (session_id == 0) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  std::shared_ptr<PendingAuth> pending;
  {
    auto guard = co_await conn.pending_auth_lock.write();
    auto it = conn.pending_auth.find(session_id);
    if (it != conn.pending_auth.end()) {
      // Taken out before the answer is checked, so each challenge serves for one attempt. After a
      // failure a repeated second leg finds nothing and gets STATUS_USER_SESSION_DELETED; the
      // client has to begin again with a first leg.
      pending = std::move(it->second);
      conn.pending_auth.erase(it);
    }
  }
  if (!pending) co_return HandlerResponse::err(STATUS_USER_SESSION_DELETED);

  NtlmUsers users;
  {
    auto guard = co_await state.users_lock.read();
    // Works on a copy so that the users lock is not held while the answer is being checked.
    users = state.users;
  }
  auto outcome = [&] {
    std::lock_guard lock(pending->mutex);
    return pending->server.authenticate(c.token, users);
  }();
  // The copy holds every user's NT hash: wipe it as soon as it has served.
  for (auto& [name, creds] : users) creds.nt_hash.wipe();
  if (!outcome) {
    slog().info("NTLM authenticate failed error={}", outcome.error().text());
    co_return HandlerResponse::err(STATUS_LOGON_FAILURE);
  }
  const bool anonymous = outcome->identity.is_anonymous();
  // A named user is admitted once authenticated; an anonymous caller also needs the server to
  // allow anonymous access at this moment.
  bool admitted = !anonymous;
  if (anonymous) admitted = co_await state.anonymous_allowed();
  if (!admitted) {
    slog().info("NTLM authenticate failed error=anonymous caller and no public share");
    co_return HandlerResponse::err(STATUS_LOGON_FAILURE);
  }

  std::optional<Dialect> dialect;
  {
    auto guard = co_await conn.dialect_lock.read();
    dialect = conn.dialect;
  }
  // No dialect means no NEGOTIATE has succeeded on this connection, and without one there is no
  // way to choose the signing key.
  if (!dialect) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  SecretKey16 signing_key;
  switch (*dialect) {
    case Dialect::Smb202:
    // The 2.x dialects sign with the session key itself, while 3.0 and 3.0.2 use a key derived
    // from it.
    case Dialect::Smb210: signing_key = outcome->session_key; break;
    case Dialect::Smb300:
    case Dialect::Smb302: signing_key = signing_key_30(outcome->session_key.expose()); break;
    // Derived by dispatch once this request has entered the preauthentication chain.
    case Dialect::Smb311:
    case Dialect::Smb2Wildcard: break;
  }

  auto session = std::make_shared<Session>(outcome->identity, session_id, outcome->session_key,
                                           std::move(signing_key));
  // A client that requires signing gets it: its unsigned requests are refused from now on, so a
  // stripped signature cannot pass as an unsigned request.
  session->signing_required = (request.security_mode & security_mode_signing_required) != 0;
  {
    // The session is complete, its signing requirement included, before it enters the table where
    // other requests can find it.
    auto guard = co_await conn.sessions_lock.write();
    // Checked again where the session goes in: other second legs may have filled the table
    // since this one's first leg.
    if (!conn.sessions.contains(session_id) &&
        conn.sessions.size() >= state.limits.sessions_per_connection) {
      log_sessions_full(state);
      co_return HandlerResponse::err(STATUS_INSUFFICIENT_RESOURCES);
    }
    // An id already in the table is replaced and does not count against the limit: with a limit of
    // 4 and 4 sessions held, setting up one of those 4 again succeeds, while a fifth id is
    // refused.
    conn.sessions[session_id] = session;
  }
  // The connection has logged in: it is no longer closed for want of a session.
  conn.has_session.store(true);

  // A bare NTLM client gets an empty blob, since a SPNEGO completion would be in a form it never
  // used.
  const Bytes blob = pending->bare_ntlmssp ? Bytes{} : empty_completed();
  slog().info("session established identity={}", identity_debug(outcome->identity));
  HandlerResponse response =
      reply(STATUS_SUCCESS, blob, anonymous ? session_flag_is_guest : 0, session_id);
  // Tells dispatch which session still needs its signing key from the preauthentication chain.
  if (*dialect == Dialect::Smb311) response.preauth_session = session_id;
  if (anonymous) response.no_sign = true;
  co_return response;
}

}  // namespace

Bytes build_session_setup_response(ByteView security_blob, std::uint16_t session_flags) {
  SessionSetupResponse r;
  r.session_flags = session_flags;
  // The length field has 16 bits, so the blob must stay below 65536 bytes.
  r.security_buffer_length = static_cast<std::uint16_t>(security_blob.size());
  r.buffer.assign(security_blob.begin(), security_blob.end());
  Bytes out;
  r.write_to(out);
  slog().debug("SESSION_SETUP response built len={}", out.size());
  return out;
}

Bytes empty_completed() {
  // Only the state is sent: the mechanism was named along with the challenge, and no token is left
  // to deliver.
  return encode_resp_token(NegState::AcceptCompleted, std::nullopt, std::nullopt, std::nullopt);
}

// Text for the log, such as User { user: "ann", domain: "LAB" }. Both names go through
// debug_quoted because they come from the client.
std::string identity_debug(const Identity& identity) {
  if (const auto* user = std::get_if<Identity::User>(&identity.v)) {
    return "User { user: " + base::debug_quoted(user->user) +
           ", domain: " + base::debug_quoted(user->domain) + " }";
  }
  return "Anonymous";
}

asio::awaitable<HandlerResponse> handle_session_setup(ServerState& state, Connection& conn,
                                                      const Smb2Header& header, ByteView body) {
  auto request = SessionSetupRequest::parse(body);
  // The empty check is also a precondition of `classify`, which reads the first byte without
  // testing the size.
  if (!request || request->security_buffer.empty()) {
    co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  }
  const Bytes& buffer = request->security_buffer;
  // Capped at the buffer's size, because `first` must not be asked for more bytes than exist.
  // Eight bytes are enough to tell a bare NTLM signature from a SPNEGO token.
  const std::size_t shown = std::min<std::size_t>(buffer.size(), 8);
  slog().debug("session setup blob first8={} len={} sid={}",
               base::hex::encode(ByteView(buffer).first(shown)), buffer.size(),
               header.session_id);

  auto classified = classify(buffer);
  if (!classified) co_return HandlerResponse::err(classified.error());
  // The leg follows from the token and not from the session id, so a first-leg token gets a new
  // session id even if the header already names one.
  if (classified->leg == Leg::First) co_return co_await first_leg(state, conn, *classified);
  co_return co_await second_leg(state, conn, header, *request, *classified);
}

asio::awaitable<HandlerResponse> handle_logoff(ServerState&, Connection& conn,
                                               const Smb2Header& header, ByteView) {
  // Zero is the id of a request without a session, so there is nothing to close.
  if (header.session_id == 0) co_return HandlerResponse::err(STATUS_USER_SESSION_DELETED);
  // A session already logged off (or never set up) is gone like any other unknown session: a
  // client's second LOGOFF must learn that, not be told it succeeded.
  const bool closed = co_await conn.close_session(header.session_id);
  if (!closed) co_return HandlerResponse::err(STATUS_USER_SESSION_DELETED);
  Bytes body;
  LogoffResponse{}.write_to(body);
  co_return HandlerResponse::ok(std::move(body));
}

}  // namespace vorn::smb_server
