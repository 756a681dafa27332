// The volume-protocol server: the state every connection shares (`Daemon`), the two-way table of
// item ids, one connection's handshake state, the accept loop and the tasks that serve a
// connection, and the helpers that turn engine results into replies.
//
// Ownership: one `Daemon` per process, made once the engine is open and shared (std::shared_ptr)
// by the accept loop, every connection and request task, and the mount keepers. It holds one share
// of the engine for the life of the process.
//
// Locks (each held only for a copy or a swap, never across a wait): `Ids`' two reader-writer
// locks (`by_node` before `by_id` when both are held), a connection's `Proof` mutex, the
// mutexes of the mount state, the adapter name and the unmount host, and the guard set's "nudging" mutex (held for
// one set operation, never across a system call). The set-once fields (drive name, channel key)
// are written under one small mutex and read through an atomic flag.
//
// Per connection: one reader, one writer with a reply channel of 64, and one task per request that
// answers EIO when its dispatch ends by an exception. Replies leave in the order requests finish. Each frame
// counts against the connection's frame budget from the moment its length is read until its reply
// is written; the reader waits while the budget is spent (one frame always passes). While a
// connection of a daemon with a channel key has not proven the key, it gets one frame at a time of
// at most 64 KiB; a larger frame ends it like an oversized one.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "vorn/engine/engine.h"
#include "vorn/engine/error.h"
#include "vorn/fskit/channel.h"
#include "vorn/fskit/envelope.h"
#include "vorn/fskit/frame.h"
#include "vorn/fskit/reply.h"
#include "vorn/fskit/request.h"
#include "vorn/platform/mounter.h"
#include "vorn/runtime/clock.h"
#include "vorn/runtime/listener.h"
#include "vorn/runtime/sync.h"

namespace vorn::fskit {

// The default port of the listener for a user: 11150 + ((uid − 501) mod 1000) in unsigned 32-bit
// wrapping arithmetic, so every user lands between 11150 and 12149 (uid 0 gives 11945).
std::uint16_t app_port(std::uint32_t uid);
// The same for the real user id of this process.
std::uint16_t app_port();

inline constexpr std::uint64_t root_item = 2;
inline constexpr std::uint32_t protocol_version = 1;
inline constexpr std::string_view build_text = "vorn-fskitd 0.1.0 (proto)";

// Item ids: the root is 2 from the start, new nodes count up from 3 in the order first seen, and an
// entry once made stays for the life of the process (a deleted node keeps its id).
class Ids {
 public:
  Ids();
  // The node's item id, assigning the next one when the node is new.
  std::uint64_t id(const meta::NodeId& node);
  // The node of an item id, or ESTALE "unknown item <id>".
  std::expected<meta::NodeId, WireError> node(std::uint64_t item) const;

 private:
  mutable std::shared_mutex by_node_mutex_;  // "ids": guards by_node_
  std::unordered_map<meta::NodeId, std::uint64_t> by_node_;
  mutable std::shared_mutex by_id_mutex_;  // "ids": guards by_id_
  std::unordered_map<std::uint64_t, meta::NodeId> by_id_;
  std::atomic<std::uint64_t> next_{3};
};

// One nudge of the kernel's view in progress (see coherence.h): the request it will provoke on the
// daemon's own mount, which the handlers then answer without changing the drive. Item ids are the
// protocol's; names are as the requests carry them, compared byte for byte.
struct Guard {
  struct Size {  // one truncate of the item to that size
    std::uint64_t id = 0;
    std::uint64_t size = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };
  struct Learn {  // create and mkdir of the name in the folder
    std::uint64_t dir = 0;
    std::string name;
    friend bool operator==(const Learn&, const Learn&) = default;
  };
  struct Forget {  // unlink of the name in the folder
    std::uint64_t dir = 0;
    std::string name;
    friend bool operator==(const Forget&, const Forget&) = default;
  };
  std::variant<Size, Learn, Forget> v;

