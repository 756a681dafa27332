/*
 * Simulates a power cut by recording, before a watched file or folder is first changed, the state
 * a disk would still hold. Calls outside the watched roots go straight to PosixFs. A watched call
 * creates an Op, which takes the lock, counts the call and decides whether the power is still on;
 * then the old state is recorded and the real call runs. Syncs replace the recorded state with the
 * present one. restore plans the trees from these records and the present disk, empties the roots
 * and writes the plan back.
 */
#include "vorn/platform/testing/power_cut_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <utility>

#include "vorn/base/check.h"
#include "vorn/platform/files.h"
#include "vorn/platform/xattr.h"

namespace vorn::platform::testing {
namespace {

namespace stdfs = std::filesystem;

using Id = std::uint64_t;
using Inode = std::pair<dev_t, ino_t>;
using Xattrs = std::map<std::string, std::vector<std::uint8_t>>;

enum class Kind : std::uint8_t { File, Dir, Link };

// What a file holds: its bytes (a link's target), attributes, mode and modification time.
struct FileState {
  std::string content;
  Xattrs xattrs;
  mode_t mode = 0600;
  struct timespec mtime {};
};

// Declared ahead because through_fd needs it.
std::string fd_path(int fd);

// A path through an open folder ("/proc/self/fd/N/..."), as callers that reach entries one
// component at a time use for attribute calls, is watched under the folder's own path.
std::string through_fd(const std::string& path) {
  constexpr std::string_view prefix = "/proc/self/fd/";
  if (!path.starts_with(prefix)) return path;
  const auto end = path.find('/', prefix.size());
  const std::string digits = path.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
  // Anything but a plain number here, such as a longer or misspelt name, leaves the path as it was
  // and keeps std::stoi from throwing on non-digits.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return path;
  const std::string dir = fd_path(std::stoi(digits));
  // A pipe or socket reads as "pipe:[...]" and not as a path, so the caller's text is kept. With
  // descriptor 7 open on /t, "/proc/self/fd/7/a" becomes "/t/a".
  if (dir.empty() || !dir.starts_with('/')) return path;
  return end == std::string::npos ? dir : dir + path.substr(end);
}

// Brings paths into the one form in which they are compared with the roots: "/t/a/../b/" becomes
// "/t/b". The work is on the text alone, so links in the path are not resolved.
std::string normal(const std::string& path) {
  std::string p = stdfs::absolute(stdfs::path(through_fd(path))).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string parent_of(const std::string& path) {
  const std::string p = normal(path);
  const auto slash = p.rfind('/');
  // For "/a" the slash is at 0 and the cut would leave nothing, so the root folder is named
  // outright.
  return slash == 0 ? std::string("/") : p.substr(0, slash);
}

std::string fd_path(int fd) {
  char buf[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminating NUL, so the length must come from its result.
  return std::string(buf, static_cast<std::size_t>(n));
}

// The path of `name` inside the open folder `dir`; empty when `name` is not one component.
std::string at_path(int dir, const std::string& name) {
  // The empty result makes opened, renamed, unlinked, made_entry and removed_dir skip the
  // bookkeeping and pass the call through, which then reports its own error or success.
  if (name.empty() || name == ".." || name.find('/') != std::string::npos || !passable(name)) return {};
  const std::string d = fd_path(dir);
  if (d.empty() || !d.starts_with('/')) return {};
  return name == "." ? d : d + "/" + name;
}

// The present state of an open file.
FileState read_fd(int fd) {
  FileState s;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return s;
  s.mode = st.st_mode & 07777;
  s.mtime = st.st_mtim;
  s.content.resize(static_cast<std::size_t>(st.st_size));
  // The caller's descriptor may be open for writing only, so the file is opened again for reading
  // through /proc. This reaches the same file even after its name is gone.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd r(::open(proc.c_str(), O_RDONLY | O_CLOEXEC));
  if (r.ok()) {
    auto got = pread_full(r.get(), {reinterpret_cast<std::uint8_t*>(s.content.data()), s.content.size()}, 0);
    // Trimmed to the bytes really read, and to nothing when the read failed, so no filler zeros
    // pass for contents.
    s.content.resize(got ? *got : 0);
  }
  if (auto names = list_xattrs(fd)) {
    for (const auto& n : *names)
      if (auto v = get_xattr(fd, n)) s.xattrs[n] = std::move(*v);
  }
  return s;
}

// Gives nullopt when the entry cannot be read. For a link it fills in the target alone, which is
// all write_want uses of one.
std::optional<FileState> read_path(const std::string& path, Kind kind) {
  if (kind == Kind::Link) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    FileState s;
    s.content.assign(buf, static_cast<std::size_t>(n));
    return s;
  }
  // O_NOFOLLOW: the caller has already classed the entry as no link, and following one would
  // record another file's state.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  return read_fd(fd.get());
}

Kind kind_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Kind::Dir;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  return Kind::File;
}

// What restoring writes: one entry of the tree as the disk will hold it.
struct Want {
  Kind kind = Kind::File;
  FileState state;
  // Filled for folders only; write_want creates them after their folder exists.
  std::vector<std::pair<std::string, Want>> children;
};

// Creates the entry and everything below it. The parent must exist and the name must be free,
// since symlink fails on an existing name; restore empties the roots first.
void write_want(const std::string& path, const Want& w) {
  if (w.kind == Kind::Dir) {
    ::mkdir(path.c_str(), 0700);
    // The folder has mode 0700 while its children are written, as its final mode may forbid
    // creating entries; that mode is set afterwards.
    for (const auto& [name, child] : w.children) write_want(path + "/" + name, child);
    ::chmod(path.c_str(), w.state.mode == 0 ? 0700 : w.state.mode);
    return;
  }
  if (w.kind == Kind::Link) {
    VORN_CHECK(::symlink(w.state.content.c_str(), path.c_str()) == 0, "power-cut file system could not restore " + path);
    return;
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  VORN_CHECK(fd.ok(), "power-cut file system could not restore " + path);
  const auto& c = w.state.content;
  VORN_CHECK(pwrite_full(fd.get(), {reinterpret_cast<const std::uint8_t*>(c.data()), c.size()}, 0).has_value(),
             "power-cut file system could not write back " + path);
  // Set while the mode is still 0600, because a final mode without write permission could refuse
  // user attributes. Failures here are ignored.
  for (const auto& [name, value] : w.state.xattrs) (void)platform::set_xattr(fd.get(), name, value);
  ::fchmod(fd.get(), w.state.mode);
  // Set last, since the writes above move the modification time. The access time gets the same
  // value.
  const struct timespec times[2] = {w.state.mtime, w.state.mtime};
  ::futimens(fd.get(), times);
}

}  // namespace

// The remembered state, guarded by lock. Files and folders are known by an id and not by inode
// number, because the system gives a freed number to a new file. An id missing from files or dirs
// means nothing changed there since the last baseline, so what is on the disk now is also what a
// cut leaves.
struct PowerCutFs::Impl {
  std::vector<std::string> roots;
  mutable std::mutex lock;
  // The id that an inode number stands for at present; forget removes an entry once the number may
  // be reused.
  std::map<Inode, Id> live;
  std::map<Id, Kind> kinds;
  std::map<Id, FileState> files;                       // the durable state of files changed
  std::map<Id, std::map<std::string, Id>> dirs;        // the durable entries of folders changed
  Id next_id = 1;
  std::uint64_t op_count = 0;
  std::uint64_t sync_count = 0;
  // The value of op_count at which the cut trips; 0 means none is armed.
  std::uint64_t cut_at = 0;
  bool cut = false;
  std::function<void()> hook;

