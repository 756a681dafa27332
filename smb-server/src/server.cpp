#include "vorn/smb_server/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <mutex>
#include <set>

#include "conn/connection.h"
#include "log.h"
#include "vorn/runtime/listener.h"
#include "state.h"
#include "vorn/base/overloaded.h"
#include "vorn/base/text.h"
#include "vorn/base/utf8.h"

namespace vorn::smb_server {

namespace {

using tcp = asio::ip::tcp;

std::array<std::uint8_t, 16> random_uuid_v4() {
  std::array<std::uint8_t, 16> g{};
  // Without entropy the GUID is all zero but for its version bits; it only names the server.
  (void)fill_random(g);
  g[6] = static_cast<std::uint8_t>((g[6] & 0x0f) | 0x40);
  g[8] = static_cast<std::uint8_t>((g[8] & 0x3f) | 0x80);
  return g;
}

}  // namespace

std::string_view access_name(Access a) { return a == Access::Read ? "Read" : "ReadWrite"; }

Share::Share(std::string name, std::shared_ptr<ShareBackend> backend)
    : name_(std::move(name)), backend_(std::move(backend)) {}

Share Share::user(std::string_view name, Access access) && {
  users_[std::string(name)] = access;
  return std::move(*this);
}

std::string BuildError::text() const {
  return std::visit(
      Overloaded{
          [](const MissingListenAddr&) { return std::string("listen address must be set"); },
          [](const DuplicateShare& e) {
            return fmt::format("share `{}` is declared more than once", e.share);
          },
          [](const PublicMixedWithUsers& e) {
            return fmt::format(
                "share `{}` mixes .public()/.public_read_only() with explicit .user(...) entries",
                e.share);
          },
          [](const DoublePublic& e) {
            return fmt::format("share `{}` calls `.public*()` more than once", e.share);
          },
          [](const UnknownUser& e) {
            return fmt::format("share `{}` references unknown user `{}`", e.share, e.user);
          },
          [](const DuplicateUser& e) {
            return fmt::format("user `{}` is registered twice", e.user);
          },
          [](const ReservedUserName& e) {
            return fmt::format(
                "user name `{}` is reserved (use .public()/.public_read_only() for anonymous)",
                e.user);
          },
          [](const EmptyUserName&) { return std::string("user name must be non-empty"); },
      },
      v);
}

SmbServerBuilder SmbServerBuilder::listen(asio::ip::tcp::endpoint address) && {
  listen_ = address;
  return std::move(*this);
}

SmbServerBuilder SmbServerBuilder::netbios_name(std::string_view name) && {
  netbios_name_ = std::string(name);
  return std::move(*this);
}

namespace {

// Zeroes a password where it lies, the unused capacity (where a shorter one may have been) too.
void wipe_password(std::string& s) {
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

}  // namespace

SmbServerBuilder::~SmbServerBuilder() { wipe_passwords(); }

void SmbServerBuilder::wipe_passwords() {
  for (auto& [user, password] : passwords_) wipe_password(password);
  passwords_.clear();
}

SmbServerBuilder SmbServerBuilder::user(std::string_view name, std::string password) && {
  const std::string key(name);
  if (auto it = passwords_.find(key); it != passwords_.end()) {
    wipe_password(it->second);
  } else {
    users_.push_back(key);
  }
  passwords_[key] = std::move(password);
  // A moved-from string may keep the short text in place or take over an old buffer.
  wipe_password(password);
  return std::move(*this);
}

SmbServerBuilder SmbServerBuilder::share(Share share) && {
  shares_.push_back(std::move(share));
  return std::move(*this);
}

SmbServerBuilder SmbServerBuilder::limits(ServerLimits limits) && {
  limits_ = limits;
  return std::move(*this);
}

std::expected<SmbServer, BuildError> SmbServerBuilder::build() && {
  for (const auto& u : users_) {
    if (u.empty()) return std::unexpected(BuildError{BuildError::EmptyUserName{}});
    if (base::ascii_lower(u) == "anonymous") {
      return std::unexpected(BuildError{BuildError::ReservedUserName{u}});
    }
  }
  std::set<std::string> seen;
  for (const auto& s : shares_) {
    if (!seen.insert(base::ascii_lower(s.name())).second) {
      return std::unexpected(BuildError{BuildError::DuplicateShare{s.name()}});
    }
    if (s.policy() == AccessPolicy::UsersOnly) {
      for (const auto& [user, access] : s.users()) {
        if (!passwords_.contains(user)) {
          return std::unexpected(BuildError{BuildError::UnknownUser{s.name(), user}});
        }
      }
    } else if (!s.users().empty()) {
      return std::unexpected(BuildError{BuildError::PublicMixedWithUsers{s.name()}});
    }
  }
  if (!listen_) return std::unexpected(BuildError{BuildError::MissingListenAddr{}});

  auto state = std::make_shared<ServerState>();
  if (netbios_name_) {
    state->netbios_name = *netbios_name_;
  } else if (const char* host = std::getenv("HOSTNAME");
             host != nullptr && *host != '\0' && base::utf8::valid(host)) {
    state->netbios_name = host;
  } else {
    state->netbios_name = "SMBSERVER";
  }
  state->listen = *listen_;
  for (const auto& s : shares_) {
    auto b = std::make_shared<ShareBindings>();
    b->name = s.name();
    b->backend = s.backend();
    b->users = s.users();
    b->policy = s.policy();
    b->kind = ShareKind::Disk;
    state->shares.by_name.emplace(base::ascii_lower(s.name()), std::move(b));
  }
  for (const auto& u : users_) {
    state->users.emplace(u, UserCreds::from_password(passwords_.at(u)));
  }
  // Only the NT hashes are kept: the passwords go now, not when the builder is dropped.
  wipe_passwords();
  state->server_guid = server_guid_ ? *server_guid_ : random_uuid_v4();
  state->max_read = max_read_;
  state->max_write = max_write_;
  state->limits = limits_;
  state->start_time = now_filetime();
  return SmbServer::from_state(std::move(state));
}

struct SmbServer::Slots {
  runtime::AsyncMutex listener_lock;  // guards `listener`
  std::optional<runtime::Listener> listener;  // bound, until `serve` starts it
  runtime::AsyncMutex local_lock;  // guards `local`
  std::optional<asio::ip::tcp::endpoint> local;
  std::mutex running_mutex;  // guards `running`; held for a few instructions
  std::optional<runtime::Listener> running;  // started by `serve`, what `shutdown` stops
};

SmbServer::SmbServer(std::shared_ptr<ServerState> state)
    : state_(std::move(state)), slots_(std::make_shared<Slots>()) {}

SmbServer SmbServer::from_state(std::shared_ptr<ServerState> state) {
  return SmbServer(std::move(state));
}

asio::awaitable<std::expected<asio::ip::tcp::endpoint, std::error_code>> SmbServer::bind() {
  auto guard = co_await slots_->listener_lock.lock();
  if (slots_->listener) co_return slots_->listener->local_endpoint();
  auto executor = co_await asio::this_coro::executor;
  auto bound = runtime::Listener::bind(executor, state_->listen,
                                       {.name = "smb_server::server",
                                        .max_connections = state_->limits.connections,
                                        .clock = state_->clock});
  if (!bound) co_return std::unexpected(bound.error());
  const asio::ip::tcp::endpoint local = bound->local_endpoint();
  slots_->listener.emplace(std::move(*bound));
  {
    auto local_guard = co_await slots_->local_lock.lock();
    slots_->local = local;
  }
  co_return local;
}

namespace {

asio::awaitable<void> serve_connection(std::shared_ptr<tcp::socket> socket, std::shared_ptr<ServerState> state,
                                       FrameDispatcher dispatcher) {
  // Its failure is logged where it happens; the connection is over either way.
  (void)co_await connection_loop(std::move(socket), std::move(state), std::move(dispatcher));
}

}  // namespace

asio::awaitable<IoResult> SmbServer::serve() {
  bool bound = false;
  {
    auto guard = co_await slots_->listener_lock.lock();
    bound = slots_->listener.has_value();
  }
  if (!bound) {
    auto b = co_await bind();
    if (!b) co_return std::unexpected(b.error());
  }
  std::optional<runtime::Listener> listener;
  {
    auto guard = co_await slots_->listener_lock.lock();
    listener.swap(slots_->listener);
  }
  if (!listener) co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  auto& log = log::target("smb_server::server");
  const auto& local = listener->local_endpoint();
  log.info("smb_server listen={}:{}", local.address().to_string(), local.port());
  {
    std::lock_guard lock(slots_->running_mutex);
    slots_->running = *listener;
    // A shutdown before this point found nothing running.
    if (state_->shutting_down.load(std::memory_order_acquire)) listener->stop();
  }
  log.info("server starting");
  listener->start([state = state_, dispatcher = default_dispatcher()](std::shared_ptr<tcp::socket> socket) {
    return serve_connection(std::move(socket), state, dispatcher);
  });
  co_await listener->join();
  {
    std::lock_guard lock(slots_->running_mutex);
    slots_->running.reset();
  }
  log.info("server stopped");
  co_return IoResult{};
}

void SmbServer::shutdown() {
  state_->shutting_down.store(true, std::memory_order_release);
  std::lock_guard lock(slots_->running_mutex);
  if (slots_->running) slots_->running->stop();
}

}  // namespace vorn::smb_server
