/*
 * Accepts connections for the drive and turns each request into one answer. A socket passes from
 * the listener through an ownership check, made when there is no channel key, into the connection
 * loop, which calls back into dispatch with each frame. Dispatch settles the key handshake itself
 * and passes other permitted requests to handle, which picks the handler. These tasks share the
 * mount state, the guards and the delivered cursor, each behind a mutex or an atomic, while
 * whether a connection is proven lives in that connection's own Proof. The daemon must be owned by
 * a shared_ptr, since running connections hold it.
 */
#include <unistd.h>

#include <chrono>

#include "vorn/base/overloaded.h"
#include "vorn/fskit/server.h"
#include "../handlers/handlers.h"
#include "vorn/runtime/log.h"

namespace vorn::fskit {

namespace {

// The target is looked up on first use and the reference kept for later calls.
spdlog::logger& log() {
  static spdlog::logger& l = runtime::log::target("fskit::server");
  return l;
}

constexpr std::string_view not_proven = "this connection has not proven it holds the channel key";
constexpr std::string_view no_key = "this daemon has no channel key";

}  // namespace

namespace server {
// The JSON part carries only the byte count; the bytes travel beside it as the frame's payload.
// The count is taken before the move, which may leave the source empty.
Reply bytes_reply(Payload bytes) {
  wire::ReadReply r{bytes.size()};
  return Ok{wire::json(r), std::move(bytes)};
}
}  // namespace server

Daemon::Daemon(Private, std::shared_ptr<engine::Engine> engine, std::string volume)
    : volume_(std::move(volume)), engine_(std::move(engine)) {}

// Builds the daemon inside a shared_ptr because serve and connection call shared_from_this, which
// throws on an object no shared_ptr owns.
std::shared_ptr<Daemon> Daemon::make(std::shared_ptr<engine::Engine> engine, std::string volume) {
  return std::make_shared<Daemon>(Private{}, std::move(engine), std::move(volume));
}

// The first name wins and later calls change nothing, so clients are not told two different drives
// over one run.
void Daemon::serve_drive(std::string name) {
  std::lock_guard lock(once_mutex_);
  if (!drive_) drive_ = std::move(name);
}

// Empty until serve_drive has been called, so an empty drive in a hello means none has been named
// yet.
std::string Daemon::drive() const {
  std::lock_guard lock(once_mutex_);
  return drive_.value_or("");
}

// May be asked before the connection has proven the key (see may_ask), so whatever is added here
// is readable by an unproven peer.
wire::Hello Daemon::hello() const {
  return wire::Hello{.version = protocol_version,
                     .root = root_item,
                     .volume = volume_,
                     .pid = static_cast<std::uint32_t>(::getpid()),
                     .build = std::string(build_text),
                     .drive = drive()};
}

// Engine ids are mapped to wire ids through ids_, for the parent as well as the item. An item
// without a parent reports root_item as its parent, so the field is filled in either case.
wire::Attr Daemon::attr(const engine::Attr& a) {
  return wire::Attr{.id = ids_.id(a.id),
                    .parent = a.parent ? ids_.id(*a.parent) : root_item,
                    .kind = a.kind,
                    .size = a.size,
                    .created_ms = a.created_ms,
                    .modified_ms = a.modified_ms,
                    .readable = a.readable,
                    .staged = a.staged,
                    .alloc_size = a.alloc_size,
                    .mode = a.mode,
                    .xattr_names = a.xattr_names,
                    .pinned = a.pinned,
                    .subdirs = a.subdirs};
}

// ---- channel key ----------------------------------------------------------------------------------

void Daemon::require_channel_key(const ChannelKey& key) {
  std::lock_guard lock(once_mutex_);
  // The first key stays for good. This lets challenge and prove read key_ without the mutex;
  // replacing it here would race with them.
  if (key_) return;
  key_.emplace(key);
  // Raised only after the key is in place: the release order lets a thread that sees the flag
  // through an acquire load see the finished key too.
  key_installed_.store(true, std::memory_order_release);
}

// First half of the handshake: answers the client's nonce with the daemon's own proof and hands
// out a fresh nonce for the client to prove against. A second challenge replaces the pending
// nonce, so a proof made for the earlier one no longer passes.
std::expected<wire::Challenge, WireError> Daemon::challenge(Proof& proof, std::string_view client_nonce) {
  if (!has_channel_key()) return std::unexpected(WireError::make(Errno::NotSup, std::string(no_key)));
  if (client_nonce.size() < channel::min_client_nonce_bytes)
    return std::unexpected(WireError::make(Errno::Invalid, "a nonce is at least 16 random bytes"));
  auto nonce = channel::nonce();
  if (!nonce) return std::unexpected(WireError::make(Errno::Io, nonce.error().text()));
  {
    std::lock_guard lock(proof.mutex);
    proof.pending = *nonce;
  }
  // Asking for a challenge gives up an earlier proof: until prove succeeds again, the connection
  // may ask little more than hello and is held to the unproven limits.
  proof.proven.store(false);
  // The key is set once and never changes after the flag is up.
  return wire::Challenge{.nonce = std::move(*nonce), .proof = key_->daemon_proof(client_nonce)};
}

// Second half of the handshake, valid only after a challenge on the same connection. Without a
// pending nonce it answers Perm, the same as for a wrong proof.
std::expected<wire::Empty, WireError> Daemon::prove(Proof& proof, std::string_view proof_text) {
  if (!has_channel_key()) return std::unexpected(WireError::make(Errno::NotSup, std::string(no_key)));
  std::optional<std::string> pending;
  {
    std::lock_guard lock(proof.mutex);
    // Taking the nonce out spends it whether or not the proof is right. After one failed try, a
    // second prove finds nothing pending and fails even with the right text, until a new challenge
    // is made.
    pending = std::exchange(proof.pending, std::nullopt);
  }
  if (pending && key_->verify_client(*pending, proof_text)) {
    proof.proven.store(true);
    return wire::Empty{};
  }
  log().warn("a connection did not prove it holds the channel key");
  return std::unexpected(WireError::make(Errno::Perm, "that is not this daemon's channel key"));
}

// Without a key every request passes; with one, an unproven connection gets hello only.
// Authenticate and Prove are not listed because dispatch answers them before asking here.
bool Daemon::may_ask(const Proof& proof, const Request& request) const {
  return !has_channel_key() || proof.proven.load() || std::holds_alternative<ops::Hello>(request.op);
}

// ---- mount state ----------------------------------------------------------------------------------

std::optional<std::string> Daemon::mountpoint() const {
  std::lock_guard lock(mount_mutex_);
  // Answers only while the volume is mounted. The state may also hold a mountpoint after a failed
  // attempt, which mount_state shows and this hides; export_unsent relies on this to know whether
  // there is a volume to keep out of.
  if (!mount_.mounted) return std::nullopt;
  return mount_.mountpoint;
}

// A copy taken under the lock, so the mountpoint, error and flag belong to the same moment; it can
// be out of date as soon as it is returned.
MountState Daemon::mount_state() const {
  std::lock_guard lock(mount_mutex_);
  return mount_;
}

// Replaces the state whole: a caller that passes no error clears the one recorded before.
void Daemon::set_mount_state(MountState state) {
  std::lock_guard lock(mount_mutex_);
  mount_ = std::move(state);
}

void Daemon::set_mount_wanted(bool wanted) {
  // Stored before the notify, so a keeper woken by it reads the new wish and not the old one.
  mount_wanted_.store(wanted);
  mount_wish_changed_.notify_one();
}

void Daemon::set_adapter(std::string_view name) {
  std::lock_guard lock(adapter_mutex_);
  adapter_ = std::string(name);
}

std::string Daemon::adapter() const {
  std::lock_guard lock(adapter_mutex_);
  return adapter_;
}

// ---- guards ---------------------------------------------------------------------------------------

std::size_t GuardHash::operator()(const Guard& g) const {
  const std::size_t kind = g.v.index();
  // The shift keeps two equal hashes from cancelling out: with both at 5, a plain xor gives 0,
  // while 5 ^ (5 << 1) is 5 ^ 10 = 15. The kind separates guards of different kinds that carry the
  // same directory and name.
  return std::visit(Overloaded{
                        [&](const Guard::Size& s) {
                          return std::hash<std::uint64_t>{}(s.id) ^ (std::hash<std::uint64_t>{}(s.size) << 1) ^ kind;
                        },
                        [&](const auto& n) {
                          return std::hash<std::uint64_t>{}(n.dir) ^ (std::hash<std::string>{}(n.name) << 1) ^ kind;
                        },
                    },
                    g.v);
}

void Daemon::guard(const Guard& g) {
  std::lock_guard lock(guards_mutex_);
  guards_.insert(g);
}

void Daemon::unguard(const Guard& g) {
  std::lock_guard lock(guards_mutex_);
  guards_.erase(g);
}

bool Daemon::guarded(const Guard& g) const {
  std::lock_guard lock(guards_mutex_);
  return guards_.contains(g);
}

// Tests and removes under one lock, so of two callers racing for the same guard only one gets
// true. Calling guarded and then unguard would let both through.
bool Daemon::take_guard(const Guard& g) {
  std::lock_guard lock(guards_mutex_);
  return guards_.erase(g) > 0;
}

// Moves the cursor forward only. With 7 stored, 5 changes nothing and 9 stores 9. A failed
// exchange reloads `seen`, so if another thread has meanwhile stored 12, the loop ends and 12
// stays.
void Daemon::raise_changes_delivered(std::uint64_t cursor) {
  std::uint64_t seen = changes_delivered_.load(std::memory_order_acquire);
  while (seen < cursor && !changes_delivered_.compare_exchange_weak(seen, cursor, std::memory_order_acq_rel)) {
  }
}

// ---- serving --------------------------------------------------------------------------------------

boost::asio::awaitable<void> Daemon::serve(runtime::Listener listener, boost::asio::awaitable<void> stop) {
  const auto addr = listener.local_endpoint();
  log().info("serving the FSKit protocol addr={}:{}", addr.address().to_string(), addr.port());
  auto self = shared_from_this();
  listener.start([self](std::shared_ptr<runtime::Listener::Socket> socket) { return self->connection(std::move(socket)); });
  // The listener accepts in the background while this waits for the stop; returning only after the
  // join means that it has finished by the time serve completes.
  co_await std::move(stop);
  co_await listener.stop_and_join();
}

boost::asio::awaitable<void> Daemon::connection(std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
  boost::system::error_code lec, rec;
  const auto local = socket->local_endpoint(lec);
  const auto remote = socket->remote_endpoint(rec);
  // The owner check below needs both ends of the connection, and a peer that has already gone may
  // leave none to read.
  if (lec || rec) co_return;
  log().debug("connection peer={}:{}", remote.address().to_string(), remote.port());
  // Without a key every request passes, so only this user's own processes may connect at all.
  if (!has_channel_key()) {
    const auto owner = server::peer_owner(local, remote);
    // An owner that cannot be found is refused like a foreign one.
    if (!owner || *owner != static_cast<std::uint32_t>(::getuid())) {
      log().warn("refused a connection that is not this user's (the daemon has no channel key) peer={}:{} owner={}",
                 remote.address().to_string(), remote.port(), owner ? std::to_string(*owner) : "unknown");
      boost::system::error_code ec;
      socket->close(ec);
      co_return;
    }
  }
  // The callbacks own the daemon, so it outlives each connection that may still call into it. The
  // limits callback is asked anew for each frame, which lets a successful prove lift them in
  // mid-connection.
  auto self = shared_from_this();
  server::ConnectionSetup setup{
      .dispatch =
          [self](std::uint64_t seq, HeaderReading header, Payload payload, std::shared_ptr<Proof> proof) {
            return self->dispatch(seq, std::move(header), std::move(payload), std::move(proof));
          },
      .held_to_unproven_limits = [self](const Proof& p) { return self->has_channel_key() && !p.proven.load(); },
      .limits = limits_,
      .gauge = gauge_,
  };
  co_await server::serve_connection(std::move(socket), std::move(setup));
}

boost::asio::awaitable<Answer> Daemon::dispatch(std::uint64_t seq, HeaderReading header, Payload payload,
                                                std::shared_ptr<Proof> proof) {
  // A header that could not be read still gets an answer under its seq, and the connection goes
  // on.
  if (!header.request) co_return Answer{encode_error(seq, WireError::bad_request(header.request.error())), {}};
  Request& request = *header.request;
  Reply reply;
  // The handshake comes before the may_ask gate; behind it, an unproven connection could never
  // prove itself.
  if (const auto* a = std::get_if<ops::Authenticate>(&request.op)) {
    auto c = challenge(*proof, a->nonce);
    reply = c ? server::ok(*c) : Reply(std::unexpected(c.error()));
  } else if (const auto* p = std::get_if<ops::Prove>(&request.op)) {
    auto r = prove(*proof, p->proof);
    reply = r ? server::ok(*r) : Reply(std::unexpected(r.error()));
  } else if (!may_ask(*proof, request)) {
    reply = std::unexpected(WireError::make(Errno::Perm, std::string(not_proven)));
  } else {
    const bool trace = log().should_log(spdlog::level::trace);
    std::string shown;
    // Rendered before the call because the request is moved into handle, and only when trace is
    // on, so that other runs do not pay for the text.
    if (trace) shown = debug(request);
    const auto started = std::chrono::steady_clock::now();
    // Passes a plain pointer to the event; the proof held by this coroutine keeps it alive until
    // handle returns.
    auto handled = co_await handle(std::move(request), std::move(payload), &proof->closed);
    reply = std::move(handled);
    if (trace) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
      log().trace("request seq={} us={} request={}", seq, us.count(), shown);
    }
  }
  // An error is sent without a payload; only a success carries bytes.
  if (!reply) co_return Answer{encode_error(seq, reply.error()), {}};
  co_return Answer{encode_ok(seq, reply->json), std::move(reply->payload)};
}