  static Guard size(std::uint64_t id, std::uint64_t size) { return {Size{id, size}}; }
  static Guard learn(std::uint64_t dir, std::string name) { return {Learn{dir, std::move(name)}}; }
  static Guard forget(std::uint64_t dir, std::string name) { return {Forget{dir, std::move(name)}}; }
  friend bool operator==(const Guard&, const Guard&) = default;
};

struct GuardHash {
  std::size_t operator()(const Guard& g) const;
};

// One connection's handshake state, and whether its reader has stopped (the peer closed or the
// stream failed): set once, it ends the connection's long polls at once.
struct Proof {
  std::mutex mutex;  // "proof": guards pending
  std::optional<std::string> pending;
  std::atomic<bool> proven{false};
  runtime::Event closed;
};

struct MountState {
  std::optional<std::string> mountpoint;
  std::optional<std::string> error;
  bool mounted = false;
  friend bool operator==(const MountState&, const MountState&) = default;
};

// A handler's answer: the "ok" record as JSON and the payload, or the error.
struct Ok {
  std::string json;
  Payload payload;
};
using Reply = std::expected<Ok, WireError>;

// What a request task hands the writer: the encoded reply header and its payload.
struct Answer {
  std::string header;
  Payload payload;
};

// How much one connection may hold in frames at once, and what an unproven one may send.
struct ConnectionLimits {
  std::uint64_t frame_budget_bytes = 256ull * 1024 * 1024;
  std::uint32_t unproven_frame_bytes = 64 * 1024;
  std::size_t reply_channel = 64;
};

// Bytes of frames held across the connections that report here: now, and the most ever.
struct FrameGauge {
  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint64_t> peak{0};
  void add(std::uint64_t n);
  void sub(std::uint64_t n) { held.fetch_sub(n, std::memory_order_relaxed); }
};

namespace server {

// The reply of a handler that succeeded: the record's JSON and no payload.
template <class T>
Reply ok(const T& record) {
  return Ok{wire::json(record), {}};
}
// The reply of read, read_version and getxattr: {"len": n} and the bytes as payload.
Reply bytes_reply(Payload bytes);

// An engine error as its wire name and message (the engine error's text). Every EIO case logs a
// warning "request failed" first.
WireError to_wire(const engine::EngineError& error);

// Engine figures under the names the statistics reply gives them: the read and write percentiles
// and counters of the engine's metrics (with the last failed read and the bytes still to send),
// and the cache counters, whose verify_failures is the sum of the origin's and the disk tier's.
wire::IoStats io_stats(const engine::MetricsSample& m, std::optional<std::string> read_failed_path,
                       bool read_failed_damaged, std::uint64_t pending_bytes);
wire::CacheStats cache_stats(const storage::CacheStats& c);

// The part of `text` below the mountpoint `mp` (empty for the mountpoint itself), or none when it
// does not lie at or under it; a mountpoint reached through a linked parent folder is recognised
// through that folder's canonical path.
std::optional<std::string> under_mount(const std::string& mp, std::string_view text);

namespace history {
// The version id a request names, or EINVAL "bad version id " and the text's debug form.
std::expected<meta::VersionId, WireError> parse_version(std::string_view text);
}  // namespace history

namespace store {
// A text naming an item for people: its path in the drive, or its node id (hyphenated, lower
// case) when the path cannot be made. Never fails.
std::string path_or_id(engine::Engine& engine, const meta::NodeId& node);
}  // namespace store

// What serves one connection: the dispatch a request's header goes to, whether the connection is
// still held to the unproven limits, and where frame bytes are counted.
struct ConnectionSetup {
  std::function<boost::asio::awaitable<Answer>(std::uint64_t seq, HeaderReading header, Payload payload,
                                               std::shared_ptr<Proof> proof)>
      dispatch;
  std::function<bool(const Proof&)> held_to_unproven_limits;
  ConnectionLimits limits;
  std::shared_ptr<FrameGauge> gauge;
};

// Serves one accepted connection until it ends (see the header comment).
boost::asio::awaitable<void> serve_connection(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                              ConnectionSetup setup);

// The owner (user id) of the other end of a loopback TCP connection: the socket-diagnostics
// netlink query for the exact pair of endpoints, else /proc/net/tcp. None when neither finds it.
std::optional<std::uint32_t> peer_owner(const boost::asio::ip::tcp::endpoint& local,
                                        const boost::asio::ip::tcp::endpoint& remote);

}  // namespace server

// What eject unmounts the volume through: the mount keepers' own mounter, pool and clock.
struct UnmountHost {
  std::shared_ptr<platform::Mounter> mounter;
  boost::asio::thread_pool* blocking = nullptr;  // must outlive the daemon
  std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
};

class Daemon : public std::enable_shared_from_this<Daemon> {
  struct Private {};

 public:
  Daemon(Private, std::shared_ptr<engine::Engine> engine, std::string volume);
  static std::shared_ptr<Daemon> make(std::shared_ptr<engine::Engine> engine, std::string volume);

  // The first name given wins.
  void serve_drive(std::string name);
  std::string drive() const;
  const std::string& volume() const { return volume_; }
  const std::shared_ptr<engine::Engine>& engine() const { return engine_; }
  Ids& ids() { return ids_; }

  // Accepts on the bound listener until `stop` completes, then ends every connection.
  boost::asio::awaitable<void> serve(runtime::Listener listener, boost::asio::awaitable<void> stop);
  // Serves one accepted connection; a daemon without a channel key first refuses connections
  // whose other end belongs to another user.
  boost::asio::awaitable<void> connection(std::shared_ptr<boost::asio::ip::tcp::socket> socket);
  // One request, parsed or refused, answered under `seq`.
  boost::asio::awaitable<Answer> dispatch(std::uint64_t seq, HeaderReading header, Payload payload,
                                          std::shared_ptr<Proof> proof);
  // The operation's handler; an operation whose handler is not here answers ENOTSUP. `closed`,
  // when given, is the connection's end: a feed wait ends when it is set (see `Proof`).
  boost::asio::awaitable<Reply> handle(Request request, Payload payload, runtime::Event* closed = nullptr);

