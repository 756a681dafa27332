// The sync cycle's pieces: the push body, the request id of an answer and the message of a status
// error, and the two long-lived tasks of a client (the cycle task and the held-request listener).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vorn/net/http.h"
#include "vorn/runtime/sync.h"
#include "vorn/sync/wire.h"

namespace vorn::sync::client {
class Inner;
}

namespace vorn::sync::cycle {

// The push as compact JSON, or none when it is longer than `limit` bytes (exactly `limit` passes).
std::optional<std::string> encode(const Push& push, std::uint64_t limit);

// The answer's "x-request-id" when it is at most 64 bytes of ASCII letters, digits and hyphens
// (empty included); anything else is as if it were absent.
std::optional<std::string> answer_id(const net::Response& response);

// The status error's message: the body as text (invalid UTF-8 replaced), followed by
// " (request {})" when the answer carries a usable request id and `with_id` is set.
std::string status_message(const net::Response& response, bool with_id);

// The cycle task: runs cycles when woken (a nudge, the listener's news, the change signal, the
// backstop, the re-offer timer), backs off after failures, keeps the reachability mark and
// reports divergence once. Ends once `stopped` is set, after the listener it started has ended.
boost::asio::awaitable<void> run(std::shared_ptr<client::Inner> inner, std::shared_ptr<runtime::Event> stopped);

}  // namespace vorn::sync::cycle

namespace vorn::sync::listen {

// The held-request listener: keeps one "wait" open while the server announces it and tells the
// cycle task (`news`) when the server's log moved past what this Mac knows. Ends once `stopped`
// is set.
boost::asio::awaitable<void> listen(std::shared_ptr<client::Inner> inner, std::shared_ptr<runtime::Event> stopped);

}  // namespace vorn::sync::listen
