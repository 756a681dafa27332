/*
 * Turns one received frame into the bytes of its reply. dispatch_frame answers an SMB1 negotiate
 * directly, and otherwise walks the chain of SMB2 commands, carrying session, tree and file ids
 * from one to the next in a ChainContext. dispatch_one takes a single command through signature
 * check, preauthentication hash, handler and reply, and build_response_bytes writes the header and
 * signs. stitch_responses then joins several replies into one frame and signs again those it
 * changed. Replies that come outside a frame's own dispatch go through finish_async to the
 * connection's writer. Sessions, hashes and signing settings live in the shared Connection, behind
 * its locks.
 */
#include "dispatch.h"

#include <algorithm>
#include <cstring>

#include "handlers/notify.h"
#include "log.h"
#include "vorn/base/check.h"

namespace vorn::smb_server {

namespace {

constexpr std::string_view dispatch_target = "smb_server::dispatch";

// Loggers live as long as the process; the reference is taken once.
spdlog::logger& dlog() {
  static spdlog::logger& logger = log::target(dispatch_target);
  return logger;
}

Bytes error_body() {
  Bytes out;
  ErrorResponse{}.write_to(out);
  return out;
}

// Rounds up to a multiple of 8, the alignment of commands in a compound: 73 gives 80, and 80 stays
// 80.
std::size_t round8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

bool all_zero(const Key16& k) {
  return std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; });
}

// The session's identity and signing key when it exists; the copy is wiped when dropped.
struct SigningView {
  bool anonymous = true;
  SecretKey16 signing_key;
};
// Copies identity and key under one read lock, so they belong to the same state of the session,
// and signing can run after the lock is released. An empty result means the session is gone, and
// callers then leave the reply unsigned or as it was.
asio::awaitable<std::optional<SigningView>> signing_view(Connection& conn, std::uint64_t sid) {
  auto session = co_await lookup_session(conn, sid);
  if (!session) co_return std::nullopt;
  auto guard = co_await (*session)->lock.read();
  co_return SigningView{(*session)->identity.is_anonymous(), (*session)->signing_key};
}

// Tries the lock without waiting first, so the usual case doesn't suspend the coroutine; the value
// is copied while either guard is held.
asio::awaitable<SigningAlgo> read_signing_algo(Connection& conn) {
  if (auto quick = conn.signing_algo_lock.try_read()) co_return conn.signing_algo;
  auto guard = co_await conn.signing_algo_lock.read();
  co_return conn.signing_algo;
}

}  // namespace

HandlerResponse HandlerResponse::err(std::uint32_t status) {
  HandlerResponse r;
  r.status = status;
  r.body = error_body();
  return r;
}

// An error body with STATUS_PENDING. The async id is what makes build_response_bytes set the async
// flag and write that id where the tree id would stand.
HandlerResponse HandlerResponse::pending(std::uint64_t async_id) {
  HandlerResponse r = err(STATUS_PENDING);
  r.async_id = async_id;
  return r;
}

HandlerResponse HandlerResponse::ok(Bytes body) {
  HandlerResponse r;
  r.body = std::move(body);
  return r;
}

// For bodies whose first 64 bytes are spare: build_response_bytes writes the header over them
// instead of shifting a large body. The caller must leave that room, since whatever is there gets
// overwritten.
HandlerResponse HandlerResponse::ok_after_header_room(Bytes body_with_room) {
  VORN_CHECK(body_with_room.size() >= smb2_header_bytes, "room for the header");
  HandlerResponse r = ok(std::move(body_with_room));
  r.header_room = true;
  return r;
}

// Takes the FileId from a finished CREATE reply, so offsets count from the SMB2 header: 64 header
// bytes plus 64 bytes of fixed fields put it at 128, and its two halves end at 144. The size check
// comes first because the reads at 128 and 136 are dereferenced unchecked. A nonzero status gives
// nothing, as an error reply holds no FileId.
std::optional<FileId> capture_create_file_id(ByteView reply) {
  if (reply.size() < 144) return std::nullopt;
  if (read_u32(reply, 8).value_or(1) != 0) return std::nullopt;
  return FileId{*read_u64(reply, 128), *read_u64(reply, 136)};
}

