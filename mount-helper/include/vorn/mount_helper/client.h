// The caller's side of the helper's socket: `MountHelperProtocol` spoken to the helper, one
// connection a call, for the companion app (through the program's --prepare and --remove), tests
// and people.
//
// A call blocks the calling thread until the helper answers, the connection fails, or the call's
// time-out (`default_call_timeout_ms` unless given) has passed; a helper that accepts and never
// answers would otherwise hold its caller for as long as the helper lives. The helper's own error
// texts come back as they are; a helper that cannot be reached, ends the connection without an
// answer, answers in a form the wire does not allow, or does not answer in time is an error text
// of the client's own, which names the socket.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "vorn/mount_helper/service.h"
#include "vorn/mount_helper/wire.h"

namespace vorn::mount_helper {

// How long one call waits for the helper, from the connect to the whole reply. Preparing or
// removing a folder takes the helper a few system calls, so this only ends a call to a helper that
// hangs.
inline constexpr std::chrono::milliseconds default_call_timeout_ms{30'000};

class MountHelperClient final : public MountHelperProtocol {
 public:
  explicit MountHelperClient(std::string socket_path = std::string(default_socket_path),
                             std::chrono::milliseconds call_timeout = default_call_timeout_ms)
      : socket_path_(std::move(socket_path)), call_timeout_(call_timeout) {}

  PrepareReply prepareMountpointWithName(std::string_view name) override;
  RemoveReply removeMountpointWithPath(std::string_view path) override;

 private:
  std::expected<Reply, std::string> call(const Request& request) const;
  std::string socket_path_;
  std::chrono::milliseconds call_timeout_;
};

}  // namespace vorn::mount_helper
