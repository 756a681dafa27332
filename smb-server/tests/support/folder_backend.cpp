/*
 * Serves a folder as a share through POSIX descriptors: the constructor opens the root once, and
 * open() walks from a duplicate of that descriptor to the requested entry with openat. The
 * descriptor it ends on moves into a FolderHandle, which answers stat from it and releases it in
 * close_self. Backend and handles hold the same counters through a shared_ptr, so a handle that
 * outlives its backend can still count its close. Failed system calls are turned into SmbError
 * from errno.
 */
#include "folder_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "vorn/base/check.h"

namespace vorn::smb_server::testing {

namespace {

std::unexpected<SmbError> sys_error(int err) { return std::unexpected(SmbError::from_errno(err)); }
std::unexpected<SmbError> not_supported() {
  return std::unexpected(SmbError{SmbError::NotSupported{}});
}

// tv_nsec is below 1,000,000,000, so the narrowing to 32 bits loses nothing.
std::uint64_t filetime(const struct timespec& t) {
  return filetime_from_unix(t.tv_sec, static_cast<std::uint32_t>(t.tv_nsec));
}

// Sole owner of one descriptor, with -1 for none. Declaring the move operations removes the copy
// operations, so a descriptor has one owner and is closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the very descriptor it is meant to keep.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    // Descriptor 0 is valid, hence >= 0 and not > 0.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class FolderHandle final : public Handle {
 public:
  FolderHandle(Fd fd, std::string name, std::shared_ptr<FolderCounters> counters)
      : fd_(std::move(fd)), name_(std::move(name)), counters_(std::move(counters)) {}

  SmbTask<SharedBytes> read(std::uint64_t, std::uint32_t) override { co_return not_supported(); }
  SmbTask<std::uint32_t> write(std::uint64_t, ByteView) override { co_return not_supported(); }
  SmbTask<void> flush() override { co_return not_supported(); }
  SmbTask<FileInfo> stat() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) co_return sys_error(errno);
    FileInfo info;
    info.name = name_;
    info.is_directory = S_ISDIR(st.st_mode);
    info.end_of_file = info.is_directory ? 0 : static_cast<std::uint64_t>(st.st_size);
    // st_blocks is taken in units of 512 bytes, whatever the file system's block size: 8 blocks
    // give 4096. Folders report 0 for both sizes.
    info.allocation_size = info.is_directory ? 0 : static_cast<std::uint64_t>(st.st_blocks) * 512;
    // POSIX struct stat has no birth time, so the status change time fills both creation_time and
    // change_time.
    info.creation_time = filetime(st.st_ctim);
    info.last_access_time = filetime(st.st_atim);
    info.last_write_time = filetime(st.st_mtim);
    info.change_time = filetime(st.st_ctim);
    info.file_id = static_cast<std::uint64_t>(st.st_ino);
    co_return info;
  }
  SmbTask<void> set_times(FileTimes) override { co_return not_supported(); }
  SmbTask<void> truncate(std::uint64_t) override { co_return not_supported(); }
  SmbTask<std::vector<DirEntry>> list_dir(std::optional<std::string>) override {
    co_return not_supported();
  }

 protected:
  SmbTask<void> close_self() override {
    // Counts an explicit close only. A handle destroyed without one still releases its descriptor
    // through ~Fd, but leaves this counter alone.
    counters_->closes.fetch_add(1);
    fd_.reset();
    co_return SmbResult<void>{};
  }

 private:
  Fd fd_;
  std::string name_;
  std::shared_ptr<FolderCounters> counters_;
};

}  // namespace

struct FolderBackend::Root {
  Fd fd;
};

FolderBackend::FolderBackend(const std::filesystem::path& root) : root_(std::make_shared<Root>()) {
  // O_DIRECTORY makes the open fail on anything but a folder, which the check below then catches.
  root_->fd = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  VORN_CHECK(root_->fd.get() >= 0, "the test share's folder opens");
}

FolderBackend::~FolderBackend() = default;

