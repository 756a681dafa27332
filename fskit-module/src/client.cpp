/*
 * Speaks the daemon's framed request protocol over one TCP socket shared by many calling threads.
 * A call registers a slot under a fresh sequence number, writes its frame and sleeps on a
 * condition variable; one reader thread takes replies off the socket, matches them to slots by
 * that number and wakes the callers, so replies may come in any order. `mutex_` guards the slots,
 * the closed flag and the request timeout, while `write_mutex_` keeps frames whole. Once the
 * connection fails, the waiting calls are answered with the error and later ones are refused.
 * Authentication is two ordinary calls over the same path.
 */
#include "vorn/fskit_module/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>

#include "vorn/base/endian.h"
#include "vorn/codec/json.h"
#include "vorn/fskit/channel.h"
#include "vorn/fskit/frame.h"

namespace vorn::fskit_module {

namespace {

namespace json = boost::json;

constexpr std::string_view impostor = "whatever answers on the port cannot prove it is Vorn's daemon";

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a peer's hang-up into an
// error return instead of a SIGPIPE that could end the process. An empty payload succeeds without
// a system call.
bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// An end of stream (recv giving 0) counts as failure even halfway through, so a cut-off frame is
// not parsed.
bool recv_all(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<std::string> text_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

std::string ClientError::text() const {
  switch (kind) {
    case Kind::Connect: return "could not connect to vorn-fskitd: " + detail;
    case Kind::TimedOut: return "vorn-fskitd did not answer " + detail + " in time";
    case Kind::ProtocolError: return "protocol error: " + detail;
    case Kind::Closed: return "the connection to vorn-fskitd closed";
  }
  return "the connection to vorn-fskitd closed";
}

std::string CallError::text() const {
  return std::visit([](const auto& e) { return e.text(); }, v);
}

std::expected<WireAttr, std::string> WireAttr::from_json(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::unexpected("attr is not a JSON object");
  const auto& o = v.as_object();
  WireAttr a;
  // False when the member is missing, not a number or does not fit an unsigned 64-bit integer,
  // such as -1. The required numbers then fail the parse; for the optional ones the result is
  // ignored.
  auto u64 = [&](std::string_view k, std::uint64_t& out) {
    const auto* x = o.if_contains(k);
    if (x == nullptr || !x->is_number()) return false;
    boost::system::error_code e;
    out = x->to_number<std::uint64_t>(e);
    return !e;
  };
  std::uint64_t mode = 0;
  if (!u64("id", a.id) || !u64("parent", a.parent) || !u64("size", a.size) || !u64("mode", mode))
    return std::unexpected("attr lacks a number it needs");
  a.mode = static_cast<std::uint32_t>(mode);
  std::uint64_t subdirs = 0;
  (void)u64("created_ms", a.created_ms);
  (void)u64("modified_ms", a.modified_ms);
  (void)u64("alloc_size", a.alloc_size);
  // Clamped rather than cut: 4294967296 becomes 4294967295, where a plain cast would give 0.
  if (u64("subdirs", subdirs)) a.subdirs = static_cast<std::uint32_t>(std::min<std::uint64_t>(subdirs, UINT32_MAX));
  auto kind = text_member(o, "kind");
  if (kind == "file") a.kind = WireKind::File;
  else if (kind == "directory") a.kind = WireKind::Directory;
  else if (kind == "symlink") a.kind = WireKind::Symlink;
  else return std::unexpected("attr has no known kind");
  return a;
}

std::expected<std::unique_ptr<DaemonClient>, ClientError> DaemonClient::connect(const std::string& host,
                                                                               std::uint16_t port,
                                                                               ClientOptions options) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int r = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); r != 0)
    return std::unexpected(ClientError::connect(::gai_strerror(r)));
  std::string reason = "no address";
  int fd = -1;
  // Tries the addresses in the resolver's order and stops at the first that connects. `reason`
  // keeps the latest failure, which is the one reported when none works.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      reason = std::strerror(errno);
      ::close(fd);
      // Back to -1 so that the loop goes on and a closed descriptor is not taken for a connected
      // one.
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return std::unexpected(ClientError::connect(reason));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<DaemonClient>(Private{}, fd, std::move(options));
}

DaemonClient::DaemonClient(Private, int fd, ClientOptions options) : fd_(fd), options_(std::move(options)) {
  reader_ = std::thread([this] { read_loop(); });
}

