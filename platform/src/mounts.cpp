#include "vorn/platform/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace vorn::platform {

IoResult<bool> is_mount_root(int dirfd, const char* name) {
  struct statx sx {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO, &sx) != 0) return last_error();
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Kernels before 5.8 do not report the attribute: a mount root is then the entry whose device
  // differs from its folder's (a bind mount of the same file system goes unseen).
  struct stat parent {};
  if (::fstat(dirfd, &parent) != 0) return last_error();
  if ((sx.stx_mode & S_IFMT) == S_IFLNK) return false;
  return ::makedev(sx.stx_dev_major, sx.stx_dev_minor) != parent.st_dev;
}

}  // namespace vorn::platform