  // Reads only roots, which do not change after construction, so it needs no lock. The check for a
  // slash keeps root "/t/a" from claiming "/t/ab".
  bool watched(const std::string& path) const {
    const std::string p = normal(path);
    for (const auto& r : roots)
      if (p == r || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/')) return true;
    return false;
  }
  // An open file whose name was removed reads as its old path with " (deleted)" added, which still
  // lies under the root.
  bool watched_fd(int fd) const {
    const std::string p = fd_path(fd);
    return !p.empty() && p.starts_with('/') && watched(p);
  }

  // Returns the id in use or hands out the next one; next_id moves on only when the inode was not
  // known.
  Id id_of(const struct stat& st) {
    auto [it, inserted] = live.try_emplace(Inode{st.st_dev, st.st_ino}, next_id);
    if (inserted) {
      ++next_id;
      kinds[it->second] = kind_of(st);
    }
    return it->second;
  }
  // A new inode: whatever id its number had before belongs to a file that is gone.
  Id fresh_id(const struct stat& st) {
    const Id id = next_id++;
    live[Inode{st.st_dev, st.st_ino}] = id;
    kinds[id] = kind_of(st);
    return id;
  }

  // Also gives an id to each entry it meets, so that a recorded listing still points at the right
  // file after renames. An entry that vanishes during the walk is skipped, and an unreadable
  // folder gives an empty map.
  std::map<std::string, Id> listing(const std::string& dir) {
    std::map<std::string, Id> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
      out[name] = id_of(st);
    }
    ::closedir(d);
    return out;
  }

