// Whether a folder has a file system mounted on it. macOS answers that with statfs, whose
// mounted-on path is compared with the folder's own; Linux's statfs has no mounted-on path, so
// this asks the kernel whether the entry is the root of a mount.
#pragma once

#include "vorn/platform/io.h"

namespace vorn::platform {

// Whether the entry `name` of the open folder `dirfd` is the root of a mounted file system,
// looked at without following a final symbolic link (a link is never a mount root). The system's
// error when the entry cannot be examined. May block on the file system.
[[nodiscard]] IoResult<bool> is_mount_root(int dirfd, const char* name);

}  // namespace vorn::platform
