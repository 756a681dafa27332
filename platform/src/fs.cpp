/*
 * Puts the system's file calls behind the Fs interface, with PosixFs as the implementation for the
 * real disk. Failures come back as IoResult errors, and a path or name that cannot be passed on is
 * refused with EINVAL first. make_dirs and remove_all are built in Fs itself: they look at the
 * disk directly, but create and delete through mkdir, unlink and rmdir. The calls ending in _at
 * work relative to an open folder and accept a single name only, so they cannot step out of it by
 * a path.
 */
#include "vorn/platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn/platform/files.h"
#include "vorn/platform/xattr.h"

namespace vorn::platform {
namespace {

// For calls that return 0 on success and set errno otherwise. The open calls have loops of their
// own because their success value is a descriptor.
template <class Call>
IoResult<void> retrying(Call call) {
  for (;;) {
    if (call() == 0) return {};
    if (errno != EINTR) return last_error();
  }
}

// One component of a path below the folder: not empty, not "..", no "/" and no NUL byte.
bool one_name(const std::string& name) {
  return !name.empty() && name != ".." && name.find('/') == std::string::npos && passable(name);
}

}  // namespace

IoResult<void> Fs::make_dirs(const std::string& path, std::uint32_t mode) {
  if (!passable(path)) return sys_error(EINVAL);
  struct stat st {};
  // stat follows links, so a link to a folder counts as the folder.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? IoResult<void>{} : sys_error(ENOTDIR);
  const std::filesystem::path p(path);
  const auto parent = p.parent_path();
  // The recursion climbs until a folder exists: for "/a/b/c" with only "/a" present, "/a/b" is
  // made, then "/a/b/c". A relative single name has an empty parent, and "/" is its own parent;
  // both end the climb.
  if (!parent.empty() && parent != p) {
    if (auto up = make_dirs(parent.string(), mode); !up) return up;
  }
  auto made = mkdir(path, mode);
  // Something else may have made the entry since the stat above, and a path with a trailing slash
  // was already made as its own parent.
  if (!made && made.error().value() == EEXIST) return {};
  return made;
}

IoResult<void> Fs::remove_all(const std::string& path) {
  if (!passable(path)) return sys_error(EINVAL);
  struct stat st {};
  // lstat looks at a link itself, so a link to a folder is removed below as a link and the
  // folder's content stays. A path that is already gone counts as removed, here and after unlink
  // and rmdir.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? IoResult<void>{} : last_error();
  if (!S_ISDIR(st.st_mode)) {
    auto gone = unlink(path);
    if (!gone && gone.error().value() == ENOENT) return {};
    return gone;
  }
  // The names are collected first, so the listing is closed before the deletions change the folder
  // and before the recursion opens further ones.
  std::vector<std::string> children;
  {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      children.push_back(it->path().string());
    if (ec) return sys_error(ec.value());
  }
  for (const auto& child : children) {
    // The first failure ends the work; what was deleted up to then stays deleted.
    if (auto r = remove_all(child); !r) return r;
  }
  auto gone = rmdir(path);
  if (!gone && gone.error().value() == ENOENT) return {};
  return gone;
}

IoResult<UniqueFd> PosixFs::open(const std::string& path, int flags, std::uint32_t mode) {
  if (!passable(path)) return sys_error(EINVAL);
  for (;;) {
    // A final symbolic link is followed unless the caller passes O_NOFOLLOW; open_at adds that
    // flag itself.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return last_error();
  }
}

IoResult<std::size_t> PosixFs::pread(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  return pread_full(fd, out, offset);
}

IoResult<void> PosixFs::pwrite(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  return pwrite_full(fd, data, offset);
}

IoResult<void> PosixFs::truncate(int fd, std::uint64_t length) {
  return retrying([&] { return ::ftruncate(fd, static_cast<off_t>(length)); });
}

IoResult<void> PosixFs::fsync(int fd) { return full_sync(fd); }

IoResult<void> PosixFs::fdatasync(int fd) {
  // Unlike fsync, this may leave out metadata that is not needed to read the data back, such as
  // the modification time.
  return retrying([&] { return ::fdatasync(fd); });
}

// The namespace is spelled out because the bare name would find this member and call it without
// end; the forwarding calls below do the same.
IoResult<void> PosixFs::sync_dir(const std::string& path) { return platform::sync_dir(path); }

IoResult<void> PosixFs::rename(const std::string& from, const std::string& to) {
  if (!passable(from) || !passable(to)) return sys_error(EINVAL);
  // An existing target is replaced in one step, whereas link fails with EEXIST.
  return retrying([&] { return ::rename(from.c_str(), to.c_str()); });
}

IoResult<void> PosixFs::link(const std::string& from, const std::string& to) {
  if (!passable(from) || !passable(to)) return sys_error(EINVAL);
  return retrying([&] { return ::link(from.c_str(), to.c_str()); });
}

IoResult<void> PosixFs::unlink(const std::string& path) {
  if (!passable(path)) return sys_error(EINVAL);
  return retrying([&] { return ::unlink(path.c_str()); });
}

IoResult<void> PosixFs::mkdir(const std::string& path, std::uint32_t mode) {
  if (!passable(path)) return sys_error(EINVAL);
  // The process's umask takes bits away from mode: 0777 under a umask of 022 gives 0755.
  return retrying([&] { return ::mkdir(path.c_str(), static_cast<mode_t>(mode)); });
}

IoResult<void> PosixFs::rmdir(const std::string& path) {
  if (!passable(path)) return sys_error(EINVAL);
  return retrying([&] { return ::rmdir(path.c_str()); });
}

IoResult<UniqueFd> PosixFs::open_at(int dir, const std::string& name, int flags, std::uint32_t mode) {
  if (!one_name(name)) return sys_error(EINVAL);
  for (;;) {
    const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return last_error();
  }
}

IoResult<void> PosixFs::mkdir_at(int dir, const std::string& name, std::uint32_t mode) {
  if (!one_name(name)) return sys_error(EINVAL);
  return retrying([&] { return ::mkdirat(dir, name.c_str(), static_cast<mode_t>(mode)); });
}

IoResult<void> PosixFs::symlink_at(const std::string& target, int dir, const std::string& name) {
  // The target is only text stored in the link, so it may hold slashes or ".."; the one-name rule
  // applies to the link's own name.
  if (!one_name(name) || !passable(target)) return sys_error(EINVAL);
  return retrying([&] { return ::symlinkat(target.c_str(), dir, name.c_str()); });
}

IoResult<void> PosixFs::unlink_at(int dir, const std::string& name, bool folder) {
  if (!one_name(name)) return sys_error(EINVAL);
  // One system call serves both cases: with AT_REMOVEDIR it takes only an empty folder, without it
  // only entries that are not folders.
  return retrying([&] { return ::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0); });
}