// Offset 0 in the command table means the command carries no FileId; a real offset can't be 0,
// since the header is there.
std::optional<std::size_t> file_id_offset(Command c) {
  const std::size_t at = command_spec(c).file_id_offset;
  if (at == 0) return std::nullopt;
  return at;
}

// Replaces the all-ones placeholders of a related request with the ids of the command before it.
// Bytes and parsed header are changed together: dispatch_frame parses the bytes again for the
// handler, but takes the context for the next command from this header. A field holding a real id
// is left alone.
void inherit_related_context(std::span<std::uint8_t> request, Smb2Header& header,
                             const ChainContext& context) {
  VORN_CHECK(request.size() >= smb2_header_bytes, "a related request holds its header");
  if (header.session_id == ~std::uint64_t{0}) {
    header.session_id = context.session_id;
    store_u64(request, 40, context.session_id);
  }
  if (read_u32(request, 36) == ~std::uint32_t{0}) {
    store_u32(request, 36, context.tree_id);
    if (auto* sync = std::get_if<SyncIds>(&header.ids)) sync->tree_id = context.tree_id;
  }
  // The FileId exists only in the request's body, so just the bytes are patched. Without an
  // earlier successful CREATE, or with a request too short for the 16-byte field, the placeholder
  // stays for the handler to deal with.
  if (!context.file_id) return;
  const auto at = file_id_offset(header.command);
  if (!at || request.size() < *at + 16) return;
  const bool all_ones = std::all_of(request.begin() + static_cast<std::ptrdiff_t>(*at),
                                    request.begin() + static_cast<std::ptrdiff_t>(*at + 16),
                                    [](std::uint8_t b) { return b == 0xff; });
  if (!all_ones) return;
  store_u64(request, *at, context.file_id->persistent);
  store_u64(request, *at + 8, context.file_id->volatile_);
}

// Gives the status a related command must fail with because the CREATE it depends on failed. It
// applies only if the command's FileId is all ones; a command naming a real file still runs. In a
// chain of CREATE and CLOSE where CREATE ends in STATUS_ACCESS_DENIED, a CLOSE with the
// placeholder gets STATUS_ACCESS_DENIED too.
std::optional<std::uint32_t> inherited_create_failure(ByteView request, const Smb2Header& header,
                                                      const ChainContext& context) {
  if (!context.create_status || (header.flags & flag_related_operations) == 0) return std::nullopt;
  const auto at = file_id_offset(header.command);
  if (!at || request.size() < *at + 16) return std::nullopt;
  const auto slot = request.subspan(*at, 16);
  if (!std::all_of(slot.begin(), slot.end(), [](std::uint8_t b) { return b == 0xff; })) {
    return std::nullopt;
  }
  return context.create_status;
}

// Recognizes an SMB1 NEGOTIATE (command 0x72) that also offers SMB2, and returns the dialect to
// answer with. The 35 bytes needed are the 32-byte header, the word count and the two-byte count
// of the dialect area. Nothing is returned when no SMB2 name is offered.
std::optional<std::uint16_t> smb1_upgrade_dialect(ByteView frame) {
  if (frame.size() < 35) return std::nullopt;
  if (frame[0] != 0xFF || frame[1] != 'S' || frame[2] != 'M' || frame[3] != 'B' || frame[4] != 0x72) {
    return std::nullopt;
  }
  const std::size_t byte_count = static_cast<std::size_t>(frame[33] | (frame[34] << 8));
  // The announced count is cut to what the frame really holds, so the scan below can't leave the
  // frame.
  const ByteView area = frame.subspan(35, std::min(byte_count, frame.size() - 35));
  if (area.empty()) return std::nullopt;
  bool wildcard = false;
  bool smb2002 = false;
  std::size_t at = 0;
  // Entries are a 0x02 byte, a name and a NUL. "SMB 2.002" takes 1 + 9 + 1 = 11 bytes, so with two
  // such names the scan visits 0 and 11 and stops at 22. A name without its NUL ends the scan, but
  // names already found still count.
  while (at < area.size() && area[at] == 0x02) {
    const auto* begin = area.data() + at + 1;
    const auto* end = area.data() + area.size();
    const auto* nul = std::find(begin, end, std::uint8_t{0});
    if (nul == end) break;
    const std::string_view name(reinterpret_cast<const char*>(begin),
                                static_cast<std::size_t>(nul - begin));
    if (name == "SMB 2.???") wildcard = true;
    if (name == "SMB 2.002") smb2002 = true;
    at = static_cast<std::size_t>(nul - area.data()) + 1;
  }
  // The wildcard wins over 2.002 whatever their order: 0x02FF tells the client to send an SMB2
  // NEGOTIATE next, where a newer dialect can be chosen.
  if (wildcard) return 0x02FF;
  if (smb2002) return 0x0202;
  return std::nullopt;
}