  // Before the first change to a file or folder, its present state is what a cut would leave.
  void touch_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const Id id = id_of(st);
    if (S_ISDIR(st.st_mode)) return;
    // Only the first change records. If "a" is synced and then "b" and "c" are written, the record
    // must stay "a"; recording again at "c" would make the unsynced "b" look durable.
    if (!files.contains(id)) files[id] = read_fd(fd);
  }
  void touch_dir(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    const Id id = id_of(st);
    // Must run before the real call, or the listing would already show the change it is meant to
    // undo.
    if (!dirs.contains(id)) dirs[id] = listing(dir);
  }
  // The entry's own state; true when its last name goes with the change to come.
  bool touch_path(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      touch_dir(path);
      return false;
    }
    const Id id = id_of(st);
    if (!files.contains(id)) {
      if (auto s = read_path(path, kind_of(st))) files[id] = std::move(*s);
    }
    // One name left means that the coming removal frees the inode number.
    return st.st_nlink <= 1;
  }
  // Must be called before the removal, while lstat still finds the entry. The records under the
  // old id stay, since a synced folder listing may bring the file back.
  void forget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) live.erase(Inode{st.st_dev, st.st_ino});
  }
  // A file just created has an empty durable state, whatever is written to it later, until a sync
  // replaces the record.
  void made(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    FileState s;
    s.mode = st.st_mode & 07777;
    s.mtime = st.st_mtim;
    files[fresh_id(st)] = std::move(s);
  }
  void made_path(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    const Id id = fresh_id(st);
    if (S_ISDIR(st.st_mode)) {
      // Durably empty: entries made inside come back only once this folder is synced as well.
      dirs[id] = {};
      return;
    }
    // A link's target is written with the link itself.
    if (S_ISLNK(st.st_mode)) {
      files[id] = read_path(path, Kind::Link).value_or(FileState{});
      return;
    }
    // Content is left empty on purpose: a clone or copy already has its bytes, but they do not
    // survive a cut until the file is synced.
    FileState s;
    s.mode = st.st_mode & 07777;
    s.mtime = st.st_mtim;
    files[id] = std::move(s);
  }
};

