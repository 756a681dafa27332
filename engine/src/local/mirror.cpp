/*
 * Keeps a two-way index between node ids and paths relative to one root folder, and does the disk
 * work on the entries below it. Calls by id first turn the id into a path through the index;
 * `place` then opens the folders on the way one by one, and the system call acts on the last name
 * inside the open folder. Each id is also written to an extended attribute where the disk allows
 * it, so `index` and `id_of` can find it again in a later run. Creation, removal and renaming
 * change the disk first and the index after. The mutex guards only the two maps and is not held
 * during disk work.
 */
#include "vorn/engine/mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "vorn/base/quote.h"
#include "vorn/base/try.h"
#include "vorn/base/utf8.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/files.h"
#include "vorn/platform/xattr.h"

namespace vorn::engine {

namespace {

// macOS manages this attribute itself, so `is_hidden` keeps it out of listings and ordinary calls
// refuse it.
constexpr std::string_view provenance_attr = "com.apple.provenance";

// Drops what is below a millisecond: 2 s and 345678901 ns give 2345.
std::uint64_t ms_of(const struct timespec& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

// "a/b/c" gives "a/b"; a single component gives the empty string, which means the root.
std::string parent_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

// "a/b" gives "b", and a path without a slash is returned whole.
std::string last_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// An empty part on either side adds no slash, so the result stays in the form `clean_rel`
// produces.
std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "/" + std::string(b);
}

// Whether `path` is `base` or lies below it, by whole components.
bool within(std::string_view path, std::string_view base) {
  // The empty path is the root, and everything lies below it. Without this case the slash test
  // would fail for "a", whose first character is not a slash.
  if (base.empty()) return true;
  return path == base || (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

EngineError invalid_path(std::string_view rel) {
  return EngineError{EngineError::Invalid{base::debug_quoted(rel) + " is not a path inside the mirror"}};
}

// A path through an open folder that the xattr calls can use without resolving anything again:
// the kernel's link for the descriptor names the folder itself.
std::string fd_path(int dirfd, std::string_view name) {
  // For descriptor 7 and the name "a" this is "/proc/self/fd/7/a"; with no name it is the object
  // behind the descriptor. The path means something only in this process and only while the
  // descriptor stays open.
  std::string p = "/proc/self/fd/" + std::to_string(dirfd);
  if (!name.empty()) {
    p += '/';
    p += name;
  }
  return p;
}

}  // namespace

namespace mirror {

// Brings a path into the one form used as an index key, so that "a//b/" and "a/b" find the same
// entry. Absolute paths and the parts "." and ".." are refused, since they could lead out of the
// root or give an entry a second name.
std::optional<std::string> clean_rel(std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return std::nullopt;
  std::string out;
  std::size_t start = 0;
  // The bound includes the end of the string, so an empty path runs once with an empty part, which
  // is skipped. Stepping one past the last `end` is what ends the loop.
  while (start <= rel.size()) {
    auto end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const auto part = rel.substr(start, end - start);
    if (part == "." || part == "..") return std::nullopt;
    // System calls stop at a NUL, so a name holding one would reach a different entry from the one
    // that was checked.
    if (part.find('\0') != std::string_view::npos) return std::nullopt;
    if (!part.empty()) {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

// A missing, empty, non-UTF-8 or unparsable attribute gives the same empty result. `index` and
// `id_of` answer it by making a fresh id and writing it over what was there.
std::optional<meta::NodeId> id_from_xattr(const std::string& path) {
  auto v = platform::read_xattr(path, Mirror::id_attr);
  if (!v || v->empty()) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(v->data()), v->size());
  if (!base::utf8::valid(text)) return std::nullopt;
  auto id = meta::NodeId::parse(text);
  if (!id) return std::nullopt;
  return *id;
}

// Stores the id as text without a closing NUL, the form `id_from_xattr` parses.
platform::IoResult<void> write_id(const std::string& path, const meta::NodeId& id, platform::Fs& disk) {
  const std::string text = id.text();
  return disk.set_xattr(path, Mirror::id_attr, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void set_mode(const std::string& path, std::uint32_t mode) { (void)::chmod(path.c_str(), mode & 07777); }

// Works on regular files only, and a failure is silent. A link at the end is not followed, a
// folder cannot be opened for writing, and without O_NONBLOCK a FIFO with no reader would hold the
// open up.
void set_times(const std::string& path, std::uint64_t modified_ms) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is; only the modification time below is set.
  times[0].tv_nsec = UTIME_OMIT;
  // 1234567 ms become 1234 s here and 567000000 ns in the next line.
  times[1].tv_sec = static_cast<time_t>(modified_ms / 1000);
  times[1].tv_nsec = static_cast<long>((modified_ms % 1000) * 1000000);
  (void)::futimens(fd.get(), times);
}

}  // namespace mirror

// The folder an entry lives in, opened one component at a time below the root, and the entry's
// name in it; for the root itself the folder is the root and the name is empty.
struct Mirror::Place {
  // Keeps the folder open for as long as the Place lives. What `path` returns for a named entry
  // goes through this descriptor, so it must not outlive the Place.
  platform::UniqueFd dir;
  std::string name;
  // The cleaned path, which is the form the index uses as its key.
  std::string rel;
  std::string root;

  // The entry's path for calls that take one (attributes): through the open folder, so no link
  // on the way is followed; the final component is never followed by those calls either. The
  // root is reached through its own path.
  std::string path() const { return name.empty() ? root : fd_path(dir.get(), name); }
  int at() const { return dir.get(); }
  // For the root, "." makes the calls that take a folder and a name act on the open folder itself.
  const char* cname() const { return name.empty() ? "." : name.c_str(); }
};

// With no disk given, the plain POSIX one is used. `hidden` adds the owner's attribute names to
// the two that `is_hidden` treats as hidden anyway.
Mirror::Mirror(std::filesystem::path root, std::vector<std::string> hidden, platform::SharedFs disk)
    : root_(std::move(root)), hidden_(std::move(hidden)), disk_(disk ? std::move(disk) : platform::posix_fs()) {}

// Opens the way to an entry but does not look at the entry, which may be missing; callers check
// that themselves. Folders made here for `make_parents` get neither an id nor a place in the
// index; `id_of` supplies both when one is first asked for.
EngineResult<Mirror::Place> Mirror::place(std::string_view rel_in, bool make_parents) const {
  auto rel = mirror::clean_rel(rel_in);
  if (!rel) return std::unexpected(invalid_path(rel_in));
  // No O_NOFOLLOW here, because the root itself may be given through a link. O_PATH needs no read
  // permission on the folder and is enough as a base for further calls.
  platform::UniqueFd dir(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return std::unexpected(EngineError::io_errno(errno));
  Place p;
  p.rel = *rel;
  p.root = root_.string();
  if (rel->empty()) {
    p.dir = std::move(dir);
    return p;
  }
  const std::string parent = parent_of(*rel);
  std::size_t start = 0;
  // For "a/b/c" the parent is "a/b": this opens "a" in the root, then "b" in "a", and leaves "c"
  // as the name. Each step starts from an open folder, so renaming a folder already passed cannot
  // redirect the rest.
  while (!parent.empty() && start <= parent.size()) {
    auto end = parent.find('/', start);
    if (end == std::string::npos) end = parent.size();
    const std::string part = parent.substr(start, end - start);
    int next = ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make_parents) {
      // EEXIST means someone else made the entry in the meantime. That is accepted, and the open
      // that follows decides whether it is a folder.
      if (auto made = disk_->mkdir_at(dir.get(), part, 0777); !made && made.error().value() != EEXIST)
        return std::unexpected(EngineError::io(made.error()));
      next = ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // A link in the middle of the path is reported as not a directory, the same as a file there
    // would be.
    if (next < 0) return std::unexpected(EngineError::io_errno(errno == ELOOP ? ENOTDIR : errno));
    dir = platform::UniqueFd(next);
    start = end + 1;
  }
  p.dir = std::move(dir);
  p.name = last_of(*rel);
  return p;
}

// ---- The index ------------------------------------------------------------------------------

void Mirror::remember(const meta::NodeId& id, std::string_view rel_in) {
  // A path that cannot be cleaned is kept as given, so this call has no way to fail.
  const std::string rel = mirror::clean_rel(rel_in).value_or(std::string(rel_in));
  std::lock_guard lock(mutex_);
  // These two lines keep the maps exact inverses. An id that held this path loses it, and a path
  // that held this id is dropped: if id 1 was at "a", remembering it at "b" removes "a".
  if (auto old = by_path_.find(rel); old != by_path_.end() && old->second != id) by_id_.erase(old->second);
  if (auto old = by_id_.find(id); old != by_id_.end() && old->second != rel) by_path_.erase(old->second);
  by_path_[rel] = id;
  by_id_[id] = rel;
}

// Asks only the index: it reads no disk and makes no id, unlike `id_of`.
std::optional<meta::NodeId> Mirror::known_id(std::string_view rel_in) const {
  auto rel = mirror::clean_rel(rel_in);
  if (!rel) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = by_path_.find(*rel);
  if (it == by_path_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Mirror::rel_of(const meta::NodeId& id) const {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

// Takes a snapshot, so a caller can go through the ids and call `rel_of` for each, which takes the
// lock itself.
std::vector<meta::NodeId> Mirror::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<meta::NodeId> out;
  out.reserve(by_id_.size());
  for (const auto& [id, rel] : by_id_) out.push_back(id);
  return out;
}

std::optional<std::string> Mirror::rel_or_fail(const meta::NodeId& id) const { return rel_of(id); }

EngineResult<void> Mirror::index(std::string_view rel_in) {
  auto p = place(rel_in, false);
  if (!p) return std::unexpected(p.error());
  // The starting folder, resolved as usual below the root (the root may be given through a link).
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (p->name.empty() ? 0 : O_NOFOLLOW);
  platform::UniqueFd again(::openat(p->at(), p->cname(), flags));
  if (!again.ok()) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return {};  // not a folder: nothing to walk
    return std::unexpected(EngineError::io_errno(errno));
  }
  // The listing gets a descriptor of its own; `again` stays open for the calls on each entry.
  const int walk_fd = ::dup(again.get());
  DIR* stream = walk_fd >= 0 ? ::fdopendir(walk_fd) : nullptr;
  if (stream == nullptr) {
    // `close` may change errno, so the cause is kept first. Once `fdopendir` succeeds, the stream
    // owns the descriptor and `closedir` closes it.
    const int e = errno;
    if (walk_fd >= 0) ::close(walk_fd);
    return std::unexpected(EngineError::io_errno(e));
  }
  // The names are gathered and the stream is closed before descending, so no listing stays open
  // during the recursion. `again` and the folder held by `p` do stay open at each level.
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(stream)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that has gone since it was listed is skipped. A link to a folder is not counted as
    // a folder here, which is what keeps the walk from entering it.
    if (::fstatat(again.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(std::string(name), S_ISDIR(st.st_mode));
  }
  ::closedir(stream);
  for (const auto& [name, is_dir] : entries) {
    const std::string rel = join(p->rel, name);
    const std::string path = fd_path(again.get(), name);
    auto id = mirror::id_from_xattr(path);
    // An id another entry already holds (a copy that kept its attributes) is replaced: one entry
    // per id is what everything above the mirror assumes.
    if (id) {
      std::lock_guard lock(mutex_);
      // If "a" is already indexed with an id and its copy "b" carries the same one, "b" gets a new
      // id. Within one walk, the entry listed first keeps it.
      if (auto held = by_id_.find(*id); held != by_id_.end() && held->second != rel) id.reset();
    }
    if (!id) {
      // If the new id cannot be written, on a read-only disk for example, it lives only in the
      // index, and the next run makes another one.
      id = meta::NodeId::make();
      (void)mirror::write_id(path, *id, *disk_);
    }
    remember(*id, rel);
    if (is_dir) {
      VORN_TRY(index(rel));
    }
  }
  return {};
}

meta::NodeId Mirror::id_of(std::string_view rel_in) {
  const std::string rel = mirror::clean_rel(rel_in).value_or(std::string(rel_in));
  // The index is asked first, then the attribute, and a fresh id is the last resort. There is no
  // failure result: even a path with nothing on disk gets an id and an index entry, so callers
  // should check for existence first, as `lookup` does.
  if (auto known = known_id(rel)) return *known;
  std::optional<meta::NodeId> id;
  auto p = place(rel, false);
  if (p) id = mirror::id_from_xattr(p->path());
  // As in the walk: an id another entry still holds (a copy made with its attributes) is not
  // taken over; an entry that is gone (moved behind the mirror's back) passes its id on.
  if (id) {
    // The holder's path is copied out and the lock released, because `exists` goes to the disk and
    // `remember` takes the lock again.
    std::optional<std::string> held;
    {
      std::lock_guard lock(mutex_);
      if (auto it = by_id_.find(*id); it != by_id_.end() && it->second != rel) held = it->second;
    }
    if (held && exists(*held)) id.reset();
  }
  if (!id) {
    id = meta::NodeId::make();
    if (p) (void)mirror::write_id(p->path(), *id, *disk_);
  }
  remember(*id, rel);
  return *id;
}

// A link counts by itself, so a dangling one exists. An error on the way, such as missing
// permission, reads as absent.
bool Mirror::exists(std::string_view rel) const {
  auto p = place(rel, false);
  if (!p) return false;
  struct stat st {};
  return ::fstatat(p->at(), p->cname(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<Kind> Mirror::kind_at(std::string_view rel) const {
  auto p = place(rel, false);
  if (!p) return std::nullopt;
  struct stat st {};
  if (::fstatat(p->at(), p->cname(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  // Links are reported as links whatever they point to. FIFOs, sockets and devices count as File;
  // `open_item` turns them away later.
  return S_ISLNK(st.st_mode) ? Kind::Symlink : S_ISDIR(st.st_mode) ? Kind::Directory : Kind::File;
}

std::optional<meta::NodeId> Mirror::lookup(std::string_view dir, std::string_view name) {
  // A slash in the name would reach deeper than `dir`; the names "." and ".." are refused by
  // `clean_rel` below.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  auto rel = mirror::clean_rel(join(dir, name));
  // The check has to come before `id_of`, which would otherwise make an id for an entry that does
  // not exist.
  if (!rel || !exists(*rel)) return std::nullopt;
  return id_of(*rel);
}

EngineResult<std::vector<std::string>> Mirror::names_in(std::string_view rel) const {
  auto p = place(rel, false);
  if (!p) return std::unexpected(p.error());
  // Opens the folder for reading, since the O_PATH descriptor cannot be listed. A link below the
  // root is not followed.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (p->name.empty() ? 0 : O_NOFOLLOW);
  const int fd = ::openat(p->at(), p->cname(), flags);
  if (fd < 0) return std::unexpected(EngineError::io_errno(errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(EngineError::io_errno(e));
  }
  std::vector<std::string> raw;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") raw.emplace_back(name);
  }
  ::closedir(d);
  // Sorts the bytes as the disk holds them, before names that are not valid UTF-8 are altered,
  // because the disk promises no order of its own.
  std::sort(raw.begin(), raw.end());
  std::vector<std::string> out;
  out.reserve(raw.size());
  for (auto& n : raw) out.push_back(base::utf8::lossy(n));
  return out;
}

// If the attributes cannot be listed the result is empty, not an error. Hidden names are compared
// in their raw form, before the conversion to text.
std::vector<std::string> Mirror::visible(const std::string& path) const {
  auto names = platform::list_xattrs(path);
  if (!names) return {};
  std::vector<std::string> out;
  for (auto& n : *names) {
    if (!is_hidden(n)) out.push_back(base::utf8::lossy(n));
  }
  return out;
}

// The caller supplies the id and the parent; neither is checked against the index. A failure to
// reach the entry is NotFound, whatever the cause.
EngineResult<Attr> Mirror::attr_at(std::string_view rel, const meta::NodeId& id,
                                   const std::optional<meta::NodeId>& parent) const {
  auto p = place(rel, false);
  if (!p) return std::unexpected(EngineError{EngineError::NotFound{id}});
  struct stat st {};
  if (::fstatat(p->at(), p->cname(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(EngineError{EngineError::NotFound{id}});
  }
  Attr a;
  a.id = id;
  a.parent = parent;
  a.kind = S_ISLNK(st.st_mode) ? Kind::Symlink : S_ISDIR(st.st_mode) ? Kind::Directory : Kind::File;
  // Folders report 0, since their size on disk says nothing about their contents. For a link the
  // size is the length of its target.
  a.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
  a.created_ms = ms_of(st.st_ctim);
  a.modified_ms = ms_of(st.st_mtim);
  // `st_blocks` counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes. A sparse file can take less than its size.
  a.alloc_size = 512 * static_cast<std::uint64_t>(st.st_blocks);
  a.mode = st.st_mode & 07777;
  a.xattr_names = visible(p->path());
  a.readable = true;
  if (S_ISDIR(st.st_mode)) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (p->name.empty() ? 0 : O_NOFOLLOW);
    const int fd = ::openat(p->at(), p->cname(), flags);
    // A folder that may not be read still gets its attributes, only without a count of subfolders.
    // Counting costs one stat for each child.
    if (fd >= 0) {
      if (DIR* d = ::fdopendir(fd)) {
        while (dirent* e = ::readdir(d)) {
          const std::string_view name(e->d_name);
          if (name == "." || name == "..") continue;
          struct stat cs {};
          // A link to a folder counts as one, as a listing shows it.
          if (::fstatat(::dirfd(d), e->d_name, &cs, 0) == 0 && S_ISDIR(cs.st_mode)) ++a.subdirs;
        }
        ::closedir(d);
      } else {
        ::close(fd);
      }
    }
  }
  return a;
}

// Names the parent from the index alone, so building an error does not write an id to disk; an
// unknown parent gives a default id. `no_entry_error` does the same.
EngineError Mirror::exists_error(std::string_view rel) const {
  return EngineError{EngineError::Exists{known_id(parent_of(rel)).value_or(meta::NodeId{}), base::utf8::lossy(last_of(rel))}};
}

EngineError Mirror::no_entry_error(std::string_view rel) const {
  return EngineError{EngineError::NoEntry{known_id(parent_of(rel)).value_or(meta::NodeId{}), base::utf8::lossy(last_of(rel))}};
}

// An early answer, given before `place` makes parent folders for a call that is bound to fail.
// Something may still appear afterwards, so the creating calls handle EEXIST as well.
EngineResult<void> Mirror::refuse_existing(std::string_view rel) const {
  if (exists(rel)) return std::unexpected(exists_error(rel));
  return {};
}

// ---- Contents, mode, times, links -------------------------------------------------------------

EngineResult<platform::UniqueFd> Mirror::open_item(const meta::NodeId& id, int flags) const {
  auto rel = rel_of(id);
  if (!rel) return std::unexpected(EngineError::not_found(id));
  VORN_TRY(auto p, place(*rel, false));
  // Without blocking: a FIFO or a device put in the mirror must not hang a pool thread in open.
  platform::UniqueFd fd(::openat(p.at(), p.cname(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return std::unexpected(EngineError::io_errno(errno));
  struct stat st {};
  // The type is read from the opened descriptor, not from the path, so what is checked is exactly
  // what the caller will use.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(EngineError::io_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(EngineError{EngineError::IsADirectory{id}});
  if (!S_ISREG(st.st_mode))
    return std::unexpected(EngineError{EngineError::Invalid{id.text() + " is not a regular file"}});
  return fd;
}

EngineResult<base::Bytes> Mirror::read(const meta::NodeId& id, std::uint64_t offset, std::uint64_t len) const {
  VORN_TRY(platform::UniqueFd fd, open_item(id, O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(EngineError::io_errno(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  base::Bytes out;
  // An offset at or past the end gives no bytes and no error, and it also keeps `size - offset`
  // from wrapping.
  if (offset >= size) return out;
  // For a size of 10, an offset of 8 and a length of 5 this is 2. Limiting by the file also means
  // that a huge `len` does not cause a huge allocation, and `offset + len` is never computed.
  const std::uint64_t want = std::min(len, size - offset);
  out.resize(static_cast<std::size_t>(want));
  auto got = platform::pread_full(fd.get(), out, offset);
  if (!got) return std::unexpected(EngineError::io(got.error()));
  // The file may have shrunk since its size was read, so the buffer is cut to what actually came.
  out.resize(*got);
  return out;
}

EngineResult<void> Mirror::write(const meta::NodeId& id, std::uint64_t offset, std::span<const std::uint8_t> data) {
  VORN_TRY(platform::UniqueFd fd, open_item(id, O_WRONLY));
  // A write the system takes nothing of without an error is EIO, not a loop that never ends.
  if (auto w = disk_->pwrite(fd.get(), data, offset); !w) return std::unexpected(EngineError::io(w.error()));
  // Some file systems report a failed write only at close, so the close is checked here instead of
  // being left to the destructor. This does not flush to disk; `sync` does.
  if (int e = fd.close_now(); e != 0) return std::unexpected(EngineError::io_errno(e));
  return {};
}

EngineResult<void> Mirror::truncate(const meta::NodeId& id, std::uint64_t size) {
  VORN_TRY(platform::UniqueFd fd, open_item(id, O_WRONLY));
  // `off_t` is signed, so a larger value would turn negative when converted.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(EngineError::io_errno(EFBIG));
  if (auto t = disk_->truncate(fd.get(), size); !t) return std::unexpected(EngineError::io(t.error()));
  return {};
}

EngineResult<void> Mirror::set_mode(const meta::NodeId& id, std::uint32_t mode) {
  auto rel = rel_of(id);
  if (!rel) return std::unexpected(EngineError::not_found(id));
  auto p = place(*rel, false);
  // Past the id lookup, setting a mode is best effort: an entry that cannot be reached, or a chmod
  // that fails, still gives success.
  if (!p) return {};
  struct stat st {};
  if (::fstatat(p->at(), p->cname(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
    return {};  // a link's own bits cannot be set here; nothing to report
  }
  // An O_PATH open needs no permission to read the file, so a mode of 0 can be changed back.
  // `fchmod` does not accept such a descriptor, so the change goes through the descriptor's path
  // in /proc.
  platform::UniqueFd fd(::openat(p->at(), p->cname(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.ok()) (void)::chmod(fd_path(fd.get(), "").c_str(), mode & 07777);
  return {};
}

EngineResult<void> Mirror::set_times(const meta::NodeId& id, std::optional<std::uint64_t> modified_ms) {
  auto rel = rel_of(id);
  if (!rel) return std::unexpected(EngineError::not_found(id));
  if (!modified_ms) return {};
  // Best effort as well: an entry that cannot be reached, a folder or a link keeps its time, and
  // the call succeeds.
  if (auto p = place(*rel, false)) mirror::set_times(p->path(), *modified_ms);
  return {};
}

EngineResult<std::string> Mirror::readlink(const meta::NodeId& id) const {
  auto rel = rel_of(id);
  if (!rel) return std::unexpected(EngineError::not_found(id));
  auto not_link = [&] { return EngineError{EngineError::Invalid{id.text() + " is not a symlink"}}; };
  auto p = place(*rel, false);
  // The root is a folder and has no name to read a link by. An unreachable entry gets the same
  // answer as one that is not a link.
  if (!p || p->name.empty()) return std::unexpected(not_link());
  // Linux limits a target to fewer than 4096 bytes, so it fits. `readlinkat` adds no closing NUL;
  // the returned length cuts the buffer.
  std::string buf(4096, '\0');
  const ssize_t n = ::readlinkat(p->at(), p->cname(), buf.data(), buf.size());
  if (n < 0) return std::unexpected(not_link());
  buf.resize(static_cast<std::size_t>(n));
  return base::utf8::lossy(buf);
}

platform::IoResult<void> Mirror::sync(const meta::NodeId& id) const {
  auto rel = rel_of(id);
  if (!rel) return platform::sys_error(ENOENT);
  auto p = place(*rel, false);
  if (!p) return platform::sys_error(ENOENT);
  // The root has no entry of its own to flush, so for it only the folder loop below runs.
  if (!p->name.empty()) {
    struct stat st {};
    if (::fstatat(p->at(), p->cname(), &st, AT_SYMLINK_NOFOLLOW) != 0) return platform::last_error();
    // A link's target and a folder's attributes go with the entry's folder; a FIFO or a device is
    // never opened.
    if (S_ISREG(st.st_mode)) {
      auto fd = disk_->open_at(p->at(), p->name, O_RDONLY | O_NONBLOCK);
      // `fsync` works on a descriptor opened either way, so a file that may be written but not
      // read is tried again for writing.
      if (!fd && (fd.error() == std::errc::permission_denied || fd.error() == std::errc::operation_not_permitted))
        fd = disk_->open_at(p->at(), p->name, O_WRONLY | O_NONBLOCK);
      if (!fd) return std::unexpected(fd.error());
      if (auto s = disk_->fsync(fd->get()); !s) return s;
    } else if (S_ISDIR(st.st_mode)) {
      auto fd = disk_->open_at(p->at(), p->name, O_RDONLY | O_DIRECTORY);
      if (!fd) return std::unexpected(fd.error());
      if (auto s = disk_->fsync(fd->get()); !s) return s;
    }
  }
  // The folders from the entry's own up to the root, each reached again from the root one
  // component at a time: an entry made inside a folder made since the last sync is only there
  // once every folder on the way holds its child.
  std::string folder = p->name.empty() ? p->rel : parent_of(p->rel);
  // For "a/b/f" this flushes "a/b", then "a", then the root. The first failure ends the call, so
  // success means the whole chain was flushed.
  for (;;) {
    auto f = place(folder, false);
    if (!f) return platform::sys_error(ENOENT);
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (f->name.empty() ? 0 : O_NOFOLLOW);
    platform::UniqueFd dir(::openat(f->at(), f->cname(), flags));
    if (!dir.ok()) return platform::last_error();
    if (auto s = disk_->fsync(dir.get()); !s) return s;
    // Tested after the flush so that the root is included. The parent of the empty path is again
    // empty, so without this the loop would not end.
    if (folder.empty()) break;
    folder = parent_of(folder);
  }
  return {};
}

// ---- Extended attributes ----------------------------------------------------------------------

bool Mirror::is_hidden(std::string_view name) const {
  // The id attribute is hidden in every mirror: a caller that could change it could give two
  // entries one id.
  if (name == provenance_attr || name == id_attr) return true;
  return std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end();
}

EngineResult<base::Bytes> Mirror::xattr(const meta::NodeId& id, std::string_view name) const {
  auto no_attr = [&] { return EngineError{EngineError::NoAttr{id, std::string(name)}}; };
  // Tested before the id is looked up, so a hidden attribute answers like an absent one. An
  // unreachable entry and a failed read give NoAttr too.
  if (is_hidden(name)) return std::unexpected(no_attr());
  auto rel = rel_of(id);
  if (!rel) return std::unexpected(EngineError::not_found(id));
  auto p = place(*rel, false);
  if (!p) return std::unexpected(no_attr());
  auto v = platform::read_xattr(p->path(), name);
  if (!v) return std::unexpected(no_attr());
  return base::Bytes(v->begin(), v->end());
}

EngineResult<std::vector<std::string>> Mirror::xattr_names(const meta::NodeId& id) const {
  auto rel = rel_of(id);
  if (!rel) return std::unexpected(EngineError::not_found(id));
  auto p = place(*rel, false);
  // An entry that is known but cannot be reached has no names to show; only an unknown id is an
  // error.
  if (!p) return std::vector<std::string>{};
  return visible(p->path());
}

std::map<std::string, std::vector<std::uint8_t>, std::less<>> Mirror::xattrs_of(const meta::NodeId& id) const {
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> out;
  auto rel = rel_of(id);
  if (!rel) return out;
  auto p = place(*rel, false);
  if (!p) return out;
  const std::string path = p->path();
  for (const auto& name : visible(path)) {
    // An attribute that is gone by the time it is read is left out, so the map may hold fewer
    // names than the listing.
    if (auto v = platform::read_xattr(path, name)) out.emplace(name, std::move(*v));
  }
  return out;
}

EngineResult<void> Mirror::set_xattr(const meta::NodeId& id, std::string_view name, std::span<const std::uint8_t> value) {
  if (is_hidden(name)) return std::unexpected(EngineError{EngineError::Permission{std::string(name) + " is Vorn's"}});
  auto rel = rel_of(id);
  if (!rel) return std::unexpected(EngineError::not_found(id));
  auto p = place(*rel, false);
  // Unlike the reading calls, a change reports an entry it cannot reach, because the caller must
  // not take it as done.
  if (!p) return std::unexpected(p.error());
  if (auto r = disk_->set_xattr(p->path(), name, value); !r) return std::unexpected(EngineError::io(r.error()));
  return {};
}

EngineResult<void> Mirror::remove_xattr(const meta::NodeId& id, std::string_view name) {
  if (is_hidden(name)) return std::unexpected(EngineError{EngineError::Permission{std::string(name) + " is Vorn's"}});
  auto rel = rel_of(id);
  if (!rel) return std::unexpected(EngineError::not_found(id));
  auto p = place(*rel, false);
  if (!p) return std::unexpected(p.error());
  if (auto r = disk_->remove_xattr(p->path(), name); !r) return std::unexpected(EngineError::io(r.error()));
  return {};
}

// Has no test for hidden names, so the mirror's owner can read the attributes it asked to hide. It
// takes a path and does not touch the index.
std::optional<std::vector<std::uint8_t>> Mirror::owner_xattr(std::string_view rel, std::string_view name) const {
  auto p = place(rel, false);
  if (!p) return std::nullopt;
  return platform::read_xattr(p->path(), name);
}

EngineResult<void> Mirror::set_owner_xattr(std::string_view rel, std::string_view name,
                                           std::span<const std::uint8_t> value) {
  // The counterpart of `owner_xattr`, again without the hidden test. The entry must be reachable;
  // no folders are made for it.
  VORN_TRY(auto p, place(rel, false));
  if (auto r = platform::write_xattr(p.path(), name, value); !r) return std::unexpected(EngineError::io(r.error()));
  return {};
}

// ---- Creation, removal, rename ------------------------------------------------------------------

EngineResult<meta::NodeId> Mirror::make_file(std::string_view rel, std::uint32_t mode) {
  VORN_TRY(refuse_existing(rel));
  auto p = place(rel, true);
  if (!p) return std::unexpected(p.error());
  if (p->name.empty()) return std::unexpected(invalid_path(rel));
  // O_EXCL makes the system refuse any entry already at this name, a link included, so a file that
  // appeared after the first check is not opened by mistake.
  auto fd = disk_->open_at(p->at(), p->name, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return std::unexpected(fd.error().value() == EEXIST ? exists_error(p->rel) : EngineError::io(fd.error()));
  (void)fd->close_now();
  const auto id = meta::NodeId::make();
  // The id is written before the mode is set, because setting an attribute can need write
  // permission, which a mode like 0444 takes away. Unlike for a link, an id that cannot be stored
  // is an error.
  if (auto w = mirror::write_id(p->path(), id, *disk_); !w) return std::unexpected(EngineError::io(w.error()));
  (void)::fchmodat(p->at(), p->cname(), mode & 07777, 0);
  remember(id, p->rel);
  return id;
}

EngineResult<meta::NodeId> Mirror::make_dir(std::string_view rel, std::optional<meta::NodeId> given, std::uint32_t mode) {
  VORN_TRY(refuse_existing(rel));
  auto p = place(rel, true);
  if (!p) return std::unexpected(p.error());
  if (p->name.empty()) return std::unexpected(invalid_path(rel));
  if (auto made = disk_->mkdir_at(p->at(), p->name, 0777); !made) {
    return std::unexpected(made.error().value() == EEXIST ? exists_error(p->rel) : EngineError::io(made.error()));
  }
  // A caller that already has an id for the folder can pass it in; otherwise a fresh one is made.
  const auto id = given.value_or(meta::NodeId::make());
  if (auto w = mirror::write_id(p->path(), id, *disk_); !w) return std::unexpected(EngineError::io(w.error()));
  // Pins the new folder without following a link, then sets the mode through the descriptor as
  // `set_mode` does. The explicit chmod gives the requested bits whatever the creation mask
  // removed.
  platform::UniqueFd fd(::openat(p->at(), p->cname(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.ok()) (void)::chmod(fd_path(fd.get(), "").c_str(), mode & 07777);
  remember(id, p->rel);
  return id;
}

EngineResult<meta::NodeId> Mirror::make_symlink(std::string_view rel, std::string_view target) {
  VORN_TRY(refuse_existing(rel));
  auto p = place(rel, true);
  if (!p) return std::unexpected(p.error());
  if (p->name.empty()) return std::unexpected(invalid_path(rel));
  // The target is passed on as given and not looked at, so the link may point to nothing.
  if (auto made = disk_->symlink_at(std::string(target), p->at(), p->name); !made) {
    return std::unexpected(made.error().value() == EEXIST ? exists_error(p->rel) : EngineError::io(made.error()));
  }
  const auto id = meta::NodeId::make();
  (void)mirror::write_id(p->path(), id, *disk_);  // not every file system keeps attributes on links
  remember(id, p->rel);
  return id;
}

void Mirror::forget_below(std::string_view rel) {
  std::lock_guard lock(mutex_);
  for (auto it = by_path_.begin(); it != by_path_.end();) {
    // Drops `rel` itself and everything below it from both maps; an empty `rel` empties the index.
    // `erase` returns the next element, so the iterator moves on only in the other branch.
    if (within(it->first, rel)) {
      by_id_.erase(it->second);
      it = by_path_.erase(it);
    } else {
      ++it;
    }
  }
}

EngineResult<void> Mirror::remove(std::string_view rel) {
  auto p = place(rel, false);
  if (!p) {
    // Compares which alternative the error holds: a malformed path stays Invalid, and any other
    // failure to get there becomes NoEntry.
    if (p.error().v.index() == EngineError{EngineError::Invalid{}}.v.index()) return std::unexpected(p.error());
    return std::unexpected(no_entry_error(rel));
  }
  struct stat st {};
  if (p->name.empty() || ::fstatat(p->at(), p->cname(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(no_entry_error(p->rel));
  }
  // The flag given to `unlink_at` chooses between removing a folder and removing anything else; a
  // link to a folder is not a folder here and goes as a plain entry.
  if (S_ISDIR(st.st_mode)) {
    if (auto gone = disk_->unlink_at(p->at(), p->name, true); !gone) {
      const int e = gone.error().value();
      // Systems may report a folder that is not empty with either code. `id_of` takes the mutex
      // itself, which is one reason the lock is taken only further down.
      if (e == ENOTEMPTY || e == EEXIST) return std::unexpected(EngineError{EngineError::NotEmpty{id_of(p->rel)}});
      return std::unexpected(EngineError::io(gone.error()));
    }
  } else if (auto gone = disk_->unlink_at(p->at(), p->name, false); !gone) {
    return std::unexpected(EngineError::io(gone.error()));
  }
  std::lock_guard lock(mutex_);
  if (auto it = by_path_.find(p->rel); it != by_path_.end()) {
    by_id_.erase(it->second);
    by_path_.erase(it);
  }
  return {};
}

namespace {

// Removes everything below an open folder, never following a link.
int remove_contents(platform::Fs& disk, int dirfd) {
  // Opening "." gives a separate descriptor with its own reading position. `closedir` closes that
  // one, and the caller's `dirfd` stays open.
  const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  // The names are collected before anything is deleted, because removing entries during a listing
  // can affect what the listing still returns.
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(std::string(name), S_ISDIR(st.st_mode));
  }
  // A failure does not stop the work: the other entries are still removed, and the first error is
  // the one returned.
  int failure = 0;
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) {
      // If the folder was replaced by a link since the listing, the open fails instead of leading
      // out of the tree.
      const int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        failure = failure ? failure : errno;
        continue;
      }
      if (int e = remove_contents(disk, sub); e != 0 && failure == 0) failure = e;
      ::close(sub);
      // Tried even if something inside could not be removed. The folder then fails as not empty,
      // but the earlier error, which is the real cause, is kept.
      if (auto gone = disk.unlink_at(::dirfd(d), name, true); !gone && failure == 0) failure = gone.error().value();
    } else if (auto gone = disk.unlink_at(::dirfd(d), name, false); !gone && failure == 0) {
      failure = gone.error().value();
    }
  }
  ::closedir(d);
  return failure;
}

}  // namespace

EngineResult<void> Mirror::remove_tree(std::string_view rel) {
  auto p = place(rel, false);
  if (!p) return std::unexpected(p.error());
  // The root itself must stay, since every other call starts by opening it.
  if (p->name.empty()) return std::unexpected(invalid_path(rel));
  struct stat st {};
  if (::fstatat(p->at(), p->cname(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(EngineError::io_errno(errno));
  if (S_ISDIR(st.st_mode)) {
    platform::UniqueFd sub(::openat(p->at(), p->cname(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.ok()) return std::unexpected(EngineError::io_errno(errno));
    if (int e = remove_contents(*disk_, sub.get()); e != 0) return std::unexpected(EngineError::io_errno(e));
    if (auto gone = disk_->unlink_at(p->at(), p->name, true); !gone) return std::unexpected(EngineError::io(gone.error()));
  } else if (auto gone = disk_->unlink_at(p->at(), p->name, false); !gone) {
    return std::unexpected(EngineError::io(gone.error()));
  }
  // The index is changed only once the whole tree is gone from disk, and it drops the ids of
  // everything below as well.
  forget_below(p->rel);
  return {};
}

EngineResult<void> Mirror::rename(std::string_view from_in, std::string_view to_in) {
  auto from = place(from_in, false);
  if (!from) {
    // Only a malformed path is an error. A source that cannot be reached or is missing counts as
    // nothing to do, so callers that care must check first, as `LocalTrash::rename_within` does.
    if (std::holds_alternative<EngineError::Invalid>(from.error().v)) return std::unexpected(from.error());
    return {};
  }
  struct stat st {};
  if (from->name.empty() || ::fstatat(from->at(), from->cname(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  // Folders missing on the way to the target are made, but only after the source was found, so a
  // rename with nothing to move leaves no new folders.
  auto to = place(to_in, true);
  if (!to) return std::unexpected(to.error());
  if (to->name.empty()) return std::unexpected(invalid_path(to_in));
  if (auto moved = disk_->rename_at(from->at(), from->name, to->at(), to->name); !moved)
    return std::unexpected(EngineError::io(moved.error()));
  std::lock_guard lock(mutex_);
  // What the rename replaced is gone: its ids must not resolve to the entry that took its place.
  for (auto it = by_path_.begin(); it != by_path_.end();) {
    // The second test matters when both paths are the same: the rename then changes nothing, and
    // without the test the entry's own ids would be dropped.
    if (within(it->first, to->rel) && !within(it->first, from->rel)) {
      by_id_.erase(it->second);
      it = by_path_.erase(it);
    } else {
      ++it;
    }
  }
  // The paths are gathered first because the next loop adds and erases keys in the map being read
  // here.
  std::vector<std::pair<std::string, meta::NodeId>> moved;
  for (const auto& [path, id] : by_path_) {
    if (within(path, from->rel)) moved.emplace_back(path, id);
  }
  for (const auto& [path, id] : moved) {
    by_path_.erase(path);
    // Renaming "a" to "b/c" turns "a/x" into "b/c" followed by "/x". For the moved entry itself
    // the rest is empty. The ids stay the same, so holders of an id are not affected by the move.
    std::string now = to->rel + path.substr(from->rel.size());
    // This copy has to be made before the next line moves the string away.
    by_id_[id] = now;
    by_path_[std::move(now)] = id;
  }
  return {};
}

}  // namespace vorn::engine
