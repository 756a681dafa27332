// What happens to one SMB2 frame: the SMB1 upgrade answer, the split of a compound chain with its
// related context, the signature check, CANCEL, the 3.1.1 preauthentication hashes, the command
// arms, and the reply header, signing and stitching of the replies into one message.
//
// Nothing here keeps state beyond one frame; what outlives a request lives in the connection's
// records. Locks are taken one at a time for short steps: `sessions` then a session (signatures),
// a session's write lock (3.1.1 key), `dialect`, `signing_algo`, `preauth` and `session_preauth`.
#pragma once

#include <optional>

#include "state.h"

namespace vorn::smb_server {

// What every command handler returns.
struct HandlerResponse {
  std::optional<std::uint64_t> session_id;       // unset: the request's
  std::optional<std::uint64_t> preauth_session;  // fix this session's 3.1.1 hash and key after
  std::optional<std::uint64_t> async_id;         // set: the async header form with this id
  Bytes body;
  // The body starts with `smb2_header_bytes` bytes kept free for the reply header, which is then
  // written over them: a large READ reply is read into place and never moved.
  bool header_room = false;
  std::optional<std::uint32_t> tree_id;  // unset: the request's
  std::uint32_t status = STATUS_SUCCESS;
  bool no_sign = false;
  bool no_reply = false;