namespace {

// One mutating call: holds the lock while it runs, and after it calls the cut hook when this call
// tripped an armed cut.
class Op {
 public:
  Op(PowerCutFs::Impl& m, bool sync) : m_(m), lock_(m.lock) {
    // Counted even when the power is already off, so ops() includes refused calls.
    ++m.op_count;
    if (sync) ++m.sync_count;
    if (m.cut) return;
    // With op_count at 5, cut_after(3) sets cut_at to 8: calls 6 and 7 run, and the 8th fails and
    // trips the cut.
    if (m.cut_at != 0 && m.op_count >= m.cut_at) {
      m.cut = true;
      // Copied under the lock and called by the destructor. Only the tripping call gets here,
      // because later ones return at the check of cut above.
      fire_ = m.hook;
      return;
    }
    on_ = true;
  }
  ~Op() {
    // Unlocked first, because the hook may call back into this file system and the mutex is not
    // recursive.
    lock_.unlock();
    if (fire_) fire_();
  }
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
  // Must be checked before anything is recorded or changed; false means the call has to fail.
  bool on() const { return on_; }

 private:
  PowerCutFs::Impl& m_;
  std::unique_lock<std::mutex> lock_;
  std::function<void()> fire_;
  bool on_ = false;
};

std::unexpected<std::error_code> power_off() { return sys_error(EIO); }

}  // namespace

PowerCutFs::PowerCutFs(std::vector<std::string> roots) : impl_(std::make_unique<Impl>()) {
  for (auto& r : roots) impl_->roots.push_back(normal(r));
}

PowerCutFs::~PowerCutFs() = default;

void PowerCutFs::cut_after(std::uint64_t n) {
  std::lock_guard l(impl_->lock);
  // Armed relative to the calls already counted; 0 is treated as 1, the very next call.
  impl_->cut_at = impl_->op_count + (n == 0 ? 1 : n);
}

// Cuts at once without calling the hook, which is for armed cuts.
void PowerCutFs::cut_now() {
  std::lock_guard l(impl_->lock);
  impl_->cut = true;
}

bool PowerCutFs::is_cut() const {
  std::lock_guard l(impl_->lock);
  return impl_->cut;
}

// The hook stays set through restore and reset; an empty one is skipped.
void PowerCutFs::on_cut(std::function<void()> hook) {
  std::lock_guard l(impl_->lock);
  impl_->hook = std::move(hook);
}

std::uint64_t PowerCutFs::ops() const {
  std::lock_guard l(impl_->lock);
  return impl_->op_count;
}

std::uint64_t PowerCutFs::syncs() const {
  std::lock_guard l(impl_->lock);
  return impl_->sync_count;
}