SmbTask<std::unique_ptr<Handle>> FolderBackend::open(const SmbPath& path, OpenOptions options) {
  if (path.stream) co_return not_supported();
  // Walk the folders below the root one component at a time; a link anywhere is refused.
  Fd dir(::dup(root_->fd.get()));
  if (dir.get() < 0) co_return sys_error(errno);
  // No components means the root itself: the duplicated descriptor becomes the handle's own, and
  // the name stays empty.
  if (path.components.empty()) {
    if (options.non_directory) co_return std::unexpected(SmbError{SmbError::IsADirectory{}});
    counters_->opens.fetch_add(1);
    co_return std::make_unique<FolderHandle>(std::move(dir), std::string(), counters_);
  }
  // Stops before the last component: for a, b, c it opens a and b, and leaves c to the code below,
  // which knows the intent.
  for (std::size_t i = 0; i + 1 < path.components.size(); ++i) {
    Fd next(::openat(dir.get(), path.components[i].c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A missing folder on the way is PathNotFound, while a missing last component goes through
    // from_errno further down, so the caller can tell the two apart.
    if (next.get() < 0) {
      co_return std::unexpected(errno == ENOENT ? SmbError{SmbError::PathNotFound{}}
                                                : SmbError::from_errno(errno));
    }
    // The move closes the parent's descriptor, so the walk holds at most two at a time below the
    // root's.
    dir = std::move(next);
  }
  const std::string& name = path.components.back();
  const bool create = options.intent != OpenIntent::Open && options.intent != OpenIntent::Truncate;
  const bool exclusive = options.intent == OpenIntent::Create;
  // OverwriteOrCreate sets both create and truncate. Truncate alone adds no O_CREAT, so a missing
  // file stays an error.
  const bool truncate = options.intent == OpenIntent::OverwriteOrCreate ||
                        options.intent == OpenIntent::Truncate;
  int flags = O_NOFOLLOW | O_CLOEXEC;
  if (options.directory) {
    // An existing entry is accepted unless the intent is Create. If that entry is a file,
    // O_DIRECTORY makes the openat below fail.
    if (create && ::mkdirat(dir.get(), name.c_str(), 0700) != 0 && (exclusive || errno != EEXIST)) {
      co_return sys_error(errno);
    }
    flags |= O_RDONLY | O_DIRECTORY;
  } else {
    flags |= options.write ? O_RDWR : O_RDONLY;
    if (create) flags |= O_CREAT;
    if (exclusive) flags |= O_EXCL;
    if (truncate) flags |= O_TRUNC;
  }
  Fd fd(::openat(dir.get(), name.c_str(), flags, 0600));
  // Opening a folder for writing fails with EISDIR. Unless the caller ruled folders out or wants
  // truncation, it is opened again read-only as a folder.
  if (fd.get() < 0 && errno == EISDIR && !options.non_directory && !truncate) {
    fd = Fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (fd.get() < 0) co_return sys_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) co_return sys_error(errno);
  // A read-only open of a folder succeeds, so non_directory has to be checked on the opened
  // descriptor. This return comes before the count, and ~Fd closes the descriptor.
  if (options.non_directory && S_ISDIR(st.st_mode)) {
    co_return std::unexpected(SmbError{SmbError::IsADirectory{}});
  }
  counters_->opens.fetch_add(1);
  co_return std::make_unique<FolderHandle>(std::move(fd), name, counters_);
}

SmbTask<void> FolderBackend::unlink(const SmbPath&) { co_return not_supported(); }
SmbTask<void> FolderBackend::rename(const SmbPath&, const SmbPath&) { co_return not_supported(); }

// Total bytes, then the bytes available to unprivileged users, both counted in f_frsize units. The
// casts make the products 64-bit. A failed fstatvfs gives two zeros.
std::pair<std::uint64_t, std::uint64_t> FolderBackend::volume_size() const {
  struct statvfs vfs {};
  if (::fstatvfs(root_->fd.get(), &vfs) != 0) return {0, 0};
  return {static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize,
          static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize};
}

}  // namespace vorn::smb_server::testing
