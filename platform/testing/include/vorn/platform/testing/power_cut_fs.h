// A file system for tests that simulates losing power, for the files SQLite does not hold (kv's
// power-cut VFS covers those).
//
// It passes every call through to the system and remembers, for the folders it watches (`roots`
// and everything under them), what a power cut would leave: each file's contents, extended
// attributes and mode as of its last fsync (its contents and length as of its last fdatasync), and
// each folder's entries as of its last folder sync. A file made through it starts out empty and
// a new entry is not there until its folder is synced: a file renamed into place without a sync of
// its own comes back empty, a rename whose folder was never synced comes back undone.
//
// `cut_after(n)` arms a cut: the n-th mutating call from then on (a write, a truncation, a sync, a
// namespace change, an attribute change, an open that creates or truncates) fails with EIO, and
// so does every one after it; `on_cut` is called once, outside the lock, when an armed cut trips,
// so one cut can stop a second device (kv's VFS) at the same moment. Once every file it wrote is
// closed, `restore` brings the power back: each watched tree is put back as a disk would have it,
// losing everything not synced (`Loss::All`), keeping each unsynced file whole or not at all and
// each unsynced folder's present entries or its synced ones (`Loss::Some`), or also keeping a torn
// prefix of an unsynced file's new contents (`Loss::Torn`).
//
// Thread-safe: one mutex guards the remembered state and the counters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorn/platform/fs.h"

namespace vorn::platform::testing {

enum class FsLoss : std::uint8_t { All, Some, Torn };

class PowerCutFs : public PosixFs {
 public:
  explicit PowerCutFs(std::vector<std::string> roots);
  ~PowerCutFs() override;

  void cut_after(std::uint64_t n);
  void cut_now();
  bool is_cut() const;
  void on_cut(std::function<void()> hook);
  // Mutating calls and syncs seen since the last `restore` or `reset`.
  std::uint64_t ops() const;
  std::uint64_t syncs() const;

  void restore(FsLoss loss, std::uint64_t seed);
  // Clears the cut and counts everything on the disk now as synced.
  void reset();

  IoResult<UniqueFd> open(const std::string& path, int flags, std::uint32_t mode = 0666) override;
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
  IoResult<void> set_xattr(int fd, std::string_view name, std::span<const std::uint8_t> value) override;
  IoResult<void> set_xattr(const std::string& path, std::string_view name,
                           std::span<const std::uint8_t> value) override;
  IoResult<void> remove_xattr(const std::string& path, std::string_view name) override;
  bool clone_file(const std::string& source, const std::string& target) override;
  IoResult<void> copy_file(const std::string& source, const std::string& target) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::platform::testing