namespace {

// The bookkeeping of each kind of change, around the call that makes it (`real`), by the path
// it changes; the plain and the in-folder forms of a call share it.
template <class Real>
IoResult<UniqueFd> opened(PowerCutFs::Impl& m, const std::string& path, int flags, Real real) {
  // An open that neither creates nor truncates changes nothing, so it is not counted and works
  // even after a cut.
  if ((flags & (O_CREAT | O_TRUNC)) == 0 || path.empty() || !passable(path) || !m.watched(path)) return real();
  Op op(m, false);
  if (!op.on()) return power_off();
  struct stat st {};
  // Must be learned before the real open, which would make the file exist in either case.
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  if (!existed) m.touch_dir(parent_of(path));
  else if ((flags & O_TRUNC) != 0) m.touch_path(path);
  auto fd = real();
  // Only a new file starts durably empty; a truncated one keeps the contents recorded above.
  if (fd && !existed) m.made(fd->get());
  return fd;
}

template <class Real>
IoResult<void> renamed(PowerCutFs::Impl& m, const std::string& from, const std::string& to, Real real) {
  // One watched side is enough, since a move across the border still changes a watched folder.
  if (from.empty() || to.empty() || !passable(from) || !passable(to) || (!m.watched(from) && !m.watched(to)))
    return real();
  Op op(m, false);
  if (!op.on()) return power_off();
  // Both folders are recorded, because each is synced separately: after a cut the file may be
  // found under both names or neither.
  m.touch_dir(parent_of(from));
  m.touch_dir(parent_of(to));
  m.touch_path(from);
  struct stat a {}, b {};
  // Two names of the same inode are no replacement: rename leaves both in place, so nothing may be
  // forgotten.
  const bool replaces = ::lstat(to.c_str(), &b) == 0 && ::lstat(from.c_str(), &a) == 0 &&
                        (a.st_dev != b.st_dev || a.st_ino != b.st_ino);
  // Records the replaced file so that an undone rename can bring it back. This must come before
  // forget, or the record would go under a new id.
  const bool last = replaces && m.touch_path(to);
  if (last) m.forget(to);
  return real();
}

template <class Real>
IoResult<void> unlinked(PowerCutFs::Impl& m, const std::string& path, Real real) {
  if (path.empty() || !passable(path) || !m.watched(path)) return real();
  Op op(m, false);
  if (!op.on()) return power_off();
  // Keeps the name in the folder's durable listing, so the file returns unless the folder is
  // synced after the removal.
  m.touch_dir(parent_of(path));
  // The inode's number may come back for a new file: forget it once its last name is gone.
  if (m.touch_path(path)) m.forget(path);
  return real();
}

// A new folder or link.
template <class Real>
IoResult<void> made_entry(PowerCutFs::Impl& m, const std::string& path, Real real) {
  if (path.empty() || !passable(path) || !m.watched(path)) return real();
  Op op(m, false);
  if (!op.on()) return power_off();
  m.touch_dir(parent_of(path));
  auto r = real();
  // Only after success, because made_path reads the new entry from the disk.
  if (r) m.made_path(path);
  return r;
}

template <class Real>
IoResult<void> removed_dir(PowerCutFs::Impl& m, const std::string& path, Real real) {
  if (path.empty() || !passable(path) || !m.watched(path)) return real();
  Op op(m, false);
  if (!op.on()) return power_off();
  m.touch_dir(parent_of(path));
  // Records the folder's own entries too, so that an undone removal brings the folder back as it
  // was; then its inode number is released.
  m.touch_dir(path);
  m.forget(path);
  return real();
}

}  // namespace

IoResult<UniqueFd> PowerCutFs::open(const std::string& path, int flags, std::uint32_t mode) {
  // The PosixFs call is named in full, since a plain open would come back to this override.
  return opened(*impl_, path, flags, [&] { return PosixFs::open(path, flags, mode); });
}

IoResult<UniqueFd> PowerCutFs::open_at(int dir, const std::string& name, int flags, std::uint32_t mode) {
  // The path serves the bookkeeping alone; the real call still goes through the open folder.
  return opened(*impl_, at_path(dir, name), flags, [&] { return PosixFs::open_at(dir, name, flags, mode); });
}

IoResult<void> PowerCutFs::pwrite(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  if (!impl_->watched_fd(fd)) return PosixFs::pwrite(fd, data, offset);
  Op op(*impl_, false);
  if (!op.on()) return power_off();
  // Taken before the write, so the record holds the contents the write replaces.
  impl_->touch_fd(fd);
  return PosixFs::pwrite(fd, data, offset);
}

IoResult<void> PowerCutFs::truncate(int fd, std::uint64_t length) {
  if (!impl_->watched_fd(fd)) return PosixFs::truncate(fd, length);
  Op op(*impl_, false);
  if (!op.on()) return power_off();
  impl_->touch_fd(fd);
  return PosixFs::truncate(fd, length);
}

// Syncs are not passed to the disk: what survives a cut is decided here, and tests run at the
// speed of the page cache.
IoResult<void> PowerCutFs::fsync(int fd) {
  if (!impl_->watched_fd(fd)) return PosixFs::fsync(fd);
  Op op(*impl_, true);
  if (!op.on()) return power_off();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  const Id id = impl_->id_of(st);
  // A synced folder keeps its list of names and not the contents of the files in it; those need
  // their own sync.
  if (S_ISDIR(st.st_mode)) impl_->dirs[id] = impl_->listing(fd_path(fd));
  else impl_->files[id] = read_fd(fd);
  return {};
}

