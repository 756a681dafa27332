// Mounting the drive with vornfs from another program (the daemon's mount keeper, the tests):
// start vornfs over a folder, wait until the kernel shows the mount as "fuse.vorn", and unmount it
// again, which ends vornfs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::fskit_module {

// The file-system type of the mount at `folder` as /proc/self/mountinfo shows it ("fuse.vorn"),
// none when nothing is mounted there.
std::optional<std::string> mounted_type(const std::filesystem::path& folder);

struct VornfsMount {
  pid_t pid = -1;
  std::filesystem::path folder;
};

// Starts `program` (vornfs) with `args` and the folder, and waits up to `timeout` for the mount.
// vornfs ending first (a refused daemon, a folder not the user's own) fails with what it wrote to
// its standard error; a mount that does not show in time fails too, and vornfs is ended.
std::expected<VornfsMount, std::string> mount_vornfs(const std::filesystem::path& program,
                                                     const std::filesystem::path& folder,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds timeout);

// Unmounts the folder and waits for vornfs to end; its exit status (as waitpid gives it). A
// mount still busy is detached, and vornfs is asked to stop with SIGTERM.
std::expected<int, std::string> unmount(VornfsMount& mount);

}  // namespace vorn::fskit_module
