/*
 * Serves the files, folders and named streams of one directory tree to the SMB server, using
 * system calls relative to an open root descriptor. An operation walks down from that descriptor
 * to the parent folder and then acts on the last name there. Opening yields a handle that owns its
 * own descriptor and shares the root and the counters, so it can outlive the backend object.
 * Operations that change something report it to the subscribers only after the system call has
 * succeeded. The coroutines make blocking calls on whichever thread runs them.
 */
#include "vorn/smb_server/testing/folder_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "proto/wire.h"
#include "vorn/base/check.h"

namespace vorn::smb_server::testing {

namespace {

constexpr std::string_view stream_prefix = "user.";
constexpr std::size_t watch_capacity = 256;

// Returns the error half alone, which converts to a result of whatever value type the caller has.
// Callers pass errno straight in, before another call can overwrite it.
std::unexpected<SmbError> sys_error(int err) { return std::unexpected(SmbError::from_errno(err)); }
std::unexpected<SmbError> smb_error(SmbError e) { return std::unexpected(std::move(e)); }

std::uint64_t filetime(const struct timespec& t) {
  return filetime_from_unix(t.tv_sec, static_cast<std::uint32_t>(t.tv_nsec));
}

// FILETIME to a timespec for futimens; times before 1970 become the epoch.
struct timespec timespec_of(std::uint64_t ft) {
  // FILETIME counts 100-nanosecond steps from 1601, and this is 1970 on that scale. A value
  // 15,000,000 steps above it gives 1 second, and the remaining 5,000,000 steps times 100 give
  // 500,000,000 nanoseconds.
  constexpr std::uint64_t unix_epoch = 116444736000000000ULL;
  struct timespec t {};
  if (ft <= unix_epoch) return t;
  const std::uint64_t since = ft - unix_epoch;
  t.tv_sec = static_cast<time_t>(since / 10000000ULL);
  t.tv_nsec = static_cast<long>((since % 10000000ULL) * 100);
  return t;
}

// Sole owner of a descriptor, with -1 meaning none. A move leaves -1 behind, so each descriptor is
// closed once, and being move-only keeps two owners from closing the same number.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep nothing.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The birth time of `path` below `dir` (the descriptor itself with AT_EMPTY_PATH), which no later
// change of the item moves, as a drive's creation time stays; the inode change time where the
// file system keeps no birth time.
std::uint64_t creation_filetime(int dir, const char* path, int flags, const struct stat& st) {
  struct statx sx {};
  // statx can succeed on a file system that has no birth time and merely leave the mask bit unset.
  // Testing the return value alone would then report a zeroed time.
  if (::statx(dir, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
    return filetime_from_unix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  }
  return filetime(st.st_ctim);
}

FileInfo info_of(const struct stat& st, std::string name, std::uint64_t creation_time) {
  FileInfo info;
  info.name = std::move(name);
  info.is_directory = S_ISDIR(st.st_mode);
  info.end_of_file = info.is_directory ? 0 : static_cast<std::uint64_t>(st.st_size);
  // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks are
  // 4096 bytes. A sparse file can therefore show less allocated than its length.
  info.allocation_size = info.is_directory ? 0 : static_cast<std::uint64_t>(st.st_blocks) * 512;
  info.creation_time = creation_time;
  info.last_access_time = filetime(st.st_atim);
  info.last_write_time = filetime(st.st_mtim);
  info.change_time = filetime(st.st_ctim);
  info.file_id = static_cast<std::uint64_t>(st.st_ino);
  return info;
}

// Folds only A to Z. Other bytes must be equal, so accented letters in UTF-8 that differ in case
// do not match.
bool ascii_equal_fold(char a, char b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(a) == lower(b);
}

}  // namespace

std::string stream_xattr_name(std::string_view stream) {
  return std::string(stream_prefix) + std::string(stream);
}

std::optional<std::string> stream_of_xattr(std::string_view xattr) {
  // "user.a" gives "a"; "user." alone would be a stream with an empty name and gives none, as does
  // an attribute of another namespace.
  if (!xattr.starts_with(stream_prefix) || xattr.size() == stream_prefix.size()) return std::nullopt;
  return std::string(xattr.substr(stream_prefix.size()));
}

// Works on bytes, so "?" takes one byte and a two-byte UTF-8 letter needs two of them. An empty
// pattern matches only an empty name.
bool glob_match(std::string_view p, std::string_view n) {
  // Iterative match with one backtrack point for the last "*".
  std::size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
  while (ni < n.size()) {
    // A "*" in the pattern is kept out of the literal comparison, so it acts as a wildcard even
    // where the name itself holds a "*".
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && ascii_equal_fold(p[pi], n[ni])))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ni;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last "*" swallows one more byte and matching resumes right after it.
      // With "*.txt" against "a.b.txt", the "." at index 1 matches first, "b" fails against "t",
      // and the retries move on until the "." at index 3 leads to a full match. Earlier stars
      // never need another try, because the last one can absorb whatever they would have.
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

struct FolderBackend::Root {
  Fd fd;
  runtime::Broadcast<Changed> changes{watch_capacity};

