// The records that live while the server runs and clients are connected: the server state with
// its users, shares and live connections, and per TCP connection its `Connection`, the
// connection's `Session`s, each session's `TreeConnect`s and each tree's `Open`s.
//
// Each record is shared by reference counting. The map locks and the record locks are
// asynchronous reader-writer locks that handlers may hold across waits; `pending_notifies`,
// `early_cancels`, `async_tx`, `preauth` and `close_hook` are plain mutexes held for a few
// instructions only.
//
// Lock order, outermost first: `Connection::sessions` → a Session → its `trees` → a TreeConnect
// → its `opens` → an Open. A map lock is let go as soon as the record has been taken out;
// `close_tree_state` is the one place that holds a tree's write lock while it waits on open
// locks and handle closes. `pending_notifies` comes before `early_cancels`.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorn/runtime/channel.h"
#include "vorn/runtime/clock.h"
#include "vorn/runtime/sync.h"
#include "proto/auth.h"
#include "vorn/smb_server/backend.h"
#include "proto/messages.h"
#include "vorn/smb_server/ntstatus.h"
#include "vorn/smb_server/server.h"

namespace vorn::smb_server {

enum class ShareKind : std::uint8_t { Disk = 0, Pipe = 1 };

// A share as the running server holds it, shared by the share table and every tree on it.
struct ShareBindings {
  std::string name;  // case kept
  std::shared_ptr<ShareBackend> backend;
  runtime::AsyncRwLock users_lock;  // guards `users`
  std::map<std::string, Access> users;
  AccessPolicy policy = AccessPolicy::UsersOnly;
  ShareKind kind = ShareKind::Disk;

  // The named-pipe share: a fresh one per TREE_CONNECT to IPC$, never in the share table.
  static std::shared_ptr<ShareBindings> ipc();
};

// The share table, keyed by the name lower-cased in ASCII.
struct ServerShares {
  runtime::AsyncRwLock lock;  // guards `by_name`
  std::map<std::string, std::shared_ptr<ShareBindings>> by_name;

  asio::awaitable<std::shared_ptr<ShareBindings>> find(std::string_view name);
  asio::awaitable<std::vector<std::shared_ptr<ShareBindings>>> all();
};

struct Connection;

// The registry of live connections; written only when a connection starts and ends.
struct ActiveConnections {
  runtime::AsyncRwLock lock;  // guards `by_id`
  std::map<std::uint64_t, std::weak_ptr<Connection>> by_id;
  std::atomic<std::uint64_t> next_id{1};

  asio::awaitable<std::uint64_t> register_connection(const std::shared_ptr<Connection>& c);
  asio::awaitable<void> unregister(std::uint64_t id);
};

// The reply bytes the server holds for its clients (made and not yet written to a socket), over
// all connections, and the connections that share the ceiling on them. Shared by the state and
// every connection, which may outlive it by a moment.
struct ReplyBudget {
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> connections{0};
};

struct ServerState {
  std::string netbios_name;
  asio::ip::tcp::endpoint listen;
  std::array<std::uint8_t, 16> server_guid{};
  std::uint32_t max_read = 1 << 20;
  std::uint32_t max_write = 1 << 20;
  // Set by the server's shutdown: frames read after it are dropped.
  std::atomic<bool> shutting_down{false};
  runtime::AsyncRwLock users_lock;  // guards `users`
  std::map<std::string, UserCreds> users;
  ServerShares shares;
  ActiveConnections connections;
  std::uint64_t start_time = 0;  // FILETIME when the state was made
  ServerLimits limits;
  std::shared_ptr<ReplyBudget> reply_budget = std::make_shared<ReplyBudget>();
  // What change notification's settling waits on; tests give a manual clock.
  std::shared_ptr<runtime::Clock> clock = runtime::real_clock();

  asio::awaitable<std::shared_ptr<ShareBindings>> find_share(std::string_view name) {
    return shares.find(name);
  }
  // True when some share lets anonymous callers in; none of this system's shares do.
  asio::awaitable<bool> anonymous_allowed();
};

// The encoded replies on their way to the writer task: one message or chain each, no frame header.
using WriterSender = runtime::QueueSender<Bytes>;
using WriterReceiver = runtime::QueueReceiver<Bytes>;
inline constexpr std::size_t writer_queue_slots = 64;
inline constexpr std::size_t frames_in_flight = 64;

struct Open;

struct TreeConnect {
  runtime::AsyncRwLock lock;  // the record lock
  std::shared_ptr<ShareBindings> share;
  runtime::AsyncRwLock opens_lock;  // guards `opens`
  std::map<FileId, std::shared_ptr<Open>> opens;
  std::atomic<std::uint64_t> next_file_id{1};
  std::uint32_t tree_id = 0;
  bool writable = false;

