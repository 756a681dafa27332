/*
 * Attaches a session to a share as a tree, and detaches it again. A connect runs from the path to
 * a share name, then to the session's identity, the share and the access granted; a tree place and
 * an id are taken only after all of these have passed, so an earlier refusal has nothing to undo.
 * The finished tree goes into the session's `trees`, where a disconnect later finds it by id. Both
 * directions take the session's `lock` for reading first and `trees_lock` for writing second, and
 * new code must keep that order.
 */
#include "handlers/tree.h"

#include "handlers/session.h"
#include "log.h"
#include "vorn/base/check.h"
#include "vorn/base/quote.h"

namespace vorn::smb_server {

namespace {

spdlog::logger& tlog() { return log::target("smb_server::handlers::tree"); }

// Folds ASCII letters only, independent of locale: "IPC$" and "Ipc$" match, while "ipc" fails on
// length before any character is compared.
bool is_ipc(std::string_view name) {
  constexpr std::string_view ipc = "ipc$";
  if (name.size() != ipc.size()) return false;
  for (std::size_t i = 0; i < ipc.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ipc[i]) return false;
  }
  return true;
}

// Takes the tree out of the session and closes its opens; false when the session held none.
asio::awaitable<bool> close_tree(Connection& conn, Session& session, std::uint32_t tree_id) {
  std::shared_ptr<TreeConnect> tree;
  {
    auto s_guard = co_await session.lock.read();
    auto t_guard = co_await session.trees_lock.write();
    auto it = session.trees.find(tree_id);
    if (it == session.trees.end()) co_return false;
    // The pointer leaves the map before the entry is erased, so the tree outlives its entry. A
    // disconnect racing with this one finds no entry and gets false, so the opens are closed once.
    tree = std::move(it->second);
    session.trees.erase(it);
  }
  // Both locks were released at the end of the block above, so closing the opens does not hold up
  // other requests that need the session.
  co_await close_tree_state(conn, *tree);
  co_return true;
}

}  // namespace

// For `\\srv\docs\` the trailing separator goes first, then the text after the last remaining one
// is taken: "docs". A path without separators is its own share name.
std::optional<std::string> extract_share_name(std::string_view path) {
  const auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  while (!path.empty() && is_sep(path.back())) path.remove_suffix(1);
  const std::size_t at = path.find_last_of("\\/");
  const std::string_view last = at == std::string_view::npos ? path : path.substr(at + 1);
  if (last.empty()) return std::nullopt;
  return std::string(last);
}