  // The folders from the root down to (and including) `components[0..count)`, each opened
  // without following links; the ids are their inode numbers, innermost first.
  SmbResult<std::vector<std::uint64_t>> folder_ids(const std::vector<std::string>& components,
                                                  std::size_t count) const {
    std::vector<std::uint64_t> ids;
    // The walk starts from a duplicate because each step closes the folder it leaves, and the
    // root's own descriptor must stay open for later calls.
    Fd dir(::dup(fd.get()));
    if (dir.get() < 0) return sys_error(errno);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return sys_error(errno);
    ids.push_back(static_cast<std::uint64_t>(st.st_ino));
    for (std::size_t i = 0; i < count; ++i) {
      Fd next(::openat(dir.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return sys_error(errno);
      if (::fstat(next.get(), &st) != 0) return sys_error(errno);
      ids.push_back(static_cast<std::uint64_t>(st.st_ino));
      dir = std::move(next);
    }
    // The walk collects root first, while subscribers get the innermost folder first: for a/b/f
    // with a count of 2, the ids become those of b, a and the root.
    std::reverse(ids.begin(), ids.end());
    return ids;
  }

  // Tells subscribers which folders a change at `path` touches. Only the folders above the entry
  // are opened, so this also works after the entry itself has been removed or renamed away.
  void changed(const SmbPath& path) {
    if (path.components.empty()) {
      // A stream of the root, or the root's own times: the root's folder changed.
      if (auto ids = folder_ids(path.components, 0)) changes.send(Changed{Changed::Folders{*ids}});
      return;
    }
    auto ids = folder_ids(path.components, path.components.size() - 1);
    // When a folder on the way can no longer be opened, its id is unknown, so the change is sent
    // as one that may concern everything rather than being lost.
    changes.send(ids ? Changed{Changed::Folders{std::move(*ids)}} : Changed{Changed::Everything{}});
  }

  // The folder holding the last component, opened below the root.
  SmbResult<Fd> parent_of(const SmbPath& path) const {
    Fd dir(::dup(fd.get()));
    if (dir.get() < 0) return sys_error(errno);
    // Written as i + 1 < size so that an empty path does not underflow. A path of no or one
    // component therefore yields the root folder itself.
    for (std::size_t i = 0; i + 1 < path.components.size(); ++i) {
      Fd next(::openat(dir.get(), path.components[i].c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        // A missing folder on the way is reported apart from a missing last component, which the
        // callers find out themselves and report as an ordinary errno.
        return smb_error(errno == ENOENT ? SmbError{SmbError::PathNotFound{}}
                                         : SmbError::from_errno(errno));
      }
      dir = std::move(next);
    }
    return dir;
  }
};

namespace {

// An open file or folder. Its descriptor stays bound to the item, while `name_` and `path_` stay
// as they were at opening: a rename elsewhere does not update the name it reports or the path its
// changes are sent for.
class FolderHandle final : public Handle {
 public:
  FolderHandle(Fd fd, std::string name, SmbPath path, std::shared_ptr<FolderBackend::Root> root,
               std::shared_ptr<FolderCounters> counters, bool created = false)
      : fd_(std::move(fd)), name_(std::move(name)), path_(std::move(path)), root_(std::move(root)),
        counters_(std::move(counters)), created_(created) {}

  bool created() const override { return created_; }

  SmbTask<SharedBytes> read(std::uint64_t offset, std::uint32_t length) override {
    auto out = std::make_shared<Bytes>(length);
    auto got = read_at(offset, *out);
    if (!got) co_return std::unexpected(got.error());
    // The buffer was sized for the whole request, so it is cut to what was read. At or past the
    // end of the file this leaves an empty buffer, not an error.
    out->resize(*got);
    co_return SharedBytes(std::move(out));
  }
  SmbTask<std::uint32_t> read_into(std::uint64_t offset, std::span<std::uint8_t> into) override {
    auto got = read_at(offset, into);
    if (!got) co_return std::unexpected(got.error());
    co_return static_cast<std::uint32_t>(*got);
  }
  SmbTask<std::uint32_t> write(std::uint64_t offset, ByteView data) override {
    std::size_t put = 0;
    // pwrite may store fewer bytes than asked, so the loop goes on from the first unwritten one.
    // An error after a partial write returns only the error, though the earlier bytes are already
    // in the file.
    while (put < data.size()) {
      const ssize_t n = ::pwrite(fd_.get(), data.data() + put, data.size() - put,
                                 static_cast<off_t>(offset + put));
      if (n < 0 && errno == EINTR) continue;
      // Writing through a descriptor opened read-only fails with EBADF, which is turned into a
      // denied access, since the descriptor itself is valid.
      if (n < 0) co_return sys_error(errno == EBADF ? EACCES : errno);
      put += static_cast<std::size_t>(n);
    }
    root_->changed(path_);
    co_return static_cast<std::uint32_t>(put);
  }
  SmbTask<void> flush() override {
    // EINVAL means that the item does not support syncing, so there is nothing to wait for and the
    // flush counts as done.
    if (::fsync(fd_.get()) != 0 && errno != EINVAL && errno != EBADF) co_return sys_error(errno);
    co_return SmbResult<void>{};
  }
  SmbTask<FileInfo> stat() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) co_return sys_error(errno);
    co_return info_of(st, name_, creation_filetime(fd_.get(), "", AT_EMPTY_PATH, st));
  }
  SmbTask<void> set_times(FileTimes times) override {
    struct timespec ts[2];
    // UTIME_OMIT leaves a time as it is, so a caller can set one of the two without first reading
    // the other.
    ts[0] = times.last_access ? timespec_of(*times.last_access) : timespec{0, UTIME_OMIT};
    ts[1] = times.last_write ? timespec_of(*times.last_write) : timespec{0, UTIME_OMIT};
    if (::futimens(fd_.get(), ts) != 0) co_return sys_error(errno);
    root_->changed(path_);
    co_return SmbResult<void>{};
  }
  SmbTask<void> truncate(std::uint64_t end_of_file) override {
    if (::ftruncate(fd_.get(), static_cast<off_t>(end_of_file)) != 0) {
      // ftruncate reports a descriptor that is not open for writing as EINVAL or EBADF, hence the
      // denied access.
      co_return sys_error(errno == EBADF || errno == EINVAL ? EACCES : errno);
    }
    root_->changed(path_);
    co_return SmbResult<void>{};
  }
  SmbTask<std::vector<DirEntry>> list_dir(std::optional<std::string> pattern) override {
    struct stat self {};
    if (::fstat(fd_.get(), &self) != 0) co_return sys_error(errno);
    if (!S_ISDIR(self.st_mode)) co_return smb_error(SmbError{SmbError::NotADirectory{}});
    // No pattern means list everything, so it takes the full listing path as a wildcard does.
    const bool wildcard = !pattern || pattern->find_first_of("*?") != std::string::npos;
    if (!wildcard) {
      // One exact name: one lookup of one entry of this folder. What is not such a name (a path,
      // the folder itself or its parent) names nothing here; a lookup would follow it out.
      if (pattern->find('/') != std::string::npos || *pattern == "." || *pattern == "..") {
        co_return std::vector<DirEntry>{};
      }
      // Only when it is missing may it exist in another case.
      struct stat st {};
      // An exact hit is answered here without counting a full listing. If the client asks for
      // "README" and the disk has only "readme", ENOENT lets control fall through to the full
      // listing, where the comparison ignores ASCII case.
      if (::fstatat(fd_.get(), pattern->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) co_return std::vector<DirEntry>{};
        co_return std::vector<DirEntry>{info_of(
            st, *pattern, creation_filetime(fd_.get(), pattern->c_str(), AT_SYMLINK_NOFOLLOW, st))};
      }
      if (errno != ENOENT) co_return sys_error(errno);
    }
    counters_->full_listings.fetch_add(1);
    // closedir closes the descriptor it was given, so it gets a duplicate and the handle stays
    // usable. Both share one read position, which is why the stream is rewound: a second listing
    // would otherwise start where the first one ended.
    const int dup_fd = ::dup(fd_.get());
    if (dup_fd < 0) co_return sys_error(errno);
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(dup_fd);
      co_return sys_error(err);
    }
    ::rewinddir(dir);
    std::vector<DirEntry> out;
    while (struct dirent* d = ::readdir(dir)) {
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      if (pattern && !glob_match(*pattern, name)) continue;
      struct stat st {};
      // An entry may vanish between being read and being looked up. It is left out instead of
      // failing the whole listing.
      if (::fstatat(fd_.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) continue;
      out.push_back(info_of(st, std::string(name),
                            creation_filetime(fd_.get(), d->d_name, AT_SYMLINK_NOFOLLOW, st)));
    }
    ::closedir(dir);
    co_return out;
  }
  SmbTask<std::vector<std::pair<std::string, std::uint64_t>>> streams() override {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    // The first call only asks for the size of the name list, the second fills it. A file system
    // without extended attributes has no streams, so ENOTSUP gives an empty list.
    const ssize_t size = ::flistxattr(fd_.get(), nullptr, 0);
    if (size < 0) co_return (errno == ENOTSUP ? SmbResult<decltype(out)>(out) : sys_error(errno));
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::flistxattr(fd_.get(), names.data(), names.size());
    if (got < 0) co_return sys_error(errno);
    // The list may have shrunk between the two calls, and the unused tail must not be read as
    // names.
    names.resize(static_cast<std::size_t>(got));
    for (std::size_t at = 0; at < names.size();) {
      // Names lie end to end, each closed by a zero byte. Constructing from the C string stops at
      // that byte, and the step of size + 1 skips it.
      const std::string name(names.c_str() + at);
      at += name.size() + 1;
      auto stream = stream_of_xattr(name);
      if (!stream) continue;
      const ssize_t len = ::fgetxattr(fd_.get(), name.c_str(), nullptr, 0);
      if (len < 0) continue;
      out.emplace_back(std::move(*stream), static_cast<std::uint64_t>(len));
    }
    co_return out;
  }

 protected:
  SmbTask<void> close_self() override {
    counters_->closes.fetch_add(1);
    // Releases the descriptor now; the destructor then finds -1 and does not close it again.
    fd_.reset();
    co_return SmbResult<void>{};
  }

 private:
  // Fills `into` from `offset`, short only at the end of the file.
  SmbResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    std::size_t got = 0;
    while (got < into.size()) {
      const ssize_t n = ::pread(fd_.get(), into.data() + got, into.size() - got,
                                static_cast<off_t>(offset + got));
      // A signal that interrupts the call before it reads anything is no failure, so the same
      // range is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sys_error(errno);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  Fd fd_;
  std::string name_;
  SmbPath path_;
  std::shared_ptr<FolderBackend::Root> root_;
  std::shared_ptr<FolderCounters> counters_;
  bool created_ = false;
};

// A named stream: the value of one "user." attribute of the item's descriptor, read whole and
// written back whole.
class StreamHandle final : public Handle {
 public:
  StreamHandle(Fd fd, std::string name, std::string xattr, SmbPath path,
               std::shared_ptr<FolderBackend::Root> root, std::shared_ptr<FolderCounters> counters,
               bool created)
      : fd_(std::move(fd)), name_(std::move(name)), xattr_(std::move(xattr)), path_(std::move(path)),
        root_(std::move(root)), counters_(std::move(counters)), created_(created) {}

  bool created() const override { return created_; }

  SmbTask<SharedBytes> read(std::uint64_t offset, std::uint32_t length) override {
    auto value = load();
    if (!value) co_return std::unexpected(value.error());
    auto out = std::make_shared<Bytes>();
    // An offset at or past the end gives an empty result. The length is cut to what remains: 10
    // bytes asked at offset 4 of a 6-byte value return 2.
    if (offset < value->size()) {
      const auto from = static_cast<std::size_t>(offset);
      const std::size_t n = std::min<std::size_t>(length, value->size() - from);
      out->assign(value->begin() + static_cast<std::ptrdiff_t>(from),
                  value->begin() + static_cast<std::ptrdiff_t>(from + n));
    }
    co_return SharedBytes(std::move(out));
  }
  SmbTask<std::uint32_t> write(std::uint64_t offset, ByteView data) override {
    auto value = load();
    if (!value) co_return std::unexpected(value.error());
    // Checked without adding: an offset near 2^64 would wrap the sum past the limit.
    if (offset > XATTR_SIZE_MAX || data.size() > XATTR_SIZE_MAX - offset) {
      co_return smb_error(SmbError{SmbError::DiskFull{}});
    }
    const auto at = static_cast<std::size_t>(offset);
    // Writing beyond the end fills the gap with zeros: 2 bytes at offset 10 of a 4-byte value make
    // 12 bytes, of which 4 to 9 are zero. A write inside the value keeps its length.
    if (value->size() < at + data.size()) value->resize(at + data.size(), 0);
    std::copy(data.begin(), data.end(), value->begin() + static_cast<std::ptrdiff_t>(at));
    if (auto stored = store(*value); !stored) co_return std::unexpected(stored.error());
    co_return static_cast<std::uint32_t>(data.size());
  }
  // Writes go straight to the attribute and the handle buffers nothing, so there is nothing to
  // push out.
  SmbTask<void> flush() override { co_return SmbResult<void>{}; }
  SmbTask<FileInfo> stat() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) co_return sys_error(errno);
    auto value = load();
    if (!value) co_return std::unexpected(value.error());
    // Times and file id come from the item that carries the stream. Kind and sizes are then
    // overwritten, since a stream on a folder must still look like a file with the length of its
    // value.
    FileInfo info = info_of(st, name_, creation_filetime(fd_.get(), "", AT_EMPTY_PATH, st));
    info.is_directory = false;
    info.end_of_file = value->size();
    info.allocation_size = value->size();
    co_return info;
  }
  // A stream has no times of its own, so the request is accepted and the item's times stay as they
  // are.
  SmbTask<void> set_times(FileTimes) override { co_return SmbResult<void>{}; }
  SmbTask<void> truncate(std::uint64_t end_of_file) override {
    auto value = load();
    if (!value) co_return std::unexpected(value.error());
    // Checked before the resize, so an oversized request does not allocate memory for a value that
    // could not be stored.
    if (end_of_file > XATTR_SIZE_MAX) co_return smb_error(SmbError{SmbError::DiskFull{}});
    value->resize(static_cast<std::size_t>(end_of_file), 0);
    co_return store(*value);
  }
  SmbTask<std::vector<DirEntry>> list_dir(std::optional<std::string>) override {
    co_return smb_error(SmbError{SmbError::NotADirectory{}});
  }

 protected:
  SmbTask<void> close_self() override {
    counters_->closes.fetch_add(1);
    fd_.reset();
    co_return SmbResult<void>{};
  }

 private:
  SmbResult<Bytes> load() const {
    const ssize_t len = ::fgetxattr(fd_.get(), xattr_.c_str(), nullptr, 0);
    // A missing attribute reads as an empty value. If the stream is removed while a handle is
    // open, reads give nothing and the next successful write creates it again.
    if (len < 0) return errno == ENODATA ? SmbResult<Bytes>(Bytes{}) : sys_error(errno);
    Bytes value(static_cast<std::size_t>(len));
    const ssize_t got = ::fgetxattr(fd_.get(), xattr_.c_str(), value.data(), value.size());
    if (got < 0) return sys_error(errno);
    value.resize(static_cast<std::size_t>(got));
    return value;
  }
  SmbResult<void> store(const Bytes& value) {
    // Flags of 0 create the attribute or replace it, so callers need not know whether it still
    // exists.
    if (::fsetxattr(fd_.get(), xattr_.c_str(), value.data(), value.size(), 0) != 0) {
      // Both codes mean the value is too large for the attribute, which is reported as a lack of
      // space, like the limit check in `write`.
      return sys_error(errno == E2BIG || errno == ERANGE ? ENOSPC : errno);
    }
    root_->changed(path_);
    return {};
  }

  Fd fd_;
  std::string name_;
  std::string xattr_;
  SmbPath path_;
  std::shared_ptr<FolderBackend::Root> root_;
  std::shared_ptr<FolderCounters> counters_;
  bool created_ = false;
};

}  // namespace

FolderBackend::FolderBackend(const std::filesystem::path& root, std::uint32_t capabilities)
    : root_(std::make_shared<Root>()), capabilities_(capabilities) {
  // O_NOFOLLOW is absent here, so the root itself may be given as a symbolic link; the components
  // below it are opened with that flag.
  root_->fd = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  VORN_CHECK(root_->fd.get() >= 0, "the test share's folder opens");
}

FolderBackend::~FolderBackend() = default;

SmbTask<std::unique_ptr<Handle>> FolderBackend::open(const SmbPath& path, OpenOptions options) {
  // Every intent but these two may make the item. Create is among them, so `exclusive` always
  // comes with `create`, as O_EXCL requires.
  const bool create = options.intent != OpenIntent::Open && options.intent != OpenIntent::Truncate;
  const bool exclusive = options.intent == OpenIntent::Create;
  const bool truncate = options.intent == OpenIntent::OverwriteOrCreate ||
                        options.intent == OpenIntent::Truncate;
  if (path.stream) {
    // The item itself must exist; the stream is made on it when the intent allows.
    if (options.directory) co_return smb_error(SmbError{SmbError::NotADirectory{}});
    OpenOptions base;
    base.read = true;
    base.write = options.write || create || truncate;
    base.intent = OpenIntent::Open;
    // This inner open reports a missing item before any stream work starts. It counts in `opens`
    // too, so opening one stream adds two there.
    auto item = co_await open(path.without_stream(), base);
    if (!item) co_return std::unexpected(item.error());
    (void)co_await Handle::close(std::move(*item));
    auto dir = root_->parent_of(path);
    if (!dir) co_return std::unexpected(dir.error());
    // A stream of the root has no last component; "." then names the root, which `parent_of`
    // returned.
    const char* name = path.components.empty() ? "." : path.components.back().c_str();
    int flags = O_NOFOLLOW | O_CLOEXEC | O_RDONLY;
    Fd fd(::openat(dir->get(), name, flags));
    if (fd.get() < 0 && errno == EISDIR) fd = Fd(::openat(dir->get(), name, flags | O_DIRECTORY));
    if (fd.get() < 0) co_return sys_error(errno);
    const std::string xattr = stream_xattr_name(*path.stream);
    const bool exists = ::fgetxattr(fd.get(), xattr.c_str(), nullptr, 0) >= 0;
    // errno still belongs to the probe above, because nothing ran in between. ENODATA means the
    // stream is absent, and anything else is a real failure.
    if (!exists && errno != ENODATA) co_return sys_error(errno);
    if (exists && exclusive) co_return smb_error(SmbError{SmbError::Exists{}});
    if (!exists && !create) co_return smb_error(SmbError{SmbError::NotFound{}});
    if (!exists || truncate) {
      // Creating and emptying are the same step: storing a zero-length value.
      if (::fsetxattr(fd.get(), xattr.c_str(), "", 0, 0) != 0) co_return sys_error(errno);
      root_->changed(path);
    }
    counters_->opens.fetch_add(1);
    co_return std::make_unique<StreamHandle>(std::move(fd), *path.stream, xattr, path, root_,
                                             counters_, !exists);
  }
  if (path.components.empty()) {
    if (options.non_directory) co_return smb_error(SmbError{SmbError::IsADirectory{}});
    // The handle gets its own duplicate, so closing it leaves the root's descriptor open for
    // others.
    Fd dir(::dup(root_->fd.get()));
    if (dir.get() < 0) co_return sys_error(errno);
    counters_->opens.fetch_add(1);
    co_return std::make_unique<FolderHandle>(std::move(dir), std::string(), path, root_, counters_);
  }
  auto parent = root_->parent_of(path);
  if (!parent) co_return std::unexpected(parent.error());
  Fd dir = std::move(*parent);
  const std::string& name = path.components.back();
  bool made = false;
  int flags = O_NOFOLLOW | O_CLOEXEC;
  if (options.directory) {
    if (create) {
      if (::mkdirat(dir.get(), name.c_str(), 0700) == 0) {
        // An existing folder is accepted unless the intent is exclusive. `made` records that this
        // call created it, because the later lookup finds the folder either way.
        made = true;
      } else if (exclusive || errno != EEXIST) {
        co_return sys_error(errno);
      }
    }
    flags |= O_RDONLY | O_DIRECTORY;
  } else {
    flags |= options.write ? O_RDWR : O_RDONLY;
    if (create) flags |= O_CREAT;
    if (exclusive) flags |= O_EXCL;
    if (truncate) flags |= O_TRUNC;
  }
  struct stat before {};
  // Must come before the openat, which may create the file; afterwards a new file could not be
  // told from an old one.
  const bool existed = ::fstatat(dir.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
  Fd fd(::openat(dir.get(), name.c_str(), flags, 0600));
  // Opening a folder for writing or with O_CREAT fails with EISDIR. If the caller neither insisted
  // on a file nor asked to empty it, the folder is opened for reading instead.
  if (fd.get() < 0 && errno == EISDIR && !options.non_directory && !truncate) {
    fd = Fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (fd.get() < 0) co_return sys_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) co_return sys_error(errno);
  // A read-only open of a folder succeeds without complaint, so the kind is checked on the
  // descriptor that was really opened.
  if (options.non_directory && S_ISDIR(st.st_mode)) {
    co_return smb_error(SmbError{SmbError::IsADirectory{}});
  }
  if (options.directory && !S_ISDIR(st.st_mode)) {
    co_return smb_error(SmbError{SmbError::NotADirectory{}});
  }
  if (made || !existed || (truncate && !S_ISDIR(st.st_mode))) root_->changed(path);
  counters_->opens.fetch_add(1);
  co_return std::make_unique<FolderHandle>(std::move(fd), name, path, root_, counters_,
                                           made || !existed);
}

SmbTask<void> FolderBackend::unlink(const SmbPath& path) {
  // The root folder cannot be removed, but a stream on it can.
  if (path.components.empty() && !path.stream) co_return smb_error(SmbError{SmbError::AccessDenied{}});
  auto dir = root_->parent_of(path);
  if (!dir) co_return std::unexpected(dir.error());
  if (path.stream) {
    const char* name = path.components.empty() ? "." : path.components.back().c_str();
    Fd fd(::openat(dir->get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) co_return sys_error(errno);
    if (::fremovexattr(fd.get(), stream_xattr_name(*path.stream).c_str()) != 0) {
      co_return sys_error(errno == ENODATA ? ENOENT : errno);
    }
    root_->changed(path);
    co_return SmbResult<void>{};
  }
  const char* name = path.components.back().c_str();
  // Tried as a file first; Linux answers EISDIR for a folder, and only then is it removed as one.
  // The kind need not be looked up beforehand.
  if (::unlinkat(dir->get(), name, 0) != 0) {
    if (errno != EISDIR) co_return sys_error(errno);
    if (::unlinkat(dir->get(), name, AT_REMOVEDIR) != 0) {
      // Systems may report a folder that still has entries with either code, so both are brought
      // to ENOTEMPTY.
      co_return sys_error(errno == EEXIST ? ENOTEMPTY : errno);
    }
  }
  root_->changed(path);
  co_return SmbResult<void>{};
}

SmbTask<void> FolderBackend::rename(const SmbPath& from, const SmbPath& to) {
  co_return co_await rename_replacing(from, to, true);
}

SmbTask<void> FolderBackend::rename_replacing(const SmbPath& from, const SmbPath& to,
                                              bool replace_if_exists) {
  if (from.stream || to.stream || from.components.empty() || to.components.empty()) {
    co_return smb_error(SmbError{SmbError::NotSupported{}});
  }
  auto from_dir = root_->parent_of(from);
  if (!from_dir) co_return std::unexpected(from_dir.error());
  auto to_dir = root_->parent_of(to);
  if (!to_dir) co_return std::unexpected(to_dir.error());
  // The kernel checks for an existing target and renames in one step, so no other process can
  // create the target in between.
  const unsigned flags = replace_if_exists ? 0u : RENAME_NOREPLACE;
  if (::renameat2(from_dir->get(), from.components.back().c_str(), to_dir->get(),
                  to.components.back().c_str(), flags) != 0) {
    co_return sys_error(errno);
  }
  // Both parent folders are reported. A rename within one folder therefore sends two changes with
  // the same ids.
  root_->changed(from);
  root_->changed(to);
  co_return SmbResult<void>{};
}

std::pair<std::uint64_t, std::uint64_t> FolderBackend::volume_size() const {
  // Returns total bytes, then the bytes available to unprivileged users, both in units of
  // f_frsize: 1000 blocks of 4096 are 4,096,000 bytes. A failed query gives zeros.
  struct statvfs vfs {};
  if (::fstatvfs(root_->fd.get(), &vfs) != 0) return {0, 0};
  return {static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize,
          static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize};
}

std::optional<ChangeSubscription> FolderBackend::watch() { return root_->changes.subscribe(); }

void FolderBackend::report_change(const SmbPath& path) { root_->changed(path); }

}  // namespace vorn::smb_server::testing