// Answers an SMB1 negotiate with an SMB2 NEGOTIATE reply. This path bypasses dispatch_one, so
// neither the SMB1 request nor this reply enters the preauthentication hash, which starts with the
// SMB2 NEGOTIATE that may follow.
asio::awaitable<std::optional<Bytes>> multi_protocol_response(ServerState& state,
                                                              Connection& conn,
                                                              std::uint16_t dialect) {
  dlog().debug("SMB1 multi-protocol negotiate chosen=0x{:04x}", dialect);
  NegotiateResponse n;
  n.dialect_revision = dialect;
  n.server_guid = conn.server_guid;
  n.capabilities = 0;
  n.max_transact_size = conn.max_read.load();
  n.max_read_size = conn.max_read.load();
  n.max_write_size = conn.max_write.load();
  n.system_time = now_filetime();
  n.server_start_time = state.start_time;
  const ByteView token = spnego_init_token();
  n.security_buffer_length = static_cast<std::uint16_t>(token.size());
  n.buffer.assign(token.begin(), token.end());
  HandlerResponse response;
  n.write_to(response.body);
  log::target("smb_server::handlers::negotiate").info("SMB1 multi-protocol -> SMB2 chosen=0x{:04x}", dialect);
  // There is no SMB2 request to echo, so a made-up header supplies what build_response_bytes
  // copies: the command, and tree id 0xFFFF.
  Smb2Header synthetic;
  synthetic.command = Command::Negotiate;
  synthetic.ids = SyncIds{0, 0xFFFF};
  co_return co_await build_response_bytes(std::move(response), conn, synthetic);
}

