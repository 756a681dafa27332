// The volume as a FUSE file system: the kernel's low-level requests, each turned into one call of
// `Volume`. This machine has no FSKit; FUSE is the platform layer that puts the drive in a folder.
//
// Item ids are the inode numbers the kernel shows, except the root: the protocol's root item (2)
// is FUSE's root inode (1). Entries and attributes are kept by the kernel for as long as the
// volume keeps its own answers (1 s). The mount is the mounting user's alone (`allow_other` is
// never set) and the kernel checks the permission bits itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "vorn/fskit_module/volume.h"

namespace vorn::fskit_module {

// The file-system type the mount table shows, after "fuse.".
inline constexpr std::string_view mount_type = "vorn";

inline std::uint64_t inode_of(std::uint64_t item, std::uint64_t root) { return item == root ? 1 : item; }
inline std::uint64_t item_of(std::uint64_t inode, std::uint64_t root) { return inode == 1 ? root : inode; }

// A mount point this process may use: an existing folder owned by the effective user. Mounting
// over someone else's folder would put our drive where they expect theirs.
std::expected<void, std::string> check_mountpoint(const std::filesystem::path& mountpoint);

struct ServeOptions {
  std::filesystem::path mountpoint;
  std::string resource;  // the mount's source name, "vorn-<port>"
  bool debug = false;    // libfuse's own trace of every request
  // How long the kernel keeps entries and attributes (the volume's own cache time beside it).
  double cache_seconds = 1.0;
  // Follow the daemon's changes feed and tell the kernel of each change (notify.h).
  bool follow_changes = true;
};

// Mounts the volume at the mount point and serves the kernel until the mount is undone or the
// process gets SIGTERM, SIGINT or SIGHUP (then it unmounts). While mounted, a `ChangeFollower`
// tells the kernel of changes made elsewhere through FUSE's notify calls; the volume's connection
// is ended when serving ends, so that the follower's long poll ends with it. Returns 0, or the
// reason it could not mount.
std::expected<void, std::string> serve(Volume& volume, const ServeOptions& options);

}  // namespace vorn::fskit_module
