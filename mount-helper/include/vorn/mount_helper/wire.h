// The mount helper's wire: a Unix-domain stream socket (its path a setting) that stands in for the
// XPC service, carrying one request and one reply a connection. Each is one frame in the volume
// protocol's shape: a u32 little-endian header length, a u32 little-endian payload length, a JSON
// header and the payload (empty here, and ignored when a peer sends one).
//
// Requests name their operation by "op", as the protocol's method: {"op":
// "prepareMountpointWithName", "name": ...} and {"op": "removeMountpointWithPath", "path": ...}.
// A reply holds "path" or "error" (prepare: exactly one of them; remove: "error" or nothing).
// A request that cannot be read is answered {"error": "bad request: ..."} with the reader's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/codec/error.h"
#include "vorn/mount_helper/service.h"

namespace vorn::mount_helper {

inline constexpr std::string_view default_socket_path = "/run/vorn/mount-helper.sock";
// The most a request's header or payload may hold: a request is a name or a path, so the volume
// protocol's 64 MiB would only let a caller make a privileged process hold memory.
inline constexpr std::uint32_t max_request_part_bytes = 64 * 1024;
// The most a reply's header may hold, as the client reads it (the replies are short texts too).
inline constexpr std::uint32_t max_reply_part_bytes = 64 * 1024;

inline constexpr std::string_view prepare_op = "prepareMountpointWithName";
inline constexpr std::string_view remove_op = "removeMountpointWithPath";

struct PrepareRequest {
  std::string name;
  friend bool operator==(const PrepareRequest&, const PrepareRequest&) = default;
};
struct RemoveRequest {
  std::string path;
  friend bool operator==(const RemoveRequest&, const RemoveRequest&) = default;
};
struct Request {
  std::variant<PrepareRequest, RemoveRequest> v;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Reply {
  std::optional<std::string> path;
  std::optional<std::string> error;
  friend bool operator==(const Reply&, const Reply&) = default;
};

[[nodiscard]] std::string encode_request(const Request& request);
[[nodiscard]] codec::Result<Request> decode_request(std::string_view header);
[[nodiscard]] std::string encode_reply(const Reply& reply);
[[nodiscard]] codec::Result<Reply> decode_reply(std::string_view header);

// The reply to a header as it came off the wire: the protocol's answer, or "bad request: ...".
[[nodiscard]] Reply answer(MountHelperProtocol& service, std::string_view header);

// A reply read back as the protocol's answer; a reply of the wrong shape (prepare: not exactly
// one of path and error) is an error naming that.
[[nodiscard]] PrepareReply prepare_reply_from(const Reply& reply);
[[nodiscard]] RemoveReply remove_reply_from(const Reply& reply);

}  // namespace vorn::mount_helper