// Builds the reply header from the request's, so message id and command match, then signs if
// needed. Only the body is moved out of the response; dispatch_one still reads its status and
// session id afterwards, so those must stay intact here.
asio::awaitable<std::optional<Bytes>> build_response_bytes(HandlerResponse&& response,
                                                           Connection& conn,
                                                           const Smb2Header& request) {
  Smb2Header h = request;
  h.flags = (request.flags & ~(flag_server_to_redir | flag_async_command)) | flag_server_to_redir;
  // The request's own NextCommand must not leak into the reply; stitch_responses sets it when
  // another reply follows.
  h.next_command = 0;
  h.status = response.status;
  h.signature = {};
  h.session_id = response.session_id.value_or(request.session_id);
  // Every reply grants at least one credit: a client granted none could never send again.
  h.credit = std::max<std::uint16_t>(request.credit, 1);
  // The async id takes the place of the reserved field and the tree id in the header, so a reply
  // carries one form or the other, and the flag tells the client which.
  if (response.async_id) {
    h.flags |= flag_async_command;
    h.ids = AsyncIds{*response.async_id};
  } else {
    std::uint32_t reserved = 0;
    if (const auto* sync = std::get_if<SyncIds>(&request.ids)) reserved = sync->reserved;
    h.ids = SyncIds{reserved, response.tree_id.value_or(request.tree_id())};
  }

  std::optional<SigningView> view;
  bool sign_it = false;
  // A signed request gets a signed reply. A command marked signs_success is also signed when it
  // succeeds after an unsigned request, as the final SESSION_SETUP is: the key has only just come
  // into being.
  const bool success_setup = command_spec(request.command).signs_success && response.status == 0;
  if (!response.no_sign && h.session_id != 0 &&
      ((request.flags & flag_signed) != 0 || success_setup)) {
    view = co_await signing_view(conn, h.session_id);
    // Byte 2 of that reply's body is the low byte of its session flags, where bit 0 marks a guest;
    // a guest login is left unsigned.
    const bool guest = success_setup && response.payload().size() > 3 && (response.payload()[2] & 0x01) != 0;
    sign_it = view && !view->anonymous && !guest && !all_zero(view->signing_key.expose());
  }
  if (sign_it) h.flags |= flag_signed;
  else h.flags &= ~flag_signed;

  std::array<std::uint8_t, smb2_header_bytes> head{};
  {
    Bytes written;
    written.reserve(smb2_header_bytes);
    h.write(written);
    VORN_CHECK(written.size() == smb2_header_bytes, "an SMB2 header is 64 bytes");
    std::copy(written.begin(), written.end(), head.begin());
  }
  // In place: over the room the handler kept for it, else in front of the body, which moves up
  // within its own storage (when it has capacity to spare) instead of going to a fresh buffer.
  Bytes out = std::move(response.body);
  response.body.clear();
  if (response.header_room) {
    VORN_CHECK(out.size() >= smb2_header_bytes, "room for the header");
    std::copy(head.begin(), head.end(), out.begin());
  } else {
    out.insert(out.begin(), head.begin(), head.end());
  }
  // Signing comes last because the signature covers the header, flags included, and the body; a
  // later change to the bytes would make it invalid.
  if (sign_it) {
    const SigningAlgo algo = co_await read_signing_algo(conn);
    if (auto s = sign(out, view->signing_key.expose(), algo); !s) {
      dlog().error("failed to sign response error={}", s.error().text());
    }
  }
  co_return out;
}

// Joins the replies of a chain, in order, each but the last padded to 8 bytes. Replies of 73, 80
// and 100 bytes get lengths 80, 80 and 100, so they start at 0, 80 and 160 and make 260 bytes.
asio::awaitable<Bytes> stitch_responses(std::vector<Bytes> replies, Connection& conn) {
  // build_response_bytes framed and signed each reply with NextCommand 0 and no padding: a lone
  // reply is already what goes out.
  if (replies.size() == 1) co_return std::move(replies.front());
  Bytes out;
  std::size_t total = 0;
  for (const auto& r : replies) total += round8(r.size());
  out.reserve(total);
  struct Placed {
    std::size_t offset;
    std::size_t length;  // up to the next reply, padding included
  };
  std::vector<Placed> placed;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    Bytes& r = replies[i];
    const bool last = i + 1 == replies.size();
    const std::size_t padded = last ? r.size() : round8(r.size());
    // Offset 20 is NextCommand, the distance to the next reply's header, padding included.
    if (!last) store_u32(r, 20, static_cast<std::uint32_t>(padded));
    // The last reply is unchanged, so its signature stands.
    if (!last) placed.push_back({out.size(), padded});
    out.insert(out.end(), r.begin(), r.end());
    out.resize(out.size() + (padded - r.size()), 0);
    std::fill(out.end() - static_cast<std::ptrdiff_t>(padded - r.size()), out.end(), 0);
  }
  bool algo_read = false;
  SigningAlgo algo = SigningAlgo::HmacSha256;
  // Setting NextCommand and adding padding changed the signed bytes, so these replies are signed
  // again, over their padded length. The flag at offset 16 shows which were signed at first, and
  // the session id at 40 is read from the reply itself, since a chain may mix sessions.
  for (const auto& p : placed) {
    std::span<std::uint8_t> msg(out.data() + p.offset, p.length);
    if ((read_u32(msg, 16).value_or(0) & flag_signed) == 0) continue;
    if (!algo_read) {
      algo = co_await read_signing_algo(conn);
      algo_read = true;
    }
    auto view = co_await signing_view(conn, *read_u64(msg, 40));
    if (!view || view->anonymous) continue;
    if (auto s = sign(msg, view->signing_key.expose(), algo); !s) {
      dlog().error("failed to sign compound response error={}", s.error().text());
    }
  }
  co_return out;
}

