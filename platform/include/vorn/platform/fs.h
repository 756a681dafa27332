// `Fs`: the calls through which the engine and the local stores change files on the disk, as one
// small interface, so that tests can put a file system that loses power in its place. `PosixFs`
// is the system's own (the default everywhere); test support derives from it and decides what a
// sync made durable.
//
// Every call may block on the disk; callers on the runtime run them on the blocking pool. Paths
// that hold a NUL byte are refused with EINVAL. Opens add O_CLOEXEC and are retried on EINTR.
// Reads that change nothing (stat, listing a folder) stay plain system calls at the callers: a
// power cut cannot change what they see before it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/platform/fd.h"
#include "vorn/platform/io.h"

namespace vorn::platform {

class Fs {
 public:
  virtual ~Fs() = default;

  [[nodiscard]] virtual IoResult<UniqueFd> open(const std::string& path, int flags, std::uint32_t mode = 0666) = 0;
  // As `pread_full` and `pwrite_full`: whole reads and writes, going on after short counts.
  [[nodiscard]] virtual IoResult<std::size_t> pread(int fd, std::span<std::uint8_t> out, std::uint64_t offset) = 0;
  [[nodiscard]] virtual IoResult<void> pwrite(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) = 0;
  [[nodiscard]] virtual IoResult<void> truncate(int fd, std::uint64_t length) = 0;
  // A full flush of the file's data and metadata (its extended attributes included).
  [[nodiscard]] virtual IoResult<void> fsync(int fd) = 0;
  // A flush of the file's data and length only.
  [[nodiscard]] virtual IoResult<void> fdatasync(int fd) = 0;
  // Flushes a folder's entries, so creations, renames and removals in it survive a power loss.
  // File systems that cannot flush a folder count as success.
  [[nodiscard]] virtual IoResult<void> sync_dir(const std::string& path) = 0;

  [[nodiscard]] virtual IoResult<void> rename(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual IoResult<void> link(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual IoResult<void> unlink(const std::string& path) = 0;
  [[nodiscard]] virtual IoResult<void> mkdir(const std::string& path, std::uint32_t mode) = 0;
  [[nodiscard]] virtual IoResult<void> rmdir(const std::string& path) = 0;

  // The same changes to one name inside an open folder (`dir`, opened with O_PATH or O_RDONLY and
  // O_DIRECTORY), for callers that reach a folder one component at a time so that no link on the
  // way is followed: `name` must be a single component (one holding "/" or a NUL byte, or "..", is
  // refused with EINVAL), nothing above it is resolved again, and `open_at` adds O_NOFOLLOW, so a link at
  // the name itself is not followed either ("." names the folder itself).
  [[nodiscard]] virtual IoResult<UniqueFd> open_at(int dir, const std::string& name, int flags,
                                                   std::uint32_t mode = 0666) = 0;
  [[nodiscard]] virtual IoResult<void> mkdir_at(int dir, const std::string& name, std::uint32_t mode) = 0;
  [[nodiscard]] virtual IoResult<void> symlink_at(const std::string& target, int dir, const std::string& name) = 0;
  // Removes a file or a link, or with `folder` an empty folder.
  [[nodiscard]] virtual IoResult<void> unlink_at(int dir, const std::string& name, bool folder) = 0;
  [[nodiscard]] virtual IoResult<void> rename_at(int from_dir, const std::string& from, int to_dir,
                                                 const std::string& to) = 0;

  // Extended attributes, named as `xattr.h` names them; by path, a final link is not followed.
  [[nodiscard]] virtual IoResult<std::vector<std::uint8_t>> get_xattr(int fd, std::string_view name) = 0;
  [[nodiscard]] virtual IoResult<std::vector<std::uint8_t>> get_xattr(const std::string& path,
                                                                      std::string_view name) = 0;
  [[nodiscard]] virtual IoResult<void> set_xattr(int fd, std::string_view name,
                                                 std::span<const std::uint8_t> value) = 0;
  [[nodiscard]] virtual IoResult<void> set_xattr(const std::string& path, std::string_view name,
                                                 std::span<const std::uint8_t> value) = 0;
  [[nodiscard]] virtual IoResult<void> remove_xattr(const std::string& path, std::string_view name) = 0;

  // As `platform::clone_file` and `platform::copy_file` (files.h). Neither syncs the target.
  [[nodiscard]] virtual bool clone_file(const std::string& source, const std::string& target) = 0;
  [[nodiscard]] virtual IoResult<void> copy_file(const std::string& source, const std::string& target) = 0;

  // Makes `path` and any missing folder above it (each with `mode`); an existing folder is success.
  [[nodiscard]] IoResult<void> make_dirs(const std::string& path, std::uint32_t mode);
  // Removes `path` and, for a folder, everything below it (links are removed, not followed); a
  // missing path is success. Syncs nothing: the caller syncs the folder that held it.
  [[nodiscard]] IoResult<void> remove_all(const std::string& path);
};

using SharedFs = std::shared_ptr<Fs>;

class PosixFs : public Fs {
 public:
  IoResult<UniqueFd> open(const std::string& path, int flags, std::uint32_t mode = 0666) override;
  IoResult<std::size_t> pread(int fd, std::span<std::uint8_t> out, std::uint64_t offset) override;
  IoResult<void> pwrite(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) override;
  IoResult<void> truncate(int fd, std::uint64_t length) override;
  IoResult<void> fsync(int fd) override;
  IoResult<void> fdatasync(int fd) override;
  IoResult<void> sync_dir(const std::string& path) override;
  IoResult<void> rename(const std::string& from, const std::string& to) override;
  IoResult<void> link(const std::string& from, const std::string& to) override;
  IoResult<void> unlink(const std::string& path) override;
  IoResult<void> mkdir(const std::string& path, std::uint32_t mode) override;
  IoResult<void> rmdir(const std::string& path) override;
  IoResult<UniqueFd> open_at(int dir, const std::string& name, int flags, std::uint32_t mode = 0666) override;
  IoResult<void> mkdir_at(int dir, const std::string& name, std::uint32_t mode) override;
  IoResult<void> symlink_at(const std::string& target, int dir, const std::string& name) override;
  IoResult<void> unlink_at(int dir, const std::string& name, bool folder) override;
  IoResult<void> rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) override;
  IoResult<std::vector<std::uint8_t>> get_xattr(int fd, std::string_view name) override;
  IoResult<std::vector<std::uint8_t>> get_xattr(const std::string& path, std::string_view name) override;
  IoResult<void> set_xattr(int fd, std::string_view name, std::span<const std::uint8_t> value) override;
  IoResult<void> set_xattr(const std::string& path, std::string_view name,
                           std::span<const std::uint8_t> value) override;
  IoResult<void> remove_xattr(const std::string& path, std::string_view name) override;
  bool clone_file(const std::string& source, const std::string& target) override;
  IoResult<void> copy_file(const std::string& source, const std::string& target) override;
};

// The process's one POSIX file system: what every option that names no other uses.
const SharedFs& posix_fs();

}  // namespace vorn::platform
