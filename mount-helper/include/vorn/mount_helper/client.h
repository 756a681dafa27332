// The caller's side of the helper's socket: `MountHelperProtocol` spoken to the helper, one
// connection a call, for the companion app (through the program's --prepare and --remove), tests
// and people.
//
// A call blocks the calling thread until the helper answers or the connection fails. The helper's
// own error texts come back as they are; a helper that cannot be reached, ends the connection
// without an answer, or answers in a form the wire does not allow is an error text of the
// client's own, which names the socket.
#pragma once

#include <string>
#include <string_view>

#include "vorn/mount_helper/service.h"
#include "vorn/mount_helper/wire.h"

namespace vorn::mount_helper {

class MountHelperClient final : public MountHelperProtocol {
 public:
  explicit MountHelperClient(std::string socket_path = std::string(default_socket_path))
      : socket_path_(std::move(socket_path)) {}

  PrepareReply prepareMountpointWithName(std::string_view name) override;
  RemoveReply removeMountpointWithPath(std::string_view path) override;

 private:
  std::expected<Reply, std::string> call(const Request& request) const;
  std::string socket_path_;
};

}  // namespace vorn::mount_helper