// Runs one command, and the order of steps matters. The signature is checked before anything
// changes state, the request is hashed before the handler runs, and a new session's signing key is
// derived before the reply is built, so that the reply can be signed with it. An empty result
// means nothing is sent.
asio::awaitable<std::optional<Bytes>> dispatch_one(ServerState& state, Connection& conn,
                                                   ByteView request, const Smb2Header& header,
                                                   ByteView body,
                                                   std::optional<std::uint32_t> chained_failure,
                                                   ByteView received) {
  const ByteView as_sent = received.empty() ? request : received;
  dlog().debug("dispatch start cmd={} mid={} sid={} tid={}", command_name(header.command),
               header.message_id, header.session_id, header.tree_id());

  const CommandSpec& spec = command_spec(header.command);
  // Signature check.
  if (spec.signature_checked && header.session_id != 0) {
    auto session = co_await lookup_session(conn, header.session_id);
    std::optional<std::uint32_t> refuse;
    // A signed request can't be checked without its session, so it is refused here; an unsigned
    // one goes on to the handler.
    if (!session) {
      if (header.flags & flag_signed) refuse = STATUS_USER_SESSION_DELETED;
    } else {
      Identity identity;
      SecretKey16 key;
      // Copied under the lock, then checked without it, so the verification doesn't hold up
      // writers of the session.
      bool required = false;
      {
        auto guard = co_await (*session)->lock.read();
        identity = (*session)->identity;
        key = (*session)->signing_key;
        required = (*session)->signing_required;
      }
      if (header.flags & flag_signed) {
        if (!identity.is_anonymous()) {
          const SigningAlgo algo = co_await read_signing_algo(conn);
          if (auto ok = verify(as_sent, key.expose(), algo); !ok) {
            dlog().warn("request signature verification failed error={}", ok.error().text());
            refuse = STATUS_ACCESS_DENIED;
          }
        }
      } else if (!spec.unsigned_allowed && required && !identity.is_anonymous()) {
        // An unsigned CANCEL is dropped unanswered: CANCEL never gets a reply.
        if (!spec.replies) co_return std::nullopt;
        dlog().warn("missing required signature on request hdr.command={}",
                    command_name(header.command));
        refuse = STATUS_ACCESS_DENIED;
      }
    }
    if (refuse) {
      // A refused request is answered unsigned: its signature could not be trusted.
      HandlerResponse refused = HandlerResponse::err(*refuse);
      refused.no_sign = true;
      auto reply = co_await build_response_bytes(std::move(refused), conn, header);
      co_return reply;
    }
  }

  if (!spec.replies) {
    dlog().debug("CANCEL received; no response");
    notify::cancel(conn, header);
    co_return std::nullopt;
  }

  // Preauthentication hashes.
  // Read once per request; the lock is free nearly always, so try it before waiting.
  std::optional<Dialect> dialect;
  if (auto quick = conn.dialect_lock.try_read()) {
    dialect = conn.dialect;
  } else {
    auto guard = co_await conn.dialect_lock.read();
    dialect = conn.dialect;
  }
  const bool setup_311 = spec.preauth == Preauth::Session && dialect == Dialect::Smb311;
  std::optional<PreauthIntegrity> snapshot;
  if (spec.preauth == Preauth::Connection) {
    // No co_await may come inside this scope: a std::mutex must be unlocked by the thread that
    // locked it, and a suspended coroutine may resume on another.
    std::lock_guard lock(conn.preauth_mutex);
    conn.preauth.update(as_sent);
  } else if (setup_311) {
    {
      // The hash of a login in progress is taken out of the map and put back only if another round
      // follows. A first SESSION_SETUP finds no entry and starts from a copy of the connection's
      // hash. If its reply hands out session id 5 and asks for more, the hash is stored under 5,
      // where the second request finds it.
      auto guard = co_await conn.session_preauth_lock.write();
      auto it = conn.session_preauth.find(header.session_id);
      if (it != conn.session_preauth.end()) {
        snapshot = it->second;
        conn.session_preauth.erase(it);
      }
    }
    if (!snapshot) {
      std::lock_guard lock(conn.preauth_mutex);
      snapshot = conn.preauth;
    }
    snapshot->update(as_sent);
  }

  HandlerResponse response;
  // A command that inherits a failed CREATE's status is answered without running its handler, but
  // it has passed the signature check like any other.
  if (chained_failure) {
    response = HandlerResponse::err(*chained_failure);
  } else {
    response = co_await dispatch_command(state, conn, request, header, body);
  }
  if (response.no_reply) co_return std::nullopt;

  // The handler names the session whose login is complete. The snapshot now covers the messages up
  // to this request but not the reply, which is where the 3.1.1 key derivation must take it: the
  // client computes the same hash before it can check the reply.
  if (response.preauth_session && snapshot) {
    auto session = co_await lookup_session(conn, *response.preauth_session);
    if (session) {
      auto guard = co_await (*session)->lock.write();
      (*session)->preauth = *snapshot;
      if (dialect == Dialect::Smb311) {
        (*session)->signing_key = signing_key_311((*session)->session_key.expose(), snapshot->hash);
      }
    }
  }

  auto reply = co_await build_response_bytes(std::move(response), conn, header);
  if (!reply) co_return std::nullopt;

  // The NEGOTIATE reply is hashed as sent, after its header is built, since the client hashes the
  // same bytes.
  if (spec.preauth == Preauth::Connection) {
    std::lock_guard lock(conn.preauth_mutex);
    conn.preauth.update(*reply);
  } else if (setup_311) {
    // The first reply of a login carries the id the client will use next, which may differ from
    // the request's, so the hash is stored under the reply's id.
    const std::uint64_t reply_sid = response.session_id.value_or(header.session_id);
    auto guard = co_await conn.session_preauth_lock.write();
    if (response.status == STATUS_MORE_PROCESSING_REQUIRED && snapshot) {
      snapshot->update(*reply);
      conn.session_preauth[reply_sid] = *snapshot;
    } else {
      // Success or failure ends the exchange, and no hash may remain for a later login under this
      // id to pick up.
      conn.session_preauth.erase(header.session_id);
    }
  }
  co_return reply;
}