IoResult<void> PosixFs::rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (!one_name(from) || !one_name(to)) return sys_error(EINVAL);
  return retrying([&] { return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()); });
}

IoResult<std::vector<std::uint8_t>> PosixFs::get_xattr(int fd, std::string_view name) {
  return platform::get_xattr(fd, name);
}

IoResult<std::vector<std::uint8_t>> PosixFs::get_xattr(const std::string& path, std::string_view name) {
  return platform::get_xattr(path, name);
}

IoResult<void> PosixFs::set_xattr(int fd, std::string_view name, std::span<const std::uint8_t> value) {
  return platform::set_xattr(fd, name, value);
}

IoResult<void> PosixFs::set_xattr(const std::string& path, std::string_view name, std::span<const std::uint8_t> value) {
  return platform::set_xattr(path, name, value);
}

IoResult<void> PosixFs::remove_xattr(const std::string& path, std::string_view name) {
  return platform::remove_xattr(path, name);
}

bool PosixFs::clone_file(const std::string& source, const std::string& target) {
  return platform::clone_file(source, target);
}

IoResult<void> PosixFs::copy_file(const std::string& source, const std::string& target) {
  return platform::copy_file(source, target);
}

const SharedFs& posix_fs() {
  // Made on the first call and shared from then on; the language makes this initialization happen
  // once even with several threads.
  static const SharedFs fs = std::make_shared<PosixFs>();
  return fs;
}

}  // namespace vorn::platform