// Operations that suspend are matched one by one, and the rest go to the visit at the end, whose
// handlers return a Reply directly and cannot await. A new suspending operation needs its own
// branch above that visit.
boost::asio::awaitable<Reply> Daemon::handle(Request request, Payload payload, runtime::Event* closed) {
  // The operations that suspend run first, each awaited in a statement of its own; the payload
  // is read by write and setxattr only and dropped with the request otherwise.
  if (auto* r = std::get_if<ops::Rename>(&request.op)) {
    // The operation is moved out of the request, which must not be read after this; the branch
    // returns straight away.
    auto renamed = co_await handlers::rename(*this, std::move(*r));
    co_return renamed;
  }
  if (auto* r = std::get_if<ops::Read>(&request.op)) {
    auto got = co_await handlers::read(*this, *r);
    co_return got;
  }
  if (auto* r = std::get_if<ops::Write>(&request.op)) {
    auto wrote = co_await handlers::write(*this, *r, std::move(payload));
    co_return wrote;
  }
  if (auto* r = std::get_if<ops::Truncate>(&request.op)) {
    auto cut = co_await handlers::truncate(*this, *r);
    co_return cut;
  }
  if (auto* r = std::get_if<ops::Flush>(&request.op)) {
    auto flushed = co_await handlers::flush(*this, *r);
    co_return flushed;
  }
  if (auto* r = std::get_if<ops::Sync>(&request.op)) {
    auto synced = co_await handlers::sync(*this, *r);
    co_return synced;
  }
  if (auto* r = std::get_if<ops::Changes>(&request.op)) {
    // The changes polls receive `closed` so that they can stop waiting when the connection's
    // reader ends; otherwise they would hold the writer open until their deadline.
    auto news = co_await handlers::changes(*this, *r, closed);
    co_return news;
  }
  if (auto* r = std::get_if<ops::StateChanges>(&request.op)) {
    auto news = co_await handlers::state_changes(*this, *r, closed);
    co_return news;
  }
  if (auto* r = std::get_if<ops::ReadVersion>(&request.op)) {
    auto got = co_await handlers::read_version(*this, *r);
    co_return got;
  }
  if (auto* r = std::get_if<ops::RestoreVersion>(&request.op)) {
    auto restored = co_await handlers::restore_version(*this, *r);
    co_return restored;
  }
  if (auto* r = std::get_if<ops::RestoreAt>(&request.op)) {
    auto restored = co_await handlers::restore_at(*this, *r);
    co_return restored;
  }
  if (auto* r = std::get_if<ops::SettleBranch>(&request.op)) {
    auto settled = co_await handlers::settle_branch(*this, *r);
    co_return settled;
  }
  if (auto* r = std::get_if<ops::Undelete>(&request.op)) {
    auto back = co_await handlers::undelete(*this, *r);
    co_return back;
  }
  if (auto* r = std::get_if<ops::UploadsCancel>(&request.op)) {
    auto cancelled = co_await handlers::uploads_cancel(*this, *r);
    co_return cancelled;
  }
  if (auto* r = std::get_if<ops::ExportUnsent>(&request.op)) {
    auto exported = co_await handlers::export_unsent(*this, *r);
    co_return exported;
  }
  if (auto* r = std::get_if<ops::Verify>(&request.op)) {
    auto checked = co_await handlers::verify(*this, *r);
    co_return checked;
  }
  if (std::holds_alternative<ops::Eject>(request.op)) {
    auto ejected = co_await eject();
    co_return ejected;
  }
  if (auto* r = std::get_if<ops::Reseal>(&request.op)) {
    auto done = co_await handlers::reseal(*this, *r);
    co_return done;
  }
  // The last alternative catches any operation without a handler here and answers not supported
  // with its wire name. It also means that an operation added to the request type without a line
  // here still compiles, and shows up only as that error.
  co_return std::visit(Overloaded{
                           [&](const ops::Hello&) -> Reply { return server::ok(hello()); },
                           [&](const ops::Lookup& r) { return handlers::lookup(*this, r); },
                           [&](const ops::Getattr& r) { return handlers::getattr(*this, r); },
                           [&](const ops::Readdir& r) { return handlers::readdir(*this, r); },
                           [&](const ops::Mkdir& r) { return handlers::mkdir(*this, r); },
                           [&](const ops::Create& r) { return handlers::create(*this, r); },
                           [&](const ops::Unlink& r) { return handlers::unlink(*this, r); },
                           [&](const ops::Symlink& r) { return handlers::symlink(*this, r); },
                           [&](const ops::Readlink& r) { return handlers::readlink(*this, r); },
                           [&](const ops::SetMode& r) { return handlers::set_mode(*this, r); },
                           [&](const ops::SetTimes& r) { return handlers::set_times(*this, r); },
                           [&](const ops::Resolve& r) { return handlers::resolve(*this, r); },
                           [&](const ops::Statfs& r) { return handlers::statfs(*this, r); },
                           [&](const ops::Getxattr& r) { return handlers::getxattr(*this, r); },
                           [&](const ops::Setxattr& r) { return handlers::setxattr(*this, r, payload); },
                           [&](const ops::Removexattr& r) { return handlers::removexattr(*this, r); },
                           [&](const ops::Listxattr& r) { return handlers::listxattr(*this, r); },
                           [&](const ops::ItemStates& r) { return handlers::item_states(*this, r); },
                           [&](const ops::DirStates& r) { return handlers::dir_states(*this, r); },
                           [&](const ops::Pin& r) { return handlers::pin(*this, r); },
                           [&](const ops::Pins& r) { return handlers::pins(*this, r); },
                           [&](const ops::PinStatus& r) { return handlers::pin_status(*this, r); },
                           [&](const ops::FreeUpSpace& r) { return handlers::free_up_space(*this, r); },
                           [&](const ops::ClearCache& r) { return handlers::clear_cache(*this, r); },
                           [&](const ops::History& r) { return handlers::history(*this, r); },
                           [&](const ops::Trash& r) { return handlers::trash(*this, r); },
                           [&](const ops::Conflicts& r) { return handlers::conflicts(*this, r); },
                           [&](const ops::Uploads& r) { return handlers::uploads(*this, r); },
                           [&](const ops::UploadsRetry& r) { return handlers::uploads_retry(*this, r); },
                           [&](const ops::Connectivity& r) { return handlers::connectivity(*this, r); },
                           [&](const ops::Pause& r) { return handlers::pause(*this, r); },
                           [&](const ops::SetLimits& r) { return handlers::set_limits(*this, r); },
                           [&](const ops::SetToken& r) { return handlers::set_token(*this, r); },
                           [&](const ops::Mount&) -> Reply { return server::ok(mount_again()); },
                           [&](const ops::Stats& r) { return handlers::stats(*this, r); },
                           [&](const auto& op) -> Reply { return std::unexpected(WireError::not_supported(op.wire)); },
                       },
                       request.op);
}

}  // namespace vorn::fskit
