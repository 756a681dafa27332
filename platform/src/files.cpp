/*
 * Clones, copies, measures and syncs files by path or descriptor, and sets their mode and times. A
 * clone shares the source's blocks through the FICLONE request, while a copy walks the source's
 * data ranges and moves each one with copy_range; both finish with keep_metadata. pread_full and
 * pwrite_full are the loops beneath the copy that turn partial transfers into whole ones. Paths go
 * through passable before the system sees them, and the calls that open a file retry when a signal
 * interrupts them.
 */
#include "vorn/platform/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "vorn/base/arith.h"
#include "vorn/base/try.h"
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
  // Has to run after the bytes are in place, since a later write would move the modification time
  // again. The descriptor stays writable even when the new mode forbids writing.
  if (::fchmod(to, st.st_mode & 07777) != 0) return last_error();
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(to, times) != 0) return last_error();
  return copy_xattrs(from, to);
}

// Copies [start, end) of `from` to the same offsets of `to`: copy_file_range, falling back to reads
// and writes across file systems or where it is not offered (`ranged` remembers which).
IoResult<void> copy_range(int from, int to, std::uint64_t start, std::uint64_t end, bool& ranged,
                          std::vector<std::uint8_t>& buf) {
  // The next offset to copy. It is shared by both ways of copying, so a fallback in the middle of
  // a range goes on from the last byte moved.
  std::uint64_t done = start;
  while (done < end) {
    if (ranged) {
      // Passing offsets by pointer leaves the file positions of both descriptors alone.
      off_t in = static_cast<off_t>(done), out = static_cast<off_t>(done);
      const ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(end - done), 0);
      if (n > 0) {
        done += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) break;  // the source got shorter
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return last_error();
      // The flag belongs to the caller and covers the whole file, so later ranges go straight to
      // reads and writes instead of failing here again.
      ranged = false;
    }
    // Pieces of 1 MiB: a range of 2.5 MiB takes reads of 1, 1 and 0.5 MiB.
    buf.resize(1 << 20);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - done));
    VORN_TRY(auto got, pread_full(from, std::span(buf).first(want), done));
    if (got == 0) break;
    VORN_TRY(pwrite_full(to, std::span(buf).first(got), done));
    done += got;
  }
  return {};
}

// Calls `each(start, end)` for every data range of the first `len` bytes of `fd`, in order; holes
// are skipped. A file system that cannot tell holes apart gives one range, the whole length.
template <class F>
IoResult<void> for_each_data_range(int fd, std::uint64_t len, F&& each) {
  // With len 10000 and a hole from 4096 to 8192, the calls are each(0, 4096) and each(8192,
  // 10000). The second range ends because SEEK_HOLE counts the end of the file as a hole.
  std::uint64_t at = 0;
  while (at < len) {
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return {};  // only a hole is left
      if (errno != EINVAL && errno != EOPNOTSUPP) return last_error();
      return each(at, len);  // holes are not told apart here
    }
    const std::uint64_t start = static_cast<std::uint64_t>(data);
    // The file may have grown since len was measured; data that begins beyond len is not reported.
    if (start >= len) return {};
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return last_error();
    const std::uint64_t end = std::min(len, static_cast<std::uint64_t>(hole));
    VORN_TRY(each(start, end));
    at = end;
  }
  return {};
}

// Copies the data ranges of `from` to the same offsets of `to` and gives `to` the length `len`, so
// the holes of a sparse source stay holes.
IoResult<void> copy_bytes(int from, int to, std::uint64_t len) {
  // Setting the length first makes the ranges that are never written read as zeros, and keeps a
  // hole at the very end of the source.
  if (::ftruncate(to, static_cast<off_t>(len)) != 0) return last_error();
  bool ranged = true;
  std::vector<std::uint8_t> buf;
  return for_each_data_range(
      from, len, [&](std::uint64_t start, std::uint64_t end) { return copy_range(from, to, start, end, ranged, buf); });
}

}  // namespace

// False covers each kind of failure, including a file system without FICLONE or two paths on
// different ones, and leaves no new file behind.
bool clone_file(const std::string& source, const std::string& target) {
  if (!passable(source) || !passable(target)) return false;
  Fd from(open_retrying(source.c_str(), O_RDONLY | O_NOFOLLOW));
  if (!from.ok()) return false;
  struct stat st {};
  if (::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // O_EXCL makes an existing target a failure, so the unlink below only follows a file created
  // here. Mode 0600 keeps the content private until keep_metadata sets the source's own mode.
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
  // Unlike clone_file this replaces the content of an existing target. O_TRUNC also drops its old
  // blocks, so holes of the source do not show old bytes.
  Fd to(open_retrying(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  if (!to.ok()) return last_error();
  VORN_TRY(copy_bytes(from.get(), to.get(), static_cast<std::uint64_t>(st.st_size)));
  return keep_metadata(from.get(), to.get(), st);
}

IoResult<std::uint64_t> data_bytes(const std::string& path) {
  if (!passable(path)) return sys_error(EINVAL);
  Fd fd(open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW));
  if (!fd.ok()) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  // Holes do not count: a file of 10000 bytes with a hole from 4096 to 8192 gives 4096 + 1808 =
  // 5904. Where holes cannot be told apart the result is the file's full length.
  std::uint64_t total = 0;
  VORN_TRY(for_each_data_range(fd.get(), static_cast<std::uint64_t>(st.st_size),
                               [&](std::uint64_t start, std::uint64_t end) -> IoResult<void> {
                                 total += end - start;
                                 return {};
                               }));
  return total;
}

IoResult<void> full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

IoResult<void> sync_dir(const std::string& path) {
  if (!passable(path)) return sys_error(EINVAL);
  // Some file systems cannot open or sync a folder this way; these errors mean "not offered" and
  // count as success, while others, such as EIO, are returned.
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
  // Both counts are in units of f_frsize: 1000 available blocks of 4096 bytes are 4096000 bytes.
  // f_bavail leaves out the blocks reserved for the superuser, and a product too large for 64 bits
  // stays at the maximum.
  return DiskSpace{base::saturating_mul<std::uint64_t>(s.f_bavail, s.f_frsize),
                   base::saturating_mul<std::uint64_t>(s.f_blocks, s.f_frsize)};
}

// A result smaller than out means the file ended there, not that the read was cut short. The
// descriptor's position does not move.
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
  // O_NONBLOCK keeps the open from waiting for a reader when the path is a FIFO; the check for a
  // regular file then turns away other kinds.
  Fd f(open_retrying(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!f.ok()) return;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  struct timespec times[2];
  times[0].tv_sec = 0;
  // The access time stays as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(modified_ms / 1000);
  // The milliseconds left over become nanoseconds: 1500 gives 1 second and 500000000 nanoseconds.
  times[1].tv_nsec = static_cast<long>((modified_ms % 1000) * 1000000);
  (void)::futimens(f.get(), times);
}

}  // namespace vorn::platform
