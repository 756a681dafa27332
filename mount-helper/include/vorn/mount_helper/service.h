// The mount-point service: prepares folders directly under the mount-point parent ("/Volumes/")
// for one caller before a mount, and removes them after one. Only safe names are worked on, a new
// folder is given to the caller, and nothing is removed that is not the caller's empty folder
// with nothing mounted on it.
//
// Every step of a request works relative to the parent folder, opened once per request without
// following a link: a caller who can write into the parent cannot swap a link in between a check
// and the step it guards and so have another folder changed. No step follows a link.
//
// `MountHelperProtocol` is the interface the service and its client share: `Service` serves it in
// the helper's process, `MountHelperClient` (client.h) speaks it over the helper's socket.
//
// Each call answers exactly once, by its return value: an error is a plain text for people (the
// texts are fixed; the client shows them as they are). The service holds no state between calls
// and shares nothing but the log, so calls may run on several threads at once. The calls block
// on the file system.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vorn::mount_helper {

inline constexpr std::string_view default_mountpoint_parent = "/Volumes/";
// Measured in user-perceived characters (extended grapheme clusters), not bytes.
inline constexpr std::size_t longest_name_chars = 64;
inline constexpr mode_t mountpoint_mode = 0755;

// The log target of the helper's events.
inline constexpr std::string_view log_target = "mount-helper";

// Whether `name` may name a mount point: not empty, at most 64 user-perceived characters, not
// beginning with "." (so "." and ".." are refused), no "/" and no NUL. Text that is not UTF-8 is
// refused too.
bool isMountpointName(std::string_view name);

// The path of the prepared folder, or the error text.
using PrepareReply = std::expected<std::string, std::string>;
// Nothing, or the error text.
using RemoveReply = std::expected<void, std::string>;

class MountHelperProtocol {
 public:
  virtual ~MountHelperProtocol() = default;
  virtual PrepareReply prepareMountpointWithName(std::string_view name) = 0;
  virtual RemoveReply removeMountpointWithPath(std::string_view path) = 0;
};

class Service final : public MountHelperProtocol {
 public:
  // One caller's service: its user and group ids as they were when it connected. `parent` is the
  // mount-point parent; a missing final "/" is added.
  Service(std::uint32_t uid, std::uint32_t gid, std::string parent = std::string(default_mountpoint_parent));
  Service() = delete;

  // A folder named `name` under the parent, owned by the caller with mode 0755 (under the
  // helper's file-creation mask of 022). The caller's own empty folder there is made afresh; the
  // caller's folder that is not empty or is in use is answered as it is.
  PrepareReply prepareMountpointWithName(std::string_view name) override;
  // Removes the caller's empty folder `path` (the parent followed by a valid name) when nothing is
  // mounted on it. A path that does not exist is a success: there is nothing to remove.
  RemoveReply removeMountpointWithPath(std::string_view path) override;

  [[nodiscard]] std::uint32_t uid() const { return uid_; }
  [[nodiscard]] std::uint32_t gid() const { return gid_; }
  [[nodiscard]] const std::string& parent() const { return parent_; }

 private:
  std::uint32_t uid_;
  std::uint32_t gid_;
  std::string parent_;  // ends with "/"
};

}  // namespace vorn::mount_helper