IoResult<void> PowerCutFs::fdatasync(int fd) {
  if (!impl_->watched_fd(fd)) return PosixFs::fdatasync(fd);
  Op op(*impl_, true);
  if (!op.on()) return power_off();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  // Counted as a sync, but a folder's entries become durable only through fsync or sync_dir.
  if (S_ISDIR(st.st_mode)) return {};
  // Makes sure there is a record, then the next line replaces its contents alone. Attributes, mode
  // and time already recorded stay as of the last full sync.
  impl_->touch_fd(fd);
  impl_->files[impl_->id_of(st)].content = read_fd(fd).content;
  return {};
}

IoResult<void> PowerCutFs::sync_dir(const std::string& path) {
  if (!passable(path) || !impl_->watched(path)) return PosixFs::sync_dir(path);
  Op op(*impl_, true);
  if (!op.on()) return power_off();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  // An id already known is kept, so a file renamed and then followed by this sync is durable under
  // its new name with whatever contents were last synced.
  impl_->dirs[impl_->id_of(st)] = impl_->listing(normal(path));
  return {};
}

IoResult<void> PowerCutFs::rename(const std::string& from, const std::string& to) {
  return renamed(*impl_, from, to, [&] { return PosixFs::rename(from, to); });
}

IoResult<void> PowerCutFs::rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  return renamed(*impl_, at_path(from_dir, from), at_path(to_dir, to),
                 [&] { return PosixFs::rename_at(from_dir, from, to_dir, to); });
}

IoResult<void> PowerCutFs::link(const std::string& from, const std::string& to) {
  if (!passable(from) || !passable(to) || !impl_->watched(to)) return PosixFs::link(from, to);
  Op op(*impl_, false);
  if (!op.on()) return power_off();
  impl_->touch_dir(parent_of(to));
  // Recorded even when the source lies outside the roots, because the new name makes it part of a
  // watched tree.
  impl_->touch_path(from);
  return PosixFs::link(from, to);
}

IoResult<void> PowerCutFs::unlink(const std::string& path) {
  return unlinked(*impl_, path, [&] { return PosixFs::unlink(path); });
}

IoResult<void> PowerCutFs::mkdir(const std::string& path, std::uint32_t mode) {
  return made_entry(*impl_, path, [&] { return PosixFs::mkdir(path, mode); });
}

IoResult<void> PowerCutFs::rmdir(const std::string& path) {
  return removed_dir(*impl_, path, [&] { return PosixFs::rmdir(path); });
}

IoResult<void> PowerCutFs::mkdir_at(int dir, const std::string& name, std::uint32_t mode) {
  return made_entry(*impl_, at_path(dir, name), [&] { return PosixFs::mkdir_at(dir, name, mode); });
}

IoResult<void> PowerCutFs::symlink_at(const std::string& target, int dir, const std::string& name) {
  return made_entry(*impl_, at_path(dir, name), [&] { return PosixFs::symlink_at(target, dir, name); });
}

IoResult<void> PowerCutFs::unlink_at(int dir, const std::string& name, bool folder) {
  const std::string path = at_path(dir, name);
  // Removing a folder has to save its entries, removing a file its contents, so the flag chooses
  // the bookkeeping as well.
  if (folder) return removed_dir(*impl_, path, [&] { return PosixFs::unlink_at(dir, name, true); });
  return unlinked(*impl_, path, [&] { return PosixFs::unlink_at(dir, name, false); });
}

IoResult<void> PowerCutFs::set_xattr(int fd, std::string_view name, std::span<const std::uint8_t> value) {
  if (!impl_->watched_fd(fd)) return PosixFs::set_xattr(fd, name, value);
  Op op(*impl_, false);
  if (!op.on()) return power_off();
  // The old attributes are part of the file's record, so the new value is lost in a cut unless
  // fsync follows; fdatasync does not keep it.
  impl_->touch_fd(fd);
  return PosixFs::set_xattr(fd, name, value);
}

