// The system calls that make a kernel look again at names and sizes on a mounted volume, behind a
// small interface so tests can record them, fail them, or answer them as the kernel would.
//
// Everything below the mount is reached relative to the mount's own open folder: a folder is
// resolved with openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV), so no
// symbolic link, no other mount and nothing outside the mount is ever followed, and the last name
// is acted on with the `*at` calls and O_NOFOLLOW. A mount gone between two calls shows as an
// error, never as a call on whatever now lies at the path.
//
// Every call may block on the file system (and, on a volume this process serves itself, on this
// process answering the request the call provokes): run them on a blocking pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/platform/fd.h"
#include "vorn/platform/io.h"

namespace vorn::platform {

// The file-system type name of the mount that holds the open folder `dirfd`, read from
// /proc/self/mountinfo by the folder's device. FUSE's "fuse.<name>" form is reported as "<name>".
[[nodiscard]] IoResult<std::string> fs_type_name(int dirfd);
// The same lookup in a mountinfo text, for a device given as major and minor numbers.
std::optional<std::string> fs_type_in_mountinfo(std::string_view mountinfo, unsigned major, unsigned minor);

// An open folder of the mount, with its path below the mount ("" for the mount itself), for
// fakes and for messages.
struct NudgeDir {
  UniqueFd fd;
  std::string path;
};

// A file opened for writing, with the identity its open descriptor reports.
struct NudgeFile {
  UniqueFd fd;
  std::string path;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
};

class NudgeCalls {
 public:
  virtual ~NudgeCalls() = default;
  // The mount point's folder (following links in its path: the mount point is our own setting).
  [[nodiscard]] virtual IoResult<NudgeDir> open_mount(const std::string& mountpoint) = 0;
  // The type name of the file system an open folder lies on (`fs_type_name`).
  [[nodiscard]] virtual IoResult<std::string> fs_type(const NudgeDir& dir) = 0;
  // The device of an open folder.
  [[nodiscard]] virtual IoResult<std::uint64_t> device(const NudgeDir& dir) = 0;
  // The folder at `rel` below `mount` ("" is the mount itself), under the rules above.
  [[nodiscard]] virtual IoResult<NudgeDir> open_beneath(const NudgeDir& mount, const std::string& rel) = 0;
  // Opens `name` in `dir` with create, no following and close-on-exec, mode 0644, and closes it.
  [[nodiscard]] virtual IoResult<void> touch(const NudgeDir& dir, const std::string& name) = 0;
  // Removes `name` from `dir`: a file or link, or with `as_folder` an empty folder.
  [[nodiscard]] virtual IoResult<void> remove(const NudgeDir& dir, const std::string& name, bool as_folder) = 0;
  // Opens `name` in `dir` write-only without following it.
  [[nodiscard]] virtual IoResult<NudgeFile> open_file(const NudgeDir& dir, const std::string& name) = 0;
  [[nodiscard]] virtual IoResult<void> truncate(const NudgeFile& file, std::uint64_t size) = 0;
};

// The calls as Linux makes them.
class LinuxNudgeCalls : public NudgeCalls {
 public:
  IoResult<NudgeDir> open_mount(const std::string& mountpoint) override;
  IoResult<std::string> fs_type(const NudgeDir& dir) override;
  IoResult<std::uint64_t> device(const NudgeDir& dir) override;
  IoResult<NudgeDir> open_beneath(const NudgeDir& mount, const std::string& rel) override;
  IoResult<void> touch(const NudgeDir& dir, const std::string& name) override;
  IoResult<void> remove(const NudgeDir& dir, const std::string& name, bool as_folder) override;
  IoResult<NudgeFile> open_file(const NudgeDir& dir, const std::string& name) override;
  IoResult<void> truncate(const NudgeFile& file, std::uint64_t size) override;
};

}  // namespace vorn::platform
