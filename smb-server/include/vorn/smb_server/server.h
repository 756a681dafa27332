// The front door of the SMB server: the builder through which the daemon describes the server
// (listen address, NetBIOS name, users, shares), the checks that turn the description into one
// shared server state, and `SmbServer`, whose `bind` and `serve` start it.
//
// The daemon's use: builder → listen 127.0.0.1:0 → netbios_name → user → share → build → bind
// (to learn the port) → serve in a task of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "vorn/smb_server/backend.h"

namespace vorn::smb_server {

struct ServerState;

// The access a share grants a caller.
enum class Access : std::uint8_t { Read = 0, ReadWrite = 1 };
std::string_view access_name(Access a);  // "Read", "ReadWrite"

// Who may use a share: every caller read-write, every caller read-only, or listed users only.
enum class AccessPolicy : std::uint8_t { Public = 0, PublicReadOnly = 1, UsersOnly = 2 };

// One exported share before the server runs.
class Share {
 public:
  template <class Backend>
    requires std::derived_from<Backend, ShareBackend>
  static Share make(std::string name, Backend backend) {
    return Share(std::move(name), std::make_shared<Backend>(std::move(backend)));
  }
  // For a backend that is already shared (the daemon's, which other parts hold too).
  Share(std::string name, std::shared_ptr<ShareBackend> backend);

  // A repeated name takes the newer level.
  Share user(std::string_view name, Access access) &&;

  const std::string& name() const { return name_; }
  const std::shared_ptr<ShareBackend>& backend() const { return backend_; }
  const std::map<std::string, Access>& users() const { return users_; }
  AccessPolicy policy() const { return policy_; }

 private:
  std::string name_;
  std::shared_ptr<ShareBackend> backend_;
  std::map<std::string, Access> users_;
  AccessPolicy policy_ = AccessPolicy::UsersOnly;
};

struct [[nodiscard]] BuildError {
  struct MissingListenAddr {
    bool operator==(const MissingListenAddr&) const = default;
  };
  struct DuplicateShare {
    std::string share;
    bool operator==(const DuplicateShare&) const = default;
  };
  struct PublicMixedWithUsers {
    std::string share;
    bool operator==(const PublicMixedWithUsers&) const = default;
  };
  struct DoublePublic {
    std::string share;
    bool operator==(const DoublePublic&) const = default;
  };
  struct UnknownUser {
    std::string share;
    std::string user;
    bool operator==(const UnknownUser&) const = default;
  };
  struct DuplicateUser {
    std::string user;
    bool operator==(const DuplicateUser&) const = default;
  };
  struct ReservedUserName {
    std::string user;
    bool operator==(const ReservedUserName&) const = default;
  };
  struct EmptyUserName {
    bool operator==(const EmptyUserName&) const = default;
  };
  std::variant<MissingListenAddr, DuplicateShare, PublicMixedWithUsers, DoublePublic, UnknownUser,
               DuplicateUser, ReservedUserName, EmptyUserName>
      v;
  std::string text() const;
  bool operator==(const BuildError&) const = default;
};

// What one server lets its clients hold. Each bound keeps a hostile or broken client from taking
// the daemon's descriptors or memory; the defaults suit one user's Mac on the loopback.
struct ServerLimits {
  // Connections served at once; one more is closed as soon as it is accepted.
  std::size_t connections = 256;
  // A connection that has not completed a SESSION_SETUP this long after it was accepted is
  // closed.
  std::chrono::milliseconds session_setup_within{30'000};
  // Reply bytes the server holds for clients that do not read them yet, over all connections;
  // past it a connection over its share reads no further request until its replies drain.
  std::size_t reply_bytes_held = std::size_t{512} << 20;
  // Per connection; one more is answered STATUS_INSUFFICIENT_RESOURCES.
  std::uint32_t sessions_per_connection = 64;
  std::uint32_t trees_per_connection = 1024;
  std::uint32_t opens_per_connection = 16384;
};

class SmbServer;

class SmbServerBuilder {
 public:
  SmbServerBuilder listen(asio::ip::tcp::endpoint address) &&;
  SmbServerBuilder netbios_name(std::string_view name) &&;
  // A new name is appended to the user list; a repeated one keeps its place and takes the newer
  // password.
  SmbServerBuilder user(std::string_view name, std::string password) &&;
  SmbServerBuilder share(Share share) &&;
  SmbServerBuilder limits(ServerLimits limits) &&;
  // Checks users, then shares, then the listen address, and returns the first failure.
  // The passwords are wiped once their NT hashes are made; after a failed build, when the
  // builder is dropped.
  [[nodiscard]] std::expected<SmbServer, BuildError> build() &&;

  SmbServerBuilder(SmbServerBuilder&&) = default;
  SmbServerBuilder& operator=(SmbServerBuilder&&) = default;
  // Wipes any password still held.
  ~SmbServerBuilder();

 private:
  friend class SmbServer;
  SmbServerBuilder() = default;
  void wipe_passwords();

  std::vector<std::string> users_;
  std::map<std::string, std::string> passwords_;
  std::vector<Share> shares_;
  std::optional<std::string> netbios_name_;
  std::optional<asio::ip::tcp::endpoint> listen_;
  std::uint32_t max_read_ = 1 << 20;
  std::uint32_t max_write_ = 1 << 20;
  std::optional<std::array<std::uint8_t, 16>> server_guid_;
  ServerLimits limits_;
};

using IoResult = std::expected<void, std::error_code>;

// The running server: its shared state, the bound listener (empty until `bind` or `serve`) and
// the local address. Both slots sit behind asynchronous mutexes so `bind` and `serve` can wait.
// The server stops as every server of the process does (vorn/runtime/listener.h): `shutdown`
// closes its gate, ends the accept loop and shuts every connection's socket down; `serve`
// returns once all of them have ended.
class SmbServer {
 public:
  static SmbServerBuilder builder() { return SmbServerBuilder{}; }
  static SmbServer from_state(std::shared_ptr<ServerState> state);

  // Binds once; later calls answer the same address while the listener is held.
  [[nodiscard]] asio::awaitable<std::expected<asio::ip::tcp::endpoint, std::error_code>> bind();
  // Binds when `bind` was not called, then runs the accept loop until shutdown, and returns once
  // every connection has ended.
  [[nodiscard]] asio::awaitable<IoResult> serve();
  // Stops the server (see above) and returns at once; `serve` then returns. Safe from any thread,
  // more than once, and before `serve` (which then returns at once).
  void shutdown();

  const std::shared_ptr<ServerState>& state() const { return state_; }

 private:
  struct Slots;
  explicit SmbServer(std::shared_ptr<ServerState> state);
  std::shared_ptr<ServerState> state_;
  std::shared_ptr<Slots> slots_;
};

}  // namespace vorn::smb_server