  // The reply of a create or mkdir that a `Guard::Learn` covers: the attributes of the item that
  // already bears the name, or ENOENT "<name quoted> is gone again".
  Reply existing(std::uint64_t dir, const std::string& name);

  // The wire form of an engine attribute, registering item ids for the node and its parent.
  wire::Attr attr(const engine::Attr& a);
  wire::Hello hello() const;
  // The wire form of one Keep Downloaded root's status, registering the root's item id.
  wire::PinInfo pin_info(const engine::PinStatus& status);
  // The wire form of one ledger row (no folder: only the trash reply adds one).
  static wire::Version version(const meta::VersionEntry& entry);
  // The wire form of one row of the upload queue, registering the file's item id.
  wire::Upload upload(const engine::UploadEntry& entry);
  // The statistics reply. Without `ledger` it walks nothing: every figure is a counter read on
  // its own (the conflict count is the engine's cached one), so the record is no snapshot.
  wire::Stats stats(bool ledger);
  // Wants the volume mounted again and wakes the keeper; the mount itself is the keeper's.
  wire::Mounting mount_again();
  // Stops the keeper remounting and unmounts the volume: {"ejected": false} while nothing is
  // mounted; EIO with the unmount's text (the wish set again) when it fails.
  boost::asio::awaitable<Reply> eject();

  // ---- channel key ----
  void require_channel_key(const ChannelKey& key);
  bool has_channel_key() const { return key_installed_.load(std::memory_order_acquire); }
  std::expected<wire::Challenge, WireError> challenge(Proof& proof, std::string_view client_nonce);
  std::expected<wire::Empty, WireError> prove(Proof& proof, std::string_view proof_text);
  bool may_ask(const Proof& proof, const Request& request) const;

  // ---- mount state ----
  std::optional<std::string> mountpoint() const;
  MountState mount_state() const;
  void set_mount_state(MountState state);
  bool mount_wanted() const { return mount_wanted_.load(); }
  void set_mount_wanted(bool wanted);
  // What the mount keeper waits on: woken by every change of the wish.
  runtime::Notify& mount_wish_changed() { return mount_wish_changed_; }
  void set_adapter(std::string_view name);
  std::string adapter() const;
  // Set once by whoever runs the mount keepers, before serving; eject answers EIO without it.
  void set_unmount_host(UnmountHost host);

  // ---- guards of the kernel's view (coherence.h) ----
  // Each takes the guard set's lock for the one set operation only.
  void guard(const Guard& g);
  void unguard(const Guard& g);
  bool guarded(const Guard& g) const;
  // Removes the guard and says whether it was there.
  bool take_guard(const Guard& g);
  // The highest change-log cursor a changes reply has covered; it only grows.
  std::uint64_t changes_delivered() const { return changes_delivered_.load(std::memory_order_acquire); }
  void raise_changes_delivered(std::uint64_t cursor);
  bool volume_access_denied() const { return volume_access_denied_.load(); }
  // Sets the flag and says whether it was already set.
  bool deny_volume_access() { return volume_access_denied_.exchange(true); }

  // ---- connections ----
  // Frame bytes held across this daemon's connections (the memory a flood of frames can pin).
  const std::shared_ptr<FrameGauge>& frame_gauge() const { return gauge_; }
  void set_connection_limits(ConnectionLimits limits) { limits_ = limits; }

 private:
  const std::string volume_;
  const std::shared_ptr<engine::Engine> engine_;
  Ids ids_;
  mutable std::mutex once_mutex_;  // "daemon": guards drive_ and key_ while they are set
  std::optional<std::string> drive_;
  std::optional<ChannelKey> key_;
  std::atomic<bool> key_installed_{false};
  mutable std::mutex mount_mutex_;  // "mount": guards mount_
  MountState mount_;
  mutable std::mutex adapter_mutex_;  // "adapter": guards adapter_
  std::string adapter_ = "fskit";
  mutable std::mutex unmount_mutex_;  // "unmount": guards unmount_
  std::optional<UnmountHost> unmount_;
  std::atomic<bool> mount_wanted_{true};
  runtime::Notify mount_wish_changed_;
  mutable std::mutex guards_mutex_;  // "nudging": guards guards_
  std::unordered_set<Guard, GuardHash> guards_;
  std::atomic<std::uint64_t> changes_delivered_{0};
  std::atomic<bool> volume_access_denied_{false};
  std::shared_ptr<FrameGauge> gauge_ = std::make_shared<FrameGauge>();
  ConnectionLimits limits_;
};

}  // namespace vorn::fskit
