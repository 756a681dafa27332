// Files as staging, the disk cache and the local Trash need them: clones and copies that keep
// what a clone keeps, full syncs, free space, whole positional reads and writes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vorn/platform/io.h"

namespace vorn::platform {

// Makes `target` (which must not exist: it is created exclusively) a copy-on-write clone of
// `source`, keeping the mode, the modification time and the extended attributes. False on any
// failure (the file system cannot clone, a path holds a NUL, the target exists); a target it made
// is removed again.
bool clone_file(const std::string& source, const std::string& target);

// Copies `source` to `target` (created or truncated) with copy_file_range, falling back to reads
// and writes across file systems, and keeps the mode, modification time and extended attributes.
// Only the source's data ranges are written (SEEK_DATA / SEEK_HOLE), so its holes stay holes.
[[nodiscard]] IoResult<void> copy_file(const std::string& source, const std::string& target);
// The bytes of a file that lie in its data ranges: what `copy_file` writes of it (its whole length
// on a file system that does not tell holes apart).
[[nodiscard]] IoResult<std::uint64_t> data_bytes(const std::string& path);

// A full flush of one file's data and metadata to the disk.
[[nodiscard]] IoResult<void> full_sync(int fd);
// Flushes a folder, so renames and creations in it survive a power loss. File systems that cannot
// flush a folder (EINVAL, ENOSYS, EOPNOTSUPP, while opening or flushing) count as success.
[[nodiscard]] IoResult<void> sync_dir(const std::string& path);

struct DiskSpace {
  std::uint64_t free_bytes;   // what an unprivileged writer may still use
  std::uint64_t total_bytes;
};
// statvfs of the path: free = f_bavail × f_frsize, total = f_blocks × f_frsize, each saturating at
// 2^64 − 1. None when the path holds a NUL byte or the call fails.
std::optional<DiskSpace> disk_space(const std::string& path);

// Reads at `offset` until `out` is full or the file ends, going on after short counts and EINTR.
// The number of bytes read: less than `out.size()` only at the end of the file (0 when `offset` is
// at or past it). Any other failure is the system's error, and what was read before it is lost
// to the caller (the bytes in `out` are then unspecified).
[[nodiscard]] IoResult<std::size_t> pread_full(int fd, std::span<std::uint8_t> out, std::uint64_t offset);
// Writes all of `data` at `offset`, going on after short counts and EINTR. On failure the
// system's error (EIO when the system accepts no byte without saying why); some of `data` may
// have been written before it, so the caller treats the range as undefined.
[[nodiscard]] IoResult<void> pwrite_full(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);

// Permission bits (mode & 0o7777) of the path, the path resolved as usual; failures ignored.
void set_mode(const std::string& path, std::uint32_t mode);
// The modification time of a regular file, to the millisecond; the entry is opened for writing
// without creating it and without following a link, so a folder, a link or an entry that cannot be
// opened for writing keeps its time. Failures are ignored.
void set_times(const std::string& path, std::uint64_t modified_ms);

// Whether a path can be handed to the system as it is (no NUL byte inside).
inline bool passable(const std::string& path) { return path.find('\0') == std::string::npos; }

}  // namespace vorn::platform
