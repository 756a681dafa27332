// The typed requests the Finder extension sends a daemon besides the handshake and the feed of
// state changes: each builds its fields, sends them with the client's `call` and decodes the "ok"
// body with the shared decoder. Nothing here retries or logs; callers decide. The calls block
// their thread until the reply comes or the client's request time-out passes, and several may run
// at once on one client.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/finder_sync/records.h"
#include "vorn/fskit_module/client.h"

namespace vorn::finder_sync {

using fskit_module::CallError;
using fskit_module::DaemonClient;

// A request that failed on the way (the client's or the daemon's error, passed on unchanged) or
// whose reply did not decode.
struct RequestError {
  std::variant<CallError, DecodeError> v;
  std::string text() const;
  const CallError* call() const { return std::get_if<CallError>(&v); }
};

template <class T>
using Requested = std::expected<T, RequestError>;

// The fields of a request whose only field is an array of item ids, `{"ids":[…]}`.
std::string idsFields(std::span<const std::uint64_t> ids);

// Sends `op` with `fields` and decodes the reply into `R`.
template <class R>
Requested<R> request(DaemonClient& client, std::string_view op, std::string_view fields) {
  auto reply = client.call(op, fields);
  if (!reply) return std::unexpected(RequestError{std::move(reply).error()});
  auto record = decodeReply<R>(reply->ok);
  if (!record) return std::unexpected(RequestError{std::move(record).error()});
  return std::move(*record);
}

Requested<WireStats> stats(DaemonClient& client);
Requested<WireResolved> resolve(DaemonClient& client, std::string_view path);
Requested<WireItemStates> itemStates(DaemonClient& client, std::span<const std::uint64_t> ids);
Requested<WireDirStates> dirStates(DaemonClient& client, std::uint64_t id);
Requested<WireNothing> pin(DaemonClient& client, std::span<const std::uint64_t> ids, bool on, bool evict);
Requested<WireFreedSpace> freeUpSpace(DaemonClient& client, std::span<const std::uint64_t> ids);
Requested<WirePins> pins(DaemonClient& client);
// "state_changes": without `since` the daemon answers at once with its cursor; with it, it waits
// up to 20 s for changes after that cursor.
Requested<WireStateChanges> stateChanges(DaemonClient& client, std::optional<std::uint64_t> since);

}  // namespace vorn::finder_sync