IoResult<void> PowerCutFs::set_xattr(const std::string& path, std::string_view name,
                                     std::span<const std::uint8_t> value) {
  if (!passable(path) || !impl_->watched(path)) return PosixFs::set_xattr(path, name, value);
  Op op(*impl_, false);
  if (!op.on()) return power_off();
  // Looks at the entry itself without following a link.
  impl_->touch_path(path);
  return PosixFs::set_xattr(path, name, value);
}

IoResult<void> PowerCutFs::remove_xattr(const std::string& path, std::string_view name) {
  if (!passable(path) || !impl_->watched(path)) return PosixFs::remove_xattr(path, name);
  Op op(*impl_, false);
  if (!op.on()) return power_off();
  impl_->touch_path(path);
  return PosixFs::remove_xattr(path, name);
}

bool PowerCutFs::clone_file(const std::string& source, const std::string& target) {
  if (!passable(target) || !impl_->watched(target)) return PosixFs::clone_file(source, target);
  Op op(*impl_, false);
  // The result has no room for an error code, so a cut shows as a clone that did not work.
  if (!op.on()) return false;
  impl_->touch_dir(parent_of(target));
  if (!PosixFs::clone_file(source, target)) return false;
  // The clone counts as a new file: empty after a cut until it is synced.
  impl_->made_path(target);
  return true;
}

IoResult<void> PowerCutFs::copy_file(const std::string& source, const std::string& target) {
  if (!passable(target) || !impl_->watched(target)) return PosixFs::copy_file(source, target);
  Op op(*impl_, false);
  if (!op.on()) return power_off();
  struct stat st {};
  const bool existed = ::lstat(target.c_str(), &st) == 0;
  // An existing target keeps its old contents as the durable state. For a new one the folder is
  // recorded instead, and the file starts durably empty.
  if (existed) impl_->touch_path(target);
  else impl_->touch_dir(parent_of(target));
  auto r = PosixFs::copy_file(source, target);
  if (r && !existed) impl_->made_path(target);
  return r;
}

