// The helper's process: a listener on a Unix-domain socket in place of the XPC Mach service, and a
// check of each caller in place of the code-signing requirement.
//
// At accept the helper reads the caller's effective user and group ids from the socket's peer
// credentials (SO_PEERCRED, fixed when the caller connected) and the caller's program from
// /proc/<pid>/exe. A caller whose credentials cannot be read, or whose program is not one the
// configuration lists, is refused: its request is answered with a refusal and nothing is done.
// Every other connection gets a `Service` of its own with the caller's ids.
//
// Each connection carries one request and one reply (wire.h), then ends; a connection that sends
// no whole request within the request time-out, sends a frame past the request limit, or ends
// early is closed without a reply. Several connections are served at once: the socket work runs
// on one thread, each request on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vorn/mount_helper/service.h"
#include "vorn/mount_helper/wire.h"

namespace vorn::mount_helper {

struct HelperConfig {
  std::string socket_path = std::string(default_socket_path);
  std::string mountpoint_parent = std::string(default_mountpoint_parent);
  // The programs (absolute paths; links are resolved at start) whose processes may call.
  std::vector<std::string> allowed_programs;
  std::uint32_t request_timeout_ms = 10'000;
};

// Who is at the other end of a connection, as the socket said at accept.
struct Caller {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int32_t pid = 0;
  std::string program;  // what /proc/<pid>/exe names
};

// The caller of the connected socket `fd`, or why it cannot be told.
[[nodiscard]] std::expected<Caller, std::string> read_caller(int fd);

// The program's entry: logs "mount helper listening" once the socket is bound and serves until a
// SIGTERM or SIGINT (then the socket file is removed and the process exits with status 0). A socket
// that cannot be bound ends the process with status 1 after saying why. Never returns.
[[noreturn]] void helperMain(const HelperConfig& config);

}  // namespace vorn::mount_helper