// Runs the commands of a frame one after another, since a related command needs the result of the
// one before. A malformed link in the chain returns an empty outcome: replies collected so far are
// dropped, though their commands have run.
asio::awaitable<DispatchOutcome> dispatch_frame(ByteView frame, ServerState& state,
                                                Connection& conn, std::size_t reply_limit) {
  if (auto dialect = smb1_upgrade_dialect(frame)) {
    // Awaited into a local first: g++ 12 mishandles a co_await inside an aggregate initializer.
    std::optional<Bytes> reply = co_await multi_protocol_response(state, conn, *dialect);
    DispatchOutcome outcome;
    outcome.reply = std::move(reply);
    co_return outcome;
  }
  if (frame.size() < smb2_header_bytes) {
    dlog().warn("frame too short for SMB2 header len={}", frame.size());
    co_return DispatchOutcome{};
  }

  std::vector<Bytes> replies;
  std::size_t reply_bytes = 0;
  ChainContext context;
  std::size_t offset = 0;
  while (true) {
    const std::size_t remaining = frame.size() - offset;
    if (remaining < smb2_header_bytes) {
      dlog().warn("compound tail too short remaining={}", remaining);
      co_return DispatchOutcome{};
    }
    auto parsed = Smb2Header::parse(frame.subspan(offset));
    if (!parsed) {
      dlog().warn("failed to parse compound sub-header error={}", parsed.error().text());
      co_return DispatchOutcome{};
    }
    const std::size_t next = parsed->header.next_command;
    std::size_t length = 0;
    if (next == 0) {
      length = remaining;
    } else if (next >= smb2_header_bytes && next <= remaining) {
      length = next;
    } else {
      dlog().warn("invalid compound NextCommand next={} remaining={}", next, remaining);
      co_return DispatchOutcome{};
    }

    // A related request is patched with the chain's ids, so it runs on a copy; any other runs
    // on the frame's own bytes (a large WRITE is not copied for nothing). Its signature is
    // checked over the bytes as received, which are what the client signed.
    const ByteView received = frame.subspan(offset, length);
    ByteView request = received;
    Bytes patched;
    Smb2Header header = parsed->header;
    // Read before the substitution below, which turns the all-ones FileId into a real one when
    // the CREATE succeeded (and leaves it all ones when it failed).
    const auto chained_failure = inherited_create_failure(request, header, context);
    if (header.flags & flag_related_operations) {
      patched.assign(request.begin(), request.end());
      inherit_related_context(patched, header, context);
      request = patched;
    }
    // Taken after the substitution, so ids pass down a whole run of related commands. An unrelated
    // command sets its own ids here for those that follow it.
    context.session_id = header.session_id;
    context.tree_id = header.tree_id();

    // Parsed again because the bytes may have been patched; header and body now both view the
    // request being run, which stays alive until the command is done.
    if (auto again = Smb2Header::parse(request); !again) {
      dlog().warn("failed to parse header error={}", again.error().text());
    } else {
      auto reply = co_await dispatch_one(state, conn, request, again->header, again->rest,
                                         chained_failure, received);
      // A new CREATE replaces whatever an earlier one left: on success its FileId, on failure its
      // status, so later related commands see only the latest.
      if (command_spec(header.command).opens) {
        context.file_id = reply ? capture_create_file_id(*reply) : std::nullopt;
        context.create_status = std::nullopt;
        if (reply && !context.file_id) {
          const std::uint32_t status = read_u32(*reply, 8).value_or(STATUS_SUCCESS);
          if (status != STATUS_SUCCESS) context.create_status = status;
        }
      }
      if (reply) {
        // A reply chain must fit one frame; a chain of large reads can ask for far more. Stop
        // before running the rest and end the connection rather than send a broken frame.
        if (reply_bytes + reply->size() > reply_limit) {
          dlog().warn("compound replies exceed one frame bytes={}", reply_bytes + reply->size());
          co_return DispatchOutcome{std::nullopt, true};
        }
        // Earlier replies count with their padding and the newest without, as stitch_responses
        // lays them out. With a limit of 200, a 73-byte reply counts as 80, so a second may have
        // 120 bytes but not 121.
        reply_bytes += round8(reply->size());
        replies.push_back(std::move(*reply));
      }
    }

    if (next == 0) break;
    offset += next;
    // Reached when NextCommand equals the bytes left: it promises another command where the frame
    // ends, so the chain is malformed.
    if (offset >= frame.size()) co_return DispatchOutcome{};
  }
  if (replies.empty()) co_return DispatchOutcome{};
  Bytes stitched = co_await stitch_responses(std::move(replies), conn);
  DispatchOutcome outcome;
  outcome.reply = std::move(stitched);
  co_return outcome;
}

// Sends a reply through the connection's async sender instead of returning it to the frame task.
// Connection and request are held by reference across the waits, so the caller must keep both
// alive until this finishes.
asio::awaitable<void> finish_async(Connection& conn, const Smb2Header& request,
                                   HandlerResponse response) {
  auto reply = co_await build_response_bytes(std::move(response), conn, request);
  if (!reply) co_return;
  std::optional<WriterSender> tx;
  {
    // The sender is copied under the mutex and used after it is released, because the send may
    // wait. With no sender set, the reply is dropped.
    std::lock_guard lock(conn.async_tx_mutex);
    tx = conn.async_tx;
  }
  if (!tx) co_return;
  // The size is reported before the send, while the reply still holds its bytes; the next line
  // moves them away.
  conn.hold_reply(reply->size());
  (void)co_await tx->send(std::move(*reply));
}

}  // namespace vorn::smb_server