// The order matters: the shutdown wakes the reader from recv, the join waits until it no longer
// touches the members, and only then is the descriptor closed, so its number cannot be reused
// while the reader still reads from it.
DaemonClient::~DaemonClient() {
  close_connection();
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

void DaemonClient::set_request_timeout(std::chrono::milliseconds t) {
  std::lock_guard lock(mutex_);
  options_.request_timeout = t;
}

std::chrono::milliseconds DaemonClient::request_timeout() const {
  std::lock_guard lock(mutex_);
  return options_.request_timeout;
}

void DaemonClient::close_connection() {
  ::shutdown(fd_, SHUT_RDWR);
  fail_all(ClientError::closed());
}

// Setting `closed_` under the same lock that empties the slots leaves no gap: a call either
// registered earlier and is answered here, or sees the flag and is refused. Callers hold their own
// shared pointer to the slot, so clearing the map does not take the result from them.
void DaemonClient::fail_all(const ClientError& e) {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [seq, slot] : slots_) {
    slot->done = true;
    slot->result = std::unexpected(CallError{e});
  }
  slots_.clear();
  answered_.notify_all();
}

void DaemonClient::read_loop() {
  for (;;) {
    // A frame is two little-endian 32-bit lengths, then the JSON header and the payload. A 40-byte
    // header with 4096 bytes of payload starts 28 00 00 00 00 10 00 00.
    std::uint8_t prefix[8];
    if (!recv_all(fd_, prefix, sizeof prefix)) break;
    const auto h = base::load_le<std::uint32_t>(prefix);
    const auto p = base::load_le<std::uint32_t>(prefix + 4);
    // Checked before anything is allocated for the lengths. The connection ends here because the
    // start of the next frame can no longer be trusted.
    if (h > fskit::max_frame_part_bytes || p > fskit::max_frame_part_bytes) {
      fail_all(ClientError::protocol("frame too large"));
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    std::string header(h, '\0');
    std::vector<std::uint8_t> payload(p);
    if (!recv_all(fd_, reinterpret_cast<std::uint8_t*>(header.data()), h) || !recv_all(fd_, payload.data(), p)) break;
    boost::system::error_code ec;
    auto v = json::parse(header, ec);
    const json::object* o = (!ec && v.is_object()) ? &v.as_object() : nullptr;
    const json::value* seqv = o ? o->if_contains("seq") : nullptr;
    // Without a sequence number there is no telling whose reply this is, so every waiting call
    // fails rather than one being left to time out.
    if (seqv == nullptr || (!seqv->is_uint64() && !seqv->is_int64())) {
      fail_all(ClientError::protocol("reply header is not JSON with a seq"));
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    const auto seq = seqv->to_number<std::uint64_t>(ec);
    // This result stands when the reply has neither `ok` nor an `error` object; only that call
    // fails and the connection goes on.
    std::expected<CallResult, CallError> result = std::unexpected(CallError{ClientError::protocol("no ok or error")});
    if (const auto* ok = o->if_contains("ok")) {
      result = CallResult{json::serialize(*ok), std::move(payload)};
    } else if (const auto* err = o->if_contains("error"); err != nullptr && err->is_object()) {
      RemoteError r{text_member(err->as_object(), "errno").value_or("EIO"),
                    text_member(err->as_object(), "message").value_or("")};
      result = std::unexpected(CallError{std::move(r)});
    }
    std::lock_guard lock(mutex_);
    auto it = slots_.find(seq);
    if (it == slots_.end()) continue;  // a call that gave up waiting
    it->second->done = true;
    it->second->result = std::move(result);
    slots_.erase(it);
    // All callers share one condition variable, so all are woken; notify_one could wake a caller
    // whose own slot is not done and leave the answered one asleep.
    answered_.notify_all();
  }
  fail_all(ClientError::closed());
}

std::expected<CallResult, CallError> DaemonClient::call(std::string_view op, std::string_view fields,
                                                        std::span<const std::uint8_t> payload) {
  return call_within(request_timeout(), op, fields, payload);
}

// `fields` is a JSON object whose members are spliced in after seq and op: op "getattr" with
// {"id":7} as call 3 goes out as {"seq":3,"op":"getattr","id":7}. The timeout covers the wait for
// the reply, not the writing of the request.
std::expected<CallResult, CallError> DaemonClient::call_within(std::chrono::milliseconds timeout, std::string_view op,
                                                               std::string_view fields,
                                                               std::span<const std::uint8_t> payload) {
  boost::system::error_code ec;
  auto parsed = json::parse(fields, ec);
  if (ec || !parsed.is_object()) return std::unexpected(CallError{ClientError::protocol("fields are not a JSON object")});
  auto slot = std::make_shared<Slot>();
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(CallError{ClientError::closed()});
    seq = next_seq_++;
    // Registered before the frame is written; otherwise a quick reply could find no slot and be
    // dropped by the reader.
    slots_.emplace(seq, slot);
  }
  std::string header = "{\"seq\":" + std::to_string(seq) + ",\"op\":";
  codec::append_json_string(header, op);
  for (const auto& [k, val] : parsed.as_object()) {
    header += ',';
    codec::append_json_string(header, std::string_view(k));
    header += ':';
    header += json::serialize(val);
  }
  header += '}';
  if (header.size() > fskit::max_frame_part_bytes || payload.size() > fskit::max_frame_part_bytes) {
    std::lock_guard lock(mutex_);
    slots_.erase(seq);
    return std::unexpected(CallError{ClientError::protocol("request larger than a frame")});
  }
  std::uint8_t prefix[8];
  base::store_le<std::uint32_t>(prefix, static_cast<std::uint32_t>(header.size()));
  base::store_le<std::uint32_t>(prefix + 4, static_cast<std::uint32_t>(payload.size()));
  {
    // Held across all three sends so that the frames of two threads do not mix. It is separate
    // from `mutex_` so that the reader can still deliver replies while a large write blocks.
    std::lock_guard lock(write_mutex_);
    const bool sent = send_all(fd_, prefix, sizeof prefix) &&
                      send_all(fd_, reinterpret_cast<const std::uint8_t*>(header.data()), header.size()) &&
                      send_all(fd_, payload.data(), payload.size());
    if (!sent) {
      // The one place where both locks are held, `write_mutex_` first; taking them the other way
      // round elsewhere could deadlock.
      std::lock_guard l(mutex_);
      slots_.erase(seq);
      return std::unexpected(CallError{ClientError::closed()});
    }
  }
  std::unique_lock lock(mutex_);
  // The predicate is tested under the lock before sleeping, so a reply that came in already is not
  // missed. After a timeout the slot is withdrawn and a late reply is dropped.
  if (!answered_.wait_for(lock, timeout, [&] { return slot->done; })) {
    slots_.erase(seq);
    return std::unexpected(CallError{ClientError::timed_out(std::string(op))});
  }
  return std::move(slot->result);
}

// With a key in the keychain, each side proves that it holds it. The daemon goes first, answering
// a fresh nonce; our proof for its nonce is sent only after its own has matched, so a listener
// without the key gets none from us.
std::expected<void, CallError> DaemonClient::authenticate() {
  auto item = platform::keychain::find_generic_password(fskit::channel::keychain_service, options_.keychain_folder);
  if (!item) return std::unexpected(CallError{ClientError::protocol(item.error())});
  if (!item->has_value()) return {};
  const auto& key = (*item)->expose();
  auto nonce = fskit::channel::nonce();
  if (!nonce) return std::unexpected(CallError{ClientError::protocol(nonce.error().text())});
  auto challenge = call("authenticate", "{\"nonce\":\"" + *nonce + "\"}");
  if (!challenge) return std::unexpected(challenge.error());
  boost::system::error_code ec;
  auto v = json::parse(challenge->ok, ec);
  if (ec || !v.is_object()) return std::unexpected(CallError{ClientError::protocol("ok body is not JSON")});
  auto daemon_nonce = text_member(v.as_object(), "nonce");
  auto proof = text_member(v.as_object(), "proof");
  if (!daemon_nonce || !proof) return std::unexpected(CallError{ClientError::protocol("challenge lacks nonce or proof")});
  if (!fskit::channel::same_proof(*proof, fskit::channel::expected_daemon_proof(key, *nonce)))
    return std::unexpected(CallError{ClientError::protocol(std::string(impostor))});
  auto proved = call("prove", "{\"proof\":\"" + fskit::channel::client_proof(key, *daemon_nonce) + "\"}");
  if (!proved) return std::unexpected(proved.error());
  return {};
}

}  // namespace vorn::fskit_module