  // That status with the 9-byte error body.
  static HandlerResponse err(std::uint32_t status);
  // The interim STATUS_PENDING reply of an async request.
  static HandlerResponse pending(std::uint64_t async_id);
  // A success with this body.
  static HandlerResponse ok(Bytes body);
  // A success whose body follows room for the header (see `header_room`).
  static HandlerResponse ok_after_header_room(Bytes body_with_room);
  // The body itself, without the room kept for the header.
  [[nodiscard]] ByteView payload() const {
    return ByteView(body).subspan(header_room ? smb2_header_bytes : 0);
  }
};

// The answer to a frame: reply bytes (one message or a stitched chain), nothing, or the
// instruction to end the connection (a chain whose replies cannot be framed).
struct DispatchOutcome {
  std::optional<Bytes> reply;
  bool close = false;
};

// Replies of one frame never pass what one frame can carry.
inline constexpr std::size_t max_reply_chain_bytes = max_frame_payload_bytes;

// `reply_limit` is the most the stitched replies may take; tests lower it.
[[nodiscard]] asio::awaitable<DispatchOutcome> dispatch_frame(ByteView frame, ServerState& state,
                                                Connection& conn,
                                                std::size_t reply_limit = max_reply_chain_bytes);
// `request` is this request's bytes (its slice up to NextCommand), `header` its parsed header
// and `body` what follows the header. `chained_failure`, when set, is the status the request is
// answered with once its signature has been checked, in place of running its handler.
// `received` is the request as the client sent it, when `request` is a copy patched with the
// chain's related ids: the client signed (and hashes) those bytes, not the patched ones. Empty:
// `request` is as received.
[[nodiscard]] asio::awaitable<std::optional<Bytes>> dispatch_one(
    ServerState& state, Connection& conn, ByteView request, const Smb2Header& header,
    ByteView body, std::optional<std::uint32_t> chained_failure = std::nullopt,
    ByteView received = {});
using CommandHandler = asio::awaitable<HandlerResponse> (*)(ServerState&, Connection&, const Smb2Header&,
                                                             ByteView body);

// What a command's handler looks up before it acts. The handler does the lookup itself, after
// reading its body, so a malformed request is refused as such before a missing session or tree.
enum class Needs : std::uint8_t { Nothing, Session, Tree };
// Which 3.1.1 preauthentication hash a command's request and reply extend.
enum class Preauth : std::uint8_t { None, Connection, Session };

// What the dispatcher knows of one command; `command_table` holds one per code, in code order.
struct CommandSpec {
  Command command = Command::Negotiate;
  CommandHandler handler = nullptr;
  // Where the request carries its FileId, counted from the start of its SMB2 header; 0: none.
  std::uint8_t file_id_offset = 0;
  Needs needs = Needs::Tree;
  // Checked against its session's key when signed (NEGOTIATE has no session yet).
  bool signature_checked = true;
  // Taken unsigned on a session that requires signing (SESSION_SETUP binds the key first).
  bool unsigned_allowed = false;
  // Answered at all (CANCEL never is: it acts on the request it names).
  bool replies = true;
  // Its successful reply is signed even when the request was not (SESSION_SETUP's last leg).
  bool signs_success = false;
  // Its successful reply's FileId is the one related requests after it in a chain use (CREATE).
  bool opens = false;
  Preauth preauth = Preauth::None;
};
extern const std::array<CommandSpec, command_count> command_table;
// A code past the table: checked and signed as any request, answered STATUS_INVALID_PARAMETER.
extern const CommandSpec unknown_command_spec;
inline const CommandSpec& command_spec(Command c) {
  if (!is_known_command(c)) return unknown_command_spec;
  return command_table[static_cast<std::size_t>(c)];
}

// The command's handler from the table.
[[nodiscard]] asio::awaitable<HandlerResponse> dispatch_command(ServerState& state, Connection& conn,
                                                  ByteView request, const Smb2Header& header,
                                                  ByteView body);
// The 64-byte reply header and the body, signed when the rules say so. The reply is built in the
// body's own storage (the header goes in front of it, or over the room a handler kept for it,
// which spares moving the body up); the body is left moved from.
[[nodiscard]] asio::awaitable<std::optional<Bytes>> build_response_bytes(HandlerResponse&& response,
                                                           Connection& conn,
                                                           const Smb2Header& request);
// Sets NextCommand and the zero padding between replies and signs again the signed ones that
// changed. A lone reply, and the last one of a chain, leave as built (and signed).
asio::awaitable<Bytes> stitch_responses(std::vector<Bytes> replies, Connection& conn);
// The final reply of a request that got an interim reply, queued through `async_tx`.
asio::awaitable<void> finish_async(Connection& conn, const Smb2Header& request,
                                   HandlerResponse response);

// The FileId at bytes 128..144 of a successful CREATE reply.
std::optional<FileId> capture_create_file_id(ByteView reply);

// What a chain carries from one request to the next. `create_status` is the error of the chain's
// last CREATE when it failed: a related request that takes its FileId from that CREATE gets the
// same error, as clients expect, rather than a STATUS_FILE_CLOSED that hides why.
struct ChainContext {
  std::uint64_t session_id = 0;
  std::uint32_t tree_id = 0;
  std::optional<FileId> file_id;
  std::optional<std::uint32_t> create_status;
};
// The failed CREATE's status that a related request inherits: set when the request is related,
// carries a FileId of all ones at its command's place and the chain's last CREATE failed.
std::optional<std::uint32_t> inherited_create_failure(ByteView request, const Smb2Header& header,
                                                      const ChainContext& context);
// Replaces the all-ones SessionId, TreeId and (at its command's place) FileId of a related
// request with the chain's. `request` holds at least 64 bytes.
void inherit_related_context(std::span<std::uint8_t> request, Smb2Header& header,
                             const ChainContext& context);
// Where a command carries its FileId, counted from the start of its SMB2 header.
std::optional<std::size_t> file_id_offset(Command c);

// The SMB1 multi-protocol NEGOTIATE: the dialect to answer with, when the frame is one that
// offers SMB 2.002 or the SMB 2 wildcard.
std::optional<std::uint16_t> smb1_upgrade_dialect(ByteView frame);
// The SMB2 NEGOTIATE reply that moves an SMB1 client to SMB2.
asio::awaitable<std::optional<Bytes>> multi_protocol_response(ServerState& state,
                                                              Connection& conn,
                                                              std::uint16_t dialect);

}  // namespace vorn::smb_server