// Works in four steps: find where each id lives now, plan every tree in memory, replace what is in
// the roots, then start from a new baseline. Files must be closed first, since the entries are
// deleted and written anew and an open descriptor would stay on the old one.
void PowerCutFs::restore(FsLoss loss, std::uint64_t seed) {
  std::lock_guard l(impl_->lock);
  Impl& m = *impl_;
  // The choices come from the seed alone and entries are visited in name order, so the same seed
  // on the same state repeats a failure.
  std::mt19937_64 rng(seed);
  // Where each inode lives now, to read what a cut leaves of files nothing changed.
  std::map<Id, std::string> now_at;
  for (const auto& root : m.roots) {
    std::error_code ec;
    if (!stdfs::is_directory(root, ec)) continue;
    struct stat rs {};
    if (::lstat(root.c_str(), &rs) == 0) now_at[m.id_of(rs)] = root;
    for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0) now_at[m.id_of(st)] = it->path().string();
    }
  }
  auto file_want = [&](Id id) {
    Want w;
    w.kind = m.kinds[id];
    std::optional<FileState> now;
    if (auto at = now_at.find(id); at != now_at.end()) now = read_path(at->second, w.kind);
    auto durable = m.files.find(id);
    // No record means no change since the baseline: the present state is the durable one.
    if (durable == m.files.end()) {
      w.state = now.value_or(FileState{});
      return w;
    }
    w.state = durable->second;
    // Without a present file there is nothing newer to choose, and a link is written whole with
    // its target.
    if (loss == FsLoss::All || !now || w.kind == Kind::Link) return w;
    // 0 keeps the synced state, 1 the present one and 2, possible for Torn only, a mixture of
    // both.
    const auto fate = rng() % (loss == FsLoss::Torn ? 3 : 2);
    if (fate == 1) {
      w.state = *now;
    } else if (fate == 2) {
      // The disk wrote the new contents from the start and stopped part way.
      const std::string& fresh = now->content;
      // From 0 to the full length. With old contents "aaaaaa", new "bbbb" and keep 3 the result is
      // "bbbaaa". Attributes, mode and time stay the synced ones.
      const std::size_t keep = static_cast<std::size_t>(rng() % (fresh.size() + 1));
      std::string torn = fresh.substr(0, keep);
      if (w.state.content.size() > keep) torn += w.state.content.substr(keep);
      w.state.content = std::move(torn);
    }
    return w;
  };
  // Builds a folder from its chosen entries, asking itself for subfolders and file_want for the
  // rest.
  std::function<Want(Id, int)> dir_want = [&](Id id, int depth) {
    // Mixing synced and present entries can place a folder inside itself after moves, which would
    // otherwise recurse without end.
    VORN_CHECK(depth < 256, "power-cut file system: folders nested too deep to restore");
    Want w;
    w.kind = Kind::Dir;
    std::map<std::string, Id> entries;
    auto at = now_at.find(id);
    if (at != now_at.end()) {
      struct stat st {};
      // Folder modes are not recorded, so the present one is used.
      if (::lstat(at->second.c_str(), &st) == 0) w.state.mode = st.st_mode & 07777;
    }
    auto durable = m.dirs.find(id);
    if (durable == m.dirs.end()) {
      if (at != now_at.end()) entries = m.listing(at->second);
    } else if (loss != FsLoss::All && at != now_at.end() && rng() % 2 == 1) {
      // One chance in two for each changed folder, independent of the others, so a moved file may
      // appear twice or be gone.
      entries = m.listing(at->second);
    } else {
      // Reached for Loss::All, for a folder no longer on the disk, or when the draw fell on the
      // synced entries.
      entries = durable->second;
    }
    for (const auto& [name, child] : entries) {
      // A file with two names is planned once for each, so hard links come back as separate files.
      if (m.kinds[child] == Kind::Dir) w.children.emplace_back(name, dir_want(child, depth + 1));
      else w.children.emplace_back(name, file_want(child));
    }
    return w;
  };
  // All roots are planned before anything is deleted, because the plan reads present contents from
  // the disk.
  std::vector<std::pair<std::string, Want>> trees;
  for (const auto& root : m.roots) {
    struct stat rs {};
    if (::lstat(root.c_str(), &rs) != 0 || !S_ISDIR(rs.st_mode)) continue;
    trees.emplace_back(root, dir_want(m.id_of(rs), 0));
  }
  for (const auto& [root, want] : trees) {
    std::error_code ec;
    // The root folder itself stays, with its mode; only what is in it is replaced.
    for (const auto& e : stdfs::directory_iterator(root, ec)) stdfs::remove_all(e.path(), ec);
    for (const auto& [name, child] : want.children) write_want(root + "/" + name, child);
  }
  // The files just written have new inode numbers, and what is on the disk is now the synced
  // state, which empty records express. roots, hook and next_id are kept.
  m.live.clear();
  m.kinds.clear();
  m.files.clear();
  m.dirs.clear();
  m.op_count = 0;
  m.sync_count = 0;
  m.cut_at = 0;
  m.cut = false;
}

// Does what the end of restore does, without touching the disk: with no records left, the present
// state counts as durable.
void PowerCutFs::reset() {
  std::lock_guard l(impl_->lock);
  impl_->live.clear();
  impl_->kinds.clear();
  impl_->files.clear();
  impl_->dirs.clear();
  impl_->op_count = 0;
  impl_->sync_count = 0;
  impl_->cut_at = 0;
  impl_->cut = false;
}

}  // namespace vorn::platform::testing
