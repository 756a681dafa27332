#include "vorn/platform/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "vorn/base/arith.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/xattr.h"

namespace vorn::platform {
namespace {

using Fd = UniqueFd;

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// What a clone keeps beside the bytes: the permission bits, the modification time and the
// extended attributes.
IoResult<void> keep_metadata(int from, int to, const struct stat& st) {
  if (::fchmod(to, st.st_mode & 07777) != 0) return last_error();
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(to, times) != 0) return last_error();
  return copy_xattrs(from, to);
}

IoResult<void> copy_bytes(int from, int to, std::uint64_t len) {
  std::uint64_t done = 0;
  bool ranged = true;
  std::vector<std::uint8_t> buf;
  while (done < len) {
    if (ranged) {
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(len - done), 0);
      if (n > 0) {
        done += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) break;  // the source got shorter
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return last_error();
      ranged = false;  // across file systems, or not offered: plain reads and writes
      buf.resize(1 << 20);
    }
    auto got = pread_full(from, buf, done);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (auto w = pwrite_full(to, std::span(buf).first(*got), done); !w) return w;
    done += *got;
  }
  return {};
}

}  // namespace

bool clone_file(const std::string& source, const std::string& target) {
  if (!passable(source) || !passable(target)) return false;
  Fd from(open_retrying(source.c_str(), O_RDONLY | O_NOFOLLOW));
  if (!from.ok()) return false;
  struct stat st {};
  if (::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Fd to(open_retrying(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (!to.ok()) return false;
  if (::ioctl(to.get(), FICLONE, from.get()) != 0 || !keep_metadata(from.get(), to.get(), st)) {
    ::unlink(target.c_str());
    return false;
  }
  return true;
}

IoResult<void> copy_file(const std::string& source, const std::string& target) {
  if (!passable(source) || !passable(target)) return sys_error(EINVAL);
  Fd from(open_retrying(source.c_str(), O_RDONLY | O_NOFOLLOW));
  if (!from.ok()) return last_error();
  struct stat st {};
  if (::fstat(from.get(), &st) != 0) return last_error();
  Fd to(open_retrying(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  if (!to.ok()) return last_error();
  if (auto ok = copy_bytes(from.get(), to.get(), static_cast<std::uint64_t>(st.st_size)); !ok) return ok;
  return keep_metadata(from.get(), to.get(), st);
}

IoResult<void> full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

IoResult<void> sync_dir(const std::string& path) {
  if (!passable(path)) return sys_error(EINVAL);
  auto tolerated = [](int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; };
  Fd dir(open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY));
  if (!dir.ok()) {
    if (tolerated(errno)) return {};
    return last_error();
  }
  auto r = full_sync(dir.get());
  if (!r && tolerated(r.error().value())) return {};
  return r;
}

std::optional<DiskSpace> disk_space(const std::string& path) {
  if (!passable(path)) return std::nullopt;
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
  return DiskSpace{base::saturating_mul<std::uint64_t>(s.f_bavail, s.f_frsize),
                   base::saturating_mul<std::uint64_t>(s.f_blocks, s.f_frsize)};
}

IoResult<std::size_t> pread_full(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

IoResult<void> pwrite_full(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write that takes nothing and names no error would repeat forever.
    if (n == 0) return sys_error(EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void set_mode(const std::string& path, std::uint32_t mode) {
  if (!passable(path)) return;
  (void)::chmod(path.c_str(), static_cast<mode_t>(mode & 07777));
}

void set_times(const std::string& path, std::uint64_t modified_ms) {
  if (!passable(path)) return;
  Fd f(open_retrying(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!f.ok()) return;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(modified_ms / 1000);
  times[1].tv_nsec = static_cast<long>((modified_ms % 1000) * 1000000);
  (void)::futimens(f.get(), times);
}

}  // namespace vorn::platform
