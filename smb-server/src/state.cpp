#include "state.h"

#include "handlers/notify.h"
#include "vorn/base/text.h"
#include "vorn/base/try.h"

namespace vorn::smb_server {

std::shared_ptr<ShareBindings> ShareBindings::ipc() {
  auto b = std::make_shared<ShareBindings>();
  b->name = "IPC$";
  b->backend = std::make_shared<NotSupportedBackend>();
  b->policy = AccessPolicy::PublicReadOnly;
  b->kind = ShareKind::Pipe;
  return b;
}

asio::awaitable<std::shared_ptr<ShareBindings>> ServerShares::find(std::string_view name) {
  const std::string key = base::ascii_lower(name);
  auto guard = co_await lock.read();
  auto it = by_name.find(key);
  co_return it == by_name.end() ? nullptr : it->second;
}

asio::awaitable<std::vector<std::shared_ptr<ShareBindings>>> ServerShares::all() {
  auto guard = co_await lock.read();
  std::vector<std::shared_ptr<ShareBindings>> out;
  for (const auto& [key, b] : by_name) out.push_back(b);
  co_return out;
}

asio::awaitable<std::uint64_t> ActiveConnections::register_connection(
    const std::shared_ptr<Connection>& c) {
  const std::uint64_t id = next_id.fetch_add(1);
  auto guard = co_await lock.write();
  by_id.emplace(id, c);
  co_return id;
}

asio::awaitable<void> ActiveConnections::unregister(std::uint64_t id) {
  auto guard = co_await lock.write();
  by_id.erase(id);
}

asio::awaitable<bool> ServerState::anonymous_allowed() {
  const auto all = co_await shares.all();
  for (const auto& b : all) {
    if (b->policy != AccessPolicy::UsersOnly) co_return true;
  }
  co_return false;
}

Connection::~Connection() {
  if (reply_budget_) reply_budget_->held.fetch_sub(replies_held(), std::memory_order_relaxed);
}

void Connection::hold_reply(std::size_t bytes) {
  replies_held_.fetch_add(bytes, std::memory_order_relaxed);
  if (reply_budget_) reply_budget_->held.fetch_add(bytes, std::memory_order_relaxed);
}

void Connection::reply_gone(std::size_t bytes) {
  // Never below none: a reply made around the count (as tests make them) gives back nothing.
  std::size_t held = replies_held_.load(std::memory_order_relaxed);
  std::size_t taken = 0;
  do {
    taken = std::min(held, bytes);
  } while (!replies_held_.compare_exchange_weak(held, held - taken));
  if (reply_budget_) reply_budget_->held.fetch_sub(taken);
  // Ordered after the count above: a reader that set the flag and then found the count still
  // over its share is told here.
  if (awaiting_drain.load()) replies_drained.notify_one();
}

bool Connection::over_reply_share(std::size_t ceiling) const {
  if (!reply_budget_) return false;
  if (reply_budget_->held.load() <= ceiling) return false;
  const std::size_t sharing = std::max<std::size_t>(1, reply_budget_->connections.load(std::memory_order_relaxed));
  return replies_held() > ceiling / sharing;
}

void Connection::request_close() {
  std::function<void()> hook;
  {
    std::lock_guard lock(close_hook_mutex_);
    close_requested_ = true;
    hook = close_hook_;
  }
  if (hook) hook();
}

void Connection::set_close_hook(std::function<void()> hook) {
  bool run_now = false;
  {
    std::lock_guard lock(close_hook_mutex_);
    close_hook_ = hook;
    run_now = close_requested_;
  }
  if (run_now && hook) hook();
}

asio::awaitable<StatusOr<std::shared_ptr<Session>>> lookup_session(Connection& c,
                                                                   std::uint64_t session_id) {
  if (session_id == 0) co_return std::unexpected(STATUS_USER_SESSION_DELETED);
  auto guard = co_await c.sessions_lock.read();
  auto it = c.sessions.find(session_id);
  if (it == c.sessions.end()) co_return std::unexpected(STATUS_USER_SESSION_DELETED);
  co_return it->second;
}

asio::awaitable<StatusOr<std::shared_ptr<TreeConnect>>> lookup_session_tree(Connection& c,
                                                                            const Smb2Header& h) {
  if (h.is_async()) co_return std::unexpected(STATUS_INVALID_PARAMETER);
  VORN_CO_TRY(auto session, co_await lookup_session(c, h.session_id));
  std::shared_ptr<TreeConnect> tree;
  {
    auto s_guard = co_await session->lock.read();
    auto t_guard = co_await session->trees_lock.read();
    auto it = session->trees.find(h.tree_id());
    if (it != session->trees.end()) tree = it->second;
  }
  if (!tree) co_return std::unexpected(STATUS_NETWORK_NAME_DELETED);
  co_return tree;
}

asio::awaitable<std::shared_ptr<Open>> lookup_open(TreeConnect& tree, FileId id) {
  auto t_guard = co_await tree.lock.read();
  auto o_guard = co_await tree.opens_lock.read();
  auto it = tree.opens.find(id);
  co_return it == tree.opens.end() ? nullptr : it->second;
}

asio::awaitable<void> close_tree_state(Connection& c, TreeConnect& tree) {
  auto t_guard = co_await tree.lock.write();
  std::map<FileId, std::shared_ptr<Open>> opens;
  {
    auto o_guard = co_await tree.opens_lock.write();
    opens.swap(tree.opens);
  }
  // Every path that ends a tree (TREE_DISCONNECT, LOGOFF) comes here once it has taken the tree
  // out of its session's table.
  c.trees_held.give();
  c.opens_held.give(static_cast<std::uint32_t>(opens.size()));
  for (auto& [id, open] : opens) {
    auto guard = co_await open->lock.write();
    std::unique_ptr<Handle> handle = std::move(open->handle);
    notify::closed(c, *open);
    if (handle) {
      // A failed close changes nothing here: the open is gone either way.
      (void)co_await Handle::close(std::move(handle));
    }
  }
}

asio::awaitable<bool> Connection::close_session(std::uint64_t session_id) {
  std::shared_ptr<Session> session;
  {
    auto guard = co_await sessions_lock.write();
    auto it = sessions.find(session_id);
    if (it == sessions.end()) co_return false;
    session = std::move(it->second);
    sessions.erase(it);
  }
  std::map<std::uint32_t, std::shared_ptr<TreeConnect>> trees;
  {
    auto s_guard = co_await session->lock.write();
    auto t_guard = co_await session->trees_lock.write();
    trees.swap(session->trees);
  }
  for (auto& [id, tree] : trees) co_await close_tree_state(*this, *tree);
  co_return true;
}

asio::awaitable<void> Connection::close_tree(const std::shared_ptr<Session>& session,
                                             std::uint32_t tree_id) {
  std::shared_ptr<TreeConnect> tree;
  {
    auto t_guard = co_await session->trees_lock.write();
    auto it = session->trees.find(tree_id);
    if (it == session->trees.end()) co_return;
    tree = std::move(it->second);
    session->trees.erase(it);
  }
  co_await close_tree_state(*this, *tree);
}

}  // namespace vorn::smb_server