// The two public policies answer before the user is looked at, so they admit anonymous callers
// too. Users-only falls out of the switch to the lookup, where a missing user, an empty table or
// an unlisted name is refused.
std::optional<Access> authorize(AccessPolicy policy, const std::map<std::string, Access>& users,
                                std::optional<std::string_view> user) {
  switch (policy) {
    case AccessPolicy::PublicReadOnly: return Access::Read;
    case AccessPolicy::Public: return Access::ReadWrite;
    case AccessPolicy::UsersOnly: break;
  }
  if (!user || users.empty()) return std::nullopt;
  const auto it = users.find(std::string(*user));
  if (it == users.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<HandlerResponse> handle_tree_connect(ServerState& state, Connection& conn,
                                                     const Smb2Header& header, ByteView body) {
  auto request = TreeConnectRequest::parse(body);
  if (!request) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  // A path of odd byte length becomes an empty one here, and so ends as STATUS_BAD_NETWORK_NAME
  // below rather than as a parse error.
  const std::string path = request->path_str().value_or(std::string{});
  tlog().debug("tree connect path path={}", base::debug_quoted(path));

  const std::optional<std::string> share_name = extract_share_name(path);
  if (!share_name) {
    tlog().warn("tree connect: empty share name path={}", base::debug_quoted(path));
    co_return HandlerResponse::err(STATUS_BAD_NETWORK_NAME);
  }
  tlog().debug("tree connect lookup share_name={}", base::debug_quoted(*share_name));

  auto session = co_await lookup_session(conn, header.session_id);
  if (!session) co_return HandlerResponse::err(session.error());
  Identity identity;
  {
    // The identity is copied under the lock, so the awaits that follow need not hold it.
    auto guard = co_await (*session)->lock.read();
    identity = (*session)->identity;
  }

  // No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.
  std::shared_ptr<ShareBindings> share;
  // The pipe share is recognised before the configured shares are searched, so a configured share
  // of that name would not be reached from here.
  if (is_ipc(*share_name)) {
    share = ShareBindings::ipc();
  } else {
    share = co_await state.find_share(*share_name);
  }
  if (!share) co_return HandlerResponse::err(STATUS_BAD_NETWORK_NAME);

  // Views the string inside the local `identity`, which must stay unchanged and alive until
  // `authorize` has returned.
  std::optional<std::string_view> user;
  if (const auto* u = std::get_if<Identity::User>(&identity.v)) user = u->user;
  std::optional<Access> access;
  {
    auto guard = co_await share->users_lock.read();
    access = authorize(share->policy, share->users, user);
  }
  if (!access) {
    tlog().warn("TREE_CONNECT denied identity={} share={}", identity_debug(identity),
                base::debug_quoted(share->name));
    co_return HandlerResponse::err(STATUS_ACCESS_DENIED);
  }
  // The backend can only lower the grant: a user with ReadWrite on a read-only backend gets Read,
  // and both the tree and the reported MaximalAccess follow from that.
  if ((share->backend->capabilities() & CAP_READ_ONLY) != 0) access = Access::Read;
  const bool writable = *access == Access::ReadWrite;

  if (!conn.trees_held.try_take(state.limits.trees_per_connection)) {
    tlog().warn("TREE_CONNECT refused: the connection holds its limit of trees limit={}",
                state.limits.trees_per_connection);
    co_return HandlerResponse::err(STATUS_INSUFFICIENT_RESOURCES);
  }
  // Guards the place just taken across the awaits below; `keep()` is reached only once the tree is
  // in the session's map, and the place then belongs to that tree.
  QuotaPlace place(conn.trees_held);
  std::uint32_t tree_id = 0;
  {
    auto guard = co_await (*session)->lock.read();
    tree_id = (*session)->new_tree_id();
  }
  auto tree = std::make_shared<TreeConnect>(share, tree_id, writable);
  {
    auto s_guard = co_await (*session)->lock.read();
    auto t_guard = co_await (*session)->trees_lock.write();
    (*session)->trees[tree_id] = std::move(tree);
    place.keep();
  }

  TreeConnectResponse response;
  response.share_type = share->kind == ShareKind::Pipe ? share_type_pipe : share_type_disk;
  response.maximal_access = writable ? maximal_access_read_write : maximal_access_read;
  Bytes out;
  response.write_to(out);

  tlog().info("tree connect tree_id={} share={} granted={}", tree_id,
              base::debug_quoted(share->name), access_name(*access));
  HandlerResponse answer = HandlerResponse::ok(std::move(out));
  answer.tree_id = tree_id;
  co_return answer;
}

asio::awaitable<HandlerResponse> handle_tree_disconnect(ServerState&, Connection& conn,
                                                        const Smb2Header& header, ByteView) {
  // An async header carries an AsyncId where the tree id would stand, so there is no tree to name.
  if (header.is_async()) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  auto session = co_await lookup_session(conn, header.session_id);
  // Whatever error the lookup gave, the client sees this one status; a connect passes the lookup's
  // own error on.
  if (!session) co_return HandlerResponse::err(STATUS_USER_SESSION_DELETED);
  const bool closed = co_await close_tree(conn, **session, header.tree_id());
  if (!closed) {
    co_return HandlerResponse::err(STATUS_NETWORK_NAME_DELETED);
  }
  Bytes out;
  TreeDisconnectResponse{}.write_to(out);
  co_return HandlerResponse::ok(std::move(out));
}

}  // namespace vorn::smb_server
