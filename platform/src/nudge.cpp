/*
 * Carries out the nudge calls on Linux and names the file system behind an open folder. The caller
 * opens the mount point first, and the descriptor this yields anchors the later calls, so entries
 * are reached by name inside an open folder and not by a full path. The type is found by matching
 * the folder's device number against the lines of /proc/self/mountinfo. Failures come back as
 * error codes, taken from errno or chosen here.
 */
#include "vorn/platform/nudge.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace vorn::platform {

namespace {

// Fields of one mountinfo line: "id parent major:minor root mountpoint options [optional...] -
// fstype source superoptions".
std::optional<std::string> type_of_line(std::string_view line, unsigned major, unsigned minor) {
  std::istringstream in{std::string(line)};
  std::string id, parent, dev;
  if (!(in >> id >> parent >> dev)) return std::nullopt;
  const auto colon = dev.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Compared as text, part by part: for device 0:45 the field "0:45" matches and "0:4" does not.
  if (dev.substr(0, colon) != std::to_string(major) || dev.substr(colon + 1) != std::to_string(minor))
    return std::nullopt;
  std::string word;
  while (in >> word) {
    // The number of optional fields varies, so the lone "-" marks where the type follows: "41 28
    // 0:45 / /mnt rw shared:7 - fuse.vorn v rw" gives "vorn". A type such as "fuseblk" has no dot
    // and stays whole.
    if (word != "-") continue;
    std::string type;
    if (!(in >> type)) return std::nullopt;
    constexpr std::string_view fuse = "fuse.";
    if (type.starts_with(fuse)) type.erase(0, fuse.size());
    return type;
  }
  return std::nullopt;
}

long openat2_call(int dirfd, const char* path, open_how* how) {
  return ::syscall(SYS_openat2, dirfd, path, how, sizeof(open_how));
}

}  // namespace

std::optional<std::string> fs_type_in_mountinfo(std::string_view mountinfo, unsigned major, unsigned minor) {
  // The last entry for a device is the one mounted last, the one a path now reaches.
  std::optional<std::string> found;
  while (!mountinfo.empty()) {
    const auto end = mountinfo.find('\n');
    const std::string_view line = mountinfo.substr(0, end);
    if (auto t = type_of_line(line, major, minor)) found = std::move(t);
    if (end == std::string_view::npos) break;
    mountinfo.remove_prefix(end + 1);
  }
  return found;
}

IoResult<std::string> fs_type_name(int dirfd) {
  struct stat st {};
  if (::fstat(dirfd, &st) != 0) return last_error();
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return sys_error(ENOENT);
  std::stringstream all;
  all << in.rdbuf();
  auto type = fs_type_in_mountinfo(all.str(), ::major(st.st_dev), ::minor(st.st_dev));
  if (!type) return sys_error(ENOENT);
  return std::move(*type);
}

IoResult<NudgeDir> LinuxNudgeCalls::open_mount(const std::string& mountpoint) {
  // c_str() ends at the first NUL, so such a name would open a shorter path than the one given.
  if (mountpoint.find('\0') != std::string::npos) return sys_error(EINVAL);
  const int fd = ::open(mountpoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  return NudgeDir{UniqueFd(fd), ""};
}

IoResult<std::string> LinuxNudgeCalls::fs_type(const NudgeDir& dir) { return fs_type_name(dir.fd.get()); }

IoResult<std::uint64_t> LinuxNudgeCalls::device(const NudgeDir& dir) {
  struct stat st {};
  if (::fstat(dir.fd.get(), &st) != 0) return last_error();
  return static_cast<std::uint64_t>(st.st_dev);
}

IoResult<NudgeDir> LinuxNudgeCalls::open_beneath(const NudgeDir& mount, const std::string& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // The kernel refuses a path that is absolute, climbs out with "..", passes through a link or
  // crosses into another mount, so the folder opened lies on the mount's own file system.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  // openat2 answers an empty path with ENOENT, so "." stands for the mount itself; the returned
  // NudgeDir keeps the empty path.
  const std::string path = rel.empty() ? std::string(".") : rel;
  const long fd = openat2_call(mount.fd.get(), path.c_str(), &how);
  if (fd < 0) return last_error();
  return NudgeDir{UniqueFd(static_cast<int>(fd)), rel};
}

IoResult<void> LinuxNudgeCalls::touch(const NudgeDir& dir, const std::string& name) {
  // Without O_TRUNC an existing file keeps its contents; O_NOFOLLOW makes a link under this name
  // an error.
  const int fd = ::openat(dir.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return last_error();
  ::close(fd);
  return {};
}

IoResult<void> LinuxNudgeCalls::remove(const NudgeDir& dir, const std::string& name, bool as_folder) {
  if (::unlinkat(dir.fd.get(), name.c_str(), as_folder ? AT_REMOVEDIR : 0) != 0) return last_error();
  return {};
}

IoResult<NudgeFile> LinuxNudgeCalls::open_file(const NudgeDir& dir, const std::string& name) {
  const int fd = ::openat(dir.fd.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  // Takes ownership before fstat, so that a failure there still closes the descriptor.
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return NudgeFile{std::move(owned), dir.path.empty() ? name : dir.path + "/" + name,
                   static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
}

IoResult<void> LinuxNudgeCalls::truncate(const NudgeFile& file, std::uint64_t size) {
  // off_t is signed: a larger size would turn negative in the cast below.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return sys_error(EFBIG);
  if (::ftruncate(file.fd.get(), static_cast<off_t>(size)) != 0) return last_error();
  return {};
}

}  // namespace vorn::platform