  TreeConnect(std::shared_ptr<ShareBindings> s, std::uint32_t id, bool w)
      : share(std::move(s)), tree_id(id), writable(w) {}
  // Persistent and volatile carry the same number, never reused within the tree.
  FileId new_file_id() {
    const auto n = next_file_id.fetch_add(1);
    return FileId{n, n};
  }
};

struct Session {
  runtime::AsyncRwLock lock;  // the record lock: guards the keys and `preauth`
  Identity identity;
  std::uint64_t session_id = 0;
  // Both wiped when the session is dropped.
  SecretKey16 session_key;
  SecretKey16 signing_key;  // all zero: no key, never signs
  runtime::AsyncRwLock trees_lock;  // guards `trees`
  std::map<std::uint32_t, std::shared_ptr<TreeConnect>> trees;
  std::atomic<std::uint32_t> next_tree_id{1};
  bool signing_required = false;
  std::optional<PreauthIntegrity> preauth;

  Session(Identity id, std::uint64_t sid, SecretKey16 session, SecretKey16 signing)
      : identity(std::move(id)),
        session_id(sid),
        session_key(std::move(session)),
        signing_key(std::move(signing)) {}
  std::uint32_t new_tree_id() { return next_tree_id.fetch_add(1); }
};

// How many records of one kind a connection holds against its limit (`ServerLimits`). Taken
// before a record is made, given back when it goes; lock-free, safe from any thread.
class Quota {
 public:
  // One more, unless `limit` are held already.
  [[nodiscard]] bool try_take(std::uint32_t limit) {
    std::uint32_t held = held_.load(std::memory_order_relaxed);
    while (held < limit) {
      if (held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  // `n` fewer; never below none (records made around the count, as tests make them, give back
  // what they never took).
  void give(std::uint32_t n = 1) {
    std::uint32_t held = held_.load(std::memory_order_relaxed);
    while (!held_.compare_exchange_weak(held, held - std::min(held, n), std::memory_order_relaxed)) {
    }
  }
  [[nodiscard]] std::uint32_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> held_{0};
};

// A place taken from a quota for a record being made: given back when dropped unless `keep` was
// called once the record is in its table.
class QuotaPlace {
 public:
  explicit QuotaPlace(Quota& quota) : quota_(&quota) {}
  QuotaPlace(const QuotaPlace&) = delete;
  QuotaPlace& operator=(const QuotaPlace&) = delete;
  ~QuotaPlace() {
    if (quota_ != nullptr) quota_->give();
  }
  void keep() { quota_ = nullptr; }

 private:
  Quota* quota_;
};

// Filled by the QUERY_DIRECTORY and CHANGE_NOTIFY handlers.
struct DirCursor;
struct WatchSlot;
// An authentication between its two SESSION_SETUP legs (the NTLM server and whether the client
// spoke bare NTLMSSP).
struct PendingAuth;

struct Open {
  runtime::AsyncRwLock lock;  // the record lock
  SmbPath path;
  std::shared_ptr<DirCursor> dir_cursor;
  FileId file_id;
  std::unique_ptr<Handle> handle;  // taken out when the open is closed
  std::shared_ptr<WatchSlot> watch;
  bool is_directory = false;
  bool delete_on_close = false;
};

// A CHANGE_NOTIFY waiting for a change.
struct PendingNotify {
  std::weak_ptr<Open> open;
  std::uint64_t message_id = 0;
  runtime::OneShotSender<std::uint32_t> complete;
};

// Shared-owned by its connection task; a change notification's watcher keeps it alive.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(const std::array<std::uint8_t, 16>& guid, std::uint32_t read, std::uint32_t write)
      : server_guid(guid), max_read(read), max_write(write) {}

  runtime::AsyncRwLock client_guid_lock;
  std::array<std::uint8_t, 16> client_guid{};
  std::mutex pending_notifies_mutex;
  std::map<std::uint64_t, PendingNotify> pending_notifies;
  runtime::AsyncRwLock sessions_lock;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  runtime::AsyncRwLock pending_auth_lock;
  std::map<std::uint64_t, std::shared_ptr<PendingAuth>> pending_auth;
  runtime::AsyncRwLock session_preauth_lock;
  std::map<std::uint64_t, PreauthIntegrity> session_preauth;
  const std::array<std::uint8_t, 16> server_guid;
  runtime::AsyncRwLock dialect_lock;
  std::optional<Dialect> dialect;
  runtime::AsyncRwLock signing_algo_lock;
  SigningAlgo signing_algo = SigningAlgo::HmacSha256;
  std::mutex preauth_mutex;
  PreauthIntegrity preauth;
  // Read by the reader for every frame, so plain atomics rather than locks.
  std::atomic<std::uint32_t> max_read;
  std::atomic<std::uint32_t> max_write;
  std::mutex early_cancels_mutex;
  std::deque<std::uint64_t> early_cancels;  // at most 8, oldest dropped first
  std::atomic<std::uint64_t> next_session_id{1};
  std::mutex async_tx_mutex;
  std::optional<WriterSender> async_tx;
  std::atomic<std::uint64_t> next_async_id{1};
  // Whether a SESSION_SETUP ever completed on it; a connection without one is closed once
  // `ServerLimits::session_setup_within` has passed since it was accepted.
  std::atomic<bool> has_session{false};
  // Trees of all its sessions, and opens of all their trees (`ServerLimits`).
  Quota trees_held;
  Quota opens_held;

  // Reply bytes made for this client and not yet written to its socket (or dropped), counted in
  // the server's budget too: `hold_reply` when a reply is made, `reply_gone` when its bytes have
  // left. The connection task sets the budget; without one (unit tests) nothing is counted
  // against a ceiling. What is still held when the connection goes is given back then.
  void set_reply_budget(std::shared_ptr<ReplyBudget> budget) { reply_budget_ = std::move(budget); }
  void hold_reply(std::size_t bytes);
  void reply_gone(std::size_t bytes);
  // Whether the server holds more than `ceiling` reply bytes and this connection more than its
  // share of it (the ceiling over the live connections).
  [[nodiscard]] bool over_reply_share(std::size_t ceiling) const;
  [[nodiscard]] std::size_t replies_held() const { return replies_held_.load(); }
  // Told when held reply bytes leave while `awaiting_drain` is set, and when the writer stops.
  // Set by the reader before it waits, so that a write pays for no wake-up nobody waits for.
  runtime::Notify replies_drained;
  std::atomic<bool> awaiting_drain{false};
  ~Connection();

  std::uint64_t new_session_id() { return next_session_id.fetch_add(1); }
  std::uint64_t new_async_id() { return next_async_id.fetch_add(1); }

  // Ends the connection from outside the reader (a frame whose replies cannot be framed): the
  // connection task installs the hook that shuts the socket down.
  void request_close();
  void set_close_hook(std::function<void()> hook);

  // LOGOFF: removes the session and closes every tree it had; false when the connection held no
  // such session.
  asio::awaitable<bool> close_session(std::uint64_t session_id);
  // TREE_DISCONNECT: removes the tree from the session and closes its opens.
  asio::awaitable<void> close_tree(const std::shared_ptr<Session>& session, std::uint32_t tree_id);

 private:
  std::shared_ptr<ReplyBudget> reply_budget_;
  std::atomic<std::size_t> replies_held_{0};
  std::mutex close_hook_mutex_;
  std::function<void()> close_hook_;
  bool close_requested_ = false;  // guarded by close_hook_mutex_
};

template <class T>
using StatusOr = std::expected<T, std::uint32_t>;

// SessionId 0 or unknown: STATUS_USER_SESSION_DELETED.
[[nodiscard]] asio::awaitable<StatusOr<std::shared_ptr<Session>>> lookup_session(Connection& c,
                                                                   std::uint64_t session_id);
// An async header: STATUS_INVALID_PARAMETER; an unknown tree: STATUS_NETWORK_NAME_DELETED.
[[nodiscard]] asio::awaitable<StatusOr<std::shared_ptr<TreeConnect>>> lookup_session_tree(Connection& c,
                                                                            const Smb2Header& h);
// Both halves must match; nullptr when the tree holds no such open.
asio::awaitable<std::shared_ptr<Open>> lookup_open(TreeConnect& tree, FileId id);
// Empties the tree's open table and closes every handle in turn, ignoring their results.
asio::awaitable<void> close_tree_state(Connection& c, TreeConnect& tree);

}  // namespace vorn::smb_server
