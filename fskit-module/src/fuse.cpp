// Serves a `Volume` to the Linux kernel through libfuse's low-level interface. A request handler
// typically finds the session's `Fs` behind the request, maps inode numbers to item ids, calls the
// volume and sends one reply, with failures passed on as errno numbers. Open files and folders are
// heap objects whose pointers travel in `fi->fh` from open to release. `serve` builds the session,
// mounts it, runs the loop on several threads beside the change follower and takes it all down in
// a fixed order. The version macro must precede the libfuse header, which picks its interface by
// it.
#define FUSE_USE_VERSION 312
#include "vorn/fskit_module/fuse.h"

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/fs.h>
#include <memory>
#include <vector>

#include "vorn/fskit_module/notify.h"

namespace vorn::fskit_module {

namespace {

// 1 MiB, the most data one write request may carry; the kernel splits larger writes.
constexpr std::uint32_t largest_write_bytes = 1U << 20;
constexpr blksize_t preferred_io_bytes = 128 * 1024;

// The session's user data, reachable from each request. `serve` fills it before the session exists
// and the handlers only read it, so they need no lock for it. It lives on `serve`'s stack and must
// outlast the session.
struct Fs {
  Volume* volume = nullptr;
  uid_t uid = 0;
  gid_t gid = 0;
  double cache_seconds = 1.0;
};

// The kernel's caches of this session, told of changes through FUSE's notify calls. A notify for
// an entry or inode the kernel does not hold answers ENOENT, which is nothing to do.
class FuseKernelCache final : public KernelCache {
 public:
  explicit FuseKernelCache(fuse_session* se) : se_(se) {}
  void invalidate_entry(std::uint64_t dir, std::string_view name) override {
    (void)fuse_lowlevel_notify_inval_entry(se_, dir, name.data(), name.size());
  }
  void invalidate_inode(std::uint64_t inode) override {
    // Attributes only: a size or time that changed drops the pages too (FUSE_CAP_AUTO_INVAL_DATA).
    (void)fuse_lowlevel_notify_inval_inode(se_, inode, -1, 0);
  }

 private:
  // Borrowed from `serve`; the follower has to be stopped before the session is destroyed.
  fuse_session* se_;
};

// One open file: whether anything was written through it, so that closing a file only read costs
// no request.
struct OpenFile {
  // Atomic because writes and flushes on one handle may run on different loop threads. Relaxed
  // order is enough, as the flag guards no other data.
  std::atomic<bool> written{false};
};

// A snapshot of the folder taken at opendir. The offsets given to the kernel are positions in it,
// so the entries must stay as they are until releasedir.
struct OpenDir {
  std::vector<DirEntry> entries;
  std::uint64_t parent = 1;  // the inode of ".."
};

Fs& fs_of(fuse_req_t req) { return *static_cast<Fs*>(fuse_req_userdata(req)); }
// This and `inode` are the two crossings between numberings: with a root item of 2, inode 1
// becomes item 2 on the way in and item 2 becomes inode 1 on the way out. Other ids pass
// unchanged.
std::uint64_t item(fuse_req_t req, fuse_ino_t ino) { return item_of(ino, fs_of(req).volume->root()); }
std::uint64_t inode(const Fs& fs, std::uint64_t id) { return inode_of(id, fs.volume->root()); }

// Splits milliseconds into seconds and nanoseconds: 1500 gives 1 s and 500,000,000 ns.
timespec time_of(std::uint64_t ms) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ms / 1000);
  t.tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
  return t;
}

struct stat stat_of(const Fs& fs, const WireAttr& a) {
  struct stat st{};
  st.st_ino = inode(fs, a.id);
  mode_t kind = S_IFREG;
  if (a.kind == WireKind::Directory) kind = S_IFDIR;
  else if (a.kind == WireKind::Symlink) kind = S_IFLNK;
  // The type bits come from `kind` alone; from the daemon's mode only the permission, setuid,
  // setgid and sticky bits are taken.
  st.st_mode = kind | (a.mode & 07777);
  // The usual Unix count for a folder: its name in the parent, its own "." and the ".." of each
  // subfolder, so three subfolders give 5.
  st.st_nlink = a.kind == WireKind::Directory ? 2 + a.subdirs : 1;
  st.st_uid = fs.uid;
  st.st_gid = fs.gid;
  st.st_size = static_cast<off_t>(a.size);
  st.st_blksize = preferred_io_bytes;
  // An allocated size of 0 is replaced by the file's size. `st_blocks` counts units of 512 bytes
  // whatever `st_blksize` says, rounded up: 1000 bytes give 2.
  const std::uint64_t allocated = a.alloc_size != 0 ? a.alloc_size : a.size;
  st.st_blocks = static_cast<blkcnt_t>((allocated + 511) / 512);
  st.st_mtim = time_of(a.modified_ms);
  st.st_atim = st.st_mtim;
  st.st_ctim = st.st_mtim;
  return st;
}

fuse_entry_param entry_of(const Fs& fs, const WireAttr& a) {
  fuse_entry_param e{};
  e.ino = inode(fs, a.id);
  // A constant, so telling one item from another rests on the item ids alone.
  e.generation = 1;
  e.attr = stat_of(fs, a);
  e.attr_timeout = fs.cache_seconds;
  e.entry_timeout = fs.cache_seconds;
  return e;
}

// The kernel counts each successful entry reply as a reference to the inode, which it gives back
// later through forget.
void reply_entry(fuse_req_t req, const Result<WireAttr>& a) {
  if (!a) {
    fuse_reply_err(req, a.error());
    return;
  }
  const auto e = entry_of(fs_of(req), *a);
  fuse_reply_entry(req, &e);
}

void reply_attr(fuse_req_t req, const Result<WireAttr>& a) {
  if (!a) {
    fuse_reply_err(req, a.error());
    return;
  }
  const auto st = stat_of(fs_of(req), *a);
  fuse_reply_attr(req, &st, fs_of(req).cache_seconds);
}

// An error number of 0 is how libfuse reports success without data.
void reply_done(fuse_req_t req, const Result<void>& r) { fuse_reply_err(req, r ? 0 : r.error()); }

// A new item gets the mode the caller asked for (the kernel has applied the umask already).
Result<WireAttr> with_mode(Volume& v, Result<WireAttr> made, mode_t mode) {
  // A failed creation passes straight through, and a second request is sent only when the modes
  // differ: an item made 0644 but asked for as 0600 costs one `set_mode`.
  if (!made || (made->mode & 07777) == (mode & 07777)) return made;
  return v.set_mode(made->id, mode & 07777);
}

std::span<const std::uint8_t> bytes_of(const char* p, std::size_t n) {
  return {reinterpret_cast<const std::uint8_t*>(p), n};
}

// Optional features are asked for only when the kernel offers them, because libfuse refuses a
// session that wants a capability the kernel lacks.
void op_init(void*, fuse_conn_info* conn) {
  conn->max_write = largest_write_bytes;
  // `keep_cache` in the open handlers and the follower's attribute-only notify both depend on
  // this: without it, pages cached before a change made elsewhere could go on being read.
  if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
  // Lets a folder listing carry each entry's attributes, which saves the kernel a lookup per name.
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  // The kernel sends truncates as setattr; an open with O_TRUNC needs no form of its own.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  reply_entry(req, fs_of(req).volume->lookup(item(req, parent), name));
}

// The count of references given back is not needed, since the volume keeps only cached attributes
// that can be fetched again. The kernel expects no answer to a forget, but `fuse_reply_none` must
// still be called to free the request.
void op_forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t) {
  fs_of(req).volume->forget(item(req, ino));
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
  for (std::size_t i = 0; i < count; ++i) fs_of(req).volume->forget(item(req, forgets[i].ino));
  fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  reply_attr(req, fs_of(req).volume->getattr(item(req, ino)));
}

// Rounds down to whole milliseconds. The seconds must not be negative, which `op_setattr` checks
// before calling.
std::uint64_t millis_of(const timespec& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

// One setattr may carry several changes. Each becomes a request of its own, in the order size,
// mode, time, and the last answer is the reply. The first failure ends the sequence, and changes
// already made stay.
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  Fs& fs = fs_of(req);
  Volume& v = *fs.volume;
  const std::uint64_t id = item(req, ino);
  // Owners are not stored: every item belongs to the mounting user, and giving one away is refused.
  if (((to_set & FUSE_SET_ATTR_UID) != 0 && attr->st_uid != fs.uid) ||
      ((to_set & FUSE_SET_ATTR_GID) != 0 && attr->st_gid != fs.gid)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  // Stays empty until a change has been made, which is how the end of the function knows that it
  // still has to read the attributes.
  std::optional<Result<WireAttr>> last;
  if ((to_set & FUSE_SET_ATTR_SIZE) != 0) {
    last = v.truncate(id, static_cast<std::uint64_t>(attr->st_size));
    if (!*last) return reply_attr(req, *last);
  }
  if ((to_set & FUSE_SET_ATTR_MODE) != 0) {
    last = v.set_mode(id, attr->st_mode & 07777);
    if (!*last) return reply_attr(req, *last);
  }
  if ((to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) != 0) {
    timespec when = attr->st_mtim;
    // For "now" this machine's clock is used in place of the time in `attr`.
    if ((to_set & FUSE_SET_ATTR_MTIME_NOW) != 0) ::clock_gettime(CLOCK_REALTIME, &when);
    // The protocol's time is an unsigned count of milliseconds, so a moment before 1970 has no
    // form in it; the cast in `millis_of` would turn -1 s into a huge number.
    if (when.tv_sec < 0) {
      fuse_reply_err(req, EINVAL);
      return;
    }
    last = v.set_modified(id, millis_of(when));
    if (!*last) return reply_attr(req, *last);
  }
  // Access and change times are not kept apart from the modification time.
  if (!last) last = v.getattr(id);
  reply_attr(req, *last);
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  auto t = fs_of(req).volume->readlink(item(req, ino));
  if (!t) {
    fuse_reply_err(req, t.error());
    return;
  }
  fuse_reply_readlink(req, t->c_str());
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  if (!S_ISREG(mode)) {
    fuse_reply_err(req, EPERM);  // devices, pipes and sockets have no form in the drive
    return;
  }
  Volume& v = *fs_of(req).volume;
  reply_entry(req, with_mode(v, v.create(item(req, parent), name), mode));
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  Volume& v = *fs_of(req).volume;
  reply_entry(req, with_mode(v, v.mkdir(item(req, parent), name), mode));
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  reply_done(req, fs_of(req).volume->unlink(item(req, parent), name));
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  reply_done(req, fs_of(req).volume->rmdir(item(req, parent), name));
}

// libfuse passes the link's target first, while the volume takes the folder and name first.
void op_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  reply_entry(req, fs_of(req).volume->symlink(item(req, parent), name, target));
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags) {
  // The protocol has no exchange of two names, and no whiteouts.
  if ((flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  reply_done(req, fs_of(req).volume->rename(item(req, parent), name, item(req, newparent), newname,
                                            (flags & RENAME_NOREPLACE) != 0));
}

void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
  fuse_reply_err(req, EPERM);  // an item has one name in the drive
}

void op_open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  // The object belongs to the open handle once the reply succeeds, and `op_release` frees it.
  fi->fh = reinterpret_cast<std::uint64_t>(new OpenFile);
  // The kernel's copy of the pages stays across opens; a change of size or time seen in an
  // attribute refresh drops it (FUSE_CAP_AUTO_INVAL_DATA).
  fi->keep_cache = 1;
  // A failed reply means that the open was interrupted and no release will follow, so the object
  // is freed here.
  if (fuse_reply_open(req, fi) != 0) delete reinterpret_cast<OpenFile*>(fi->fh);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  Volume& v = *fs_of(req).volume;
  const std::uint64_t dir = item(req, parent);
  auto made = v.create(dir, name);
  if (made) {
    made = with_mode(v, std::move(made), mode);
  } else if (made.error() == EEXIST && (fi->flags & O_EXCL) == 0) {
    // Another client made it between the kernel's lookup and this create: open that one.
    made = v.lookup(dir, name);
    if (made && made->kind == WireKind::Directory) made = std::unexpected(EISDIR);
    // The file found may already hold data that O_TRUNC asks to drop; an empty one costs no
    // request.
    if (made && (fi->flags & O_TRUNC) != 0 && made->size != 0) made = v.truncate(made->id, 0);
  }
  if (!made) {
    fuse_reply_err(req, made.error());
    return;
  }
  const auto e = entry_of(fs_of(req), *made);
  // Allocated only after the last step that can fail before the reply, so the error path above has
  // nothing to free.
  fi->fh = reinterpret_cast<std::uint64_t>(new OpenFile);
  fi->keep_cache = 1;
  if (fuse_reply_create(req, &e, fi) != 0) delete reinterpret_cast<OpenFile*>(fi->fh);
}

void op_read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info*) {
  auto bytes = fs_of(req).volume->read(item(req, ino), static_cast<std::uint64_t>(off), size);
  if (!bytes) {
    fuse_reply_err(req, bytes.error());
    return;
  }
  // A reply shorter than asked tells the kernel that the file ends there; a longer answer is cut
  // to `size`.
  fuse_reply_buf(req, reinterpret_cast<const char*>(bytes->data()), std::min(bytes->size(), size));
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, std::size_t size, off_t off, fuse_file_info* fi) {
  // Set before the request, so that a close after a failed write still asks for a flush.
  reinterpret_cast<OpenFile*>(fi->fh)->written.store(true, std::memory_order_relaxed);
  auto a = fs_of(req).volume->write(item(req, ino), static_cast<std::uint64_t>(off), bytes_of(buf, size));
  if (!a) {
    fuse_reply_err(req, a.error());
    return;
  }
  // The volume's write either succeeds or gives an error, so success is reported for the full size
  // and there are no short writes.
  fuse_reply_write(req, size);
}

// Runs at each close of a descriptor, so it can come several times for one open after a dup or
// fork. The flag is not cleared, and each such close of a written file sends its own request.
void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  // Closing a written file asks for its data to be made durable soon; fsync is what waits.
  if (!reinterpret_cast<OpenFile*>(fi->fh)->written.load(std::memory_order_relaxed)) {
    fuse_reply_err(req, 0);
    return;
  }
  reply_done(req, fs_of(req).volume->flush(item(req, ino), false));
}

// Comes once per open, after the last descriptor is closed, so no other handler still uses the
// object.
void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<OpenFile*>(fi->fh);
  fuse_reply_err(req, 0);
}

// The unnamed argument tells fdatasync from fsync; both are served alike, by waiting for the whole
// flush.
void op_fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  reply_done(req, fs_of(req).volume->flush(item(req, ino), true));
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Fs& fs = fs_of(req);
  const std::uint64_t id = item(req, ino);
  auto d = std::make_unique<OpenDir>();
  // Failing to learn the parent does not fail the open: ".." then keeps the root's inode, 1.
  if (auto self = fs.volume->getattr(id); self) d->parent = inode(fs, self->parent);
  auto entries = fs.volume->readdir(id);
  if (!entries) {
    fuse_reply_err(req, entries.error());
    return;
  }
  d->entries = std::move(*entries);
  fi->fh = reinterpret_cast<std::uint64_t>(d.get());
  // Ownership passes to the handle only if the reply went through. Otherwise no releasedir follows
  // and the unique_ptr frees the snapshot.
  if (fuse_reply_open(req, fi) == 0) (void)d.release();
}

// Entries from offset `off` on: 0 is ".", 1 "..", then the folder's entries in the daemon's order.
void list_dir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi, bool plus) {
  const Fs& fs = fs_of(req);
  const auto& d = *reinterpret_cast<OpenDir*>(fi->fh);
  std::vector<char> buf(size);
  std::size_t used = 0;
  const std::size_t total = d.entries.size() + 2;
  for (auto i = static_cast<std::size_t>(off); i < total; ++i) {
    std::string name;
    fuse_entry_param e{};
    if (i < 2) {
      name = i == 0 ? "." : "..";
      e.ino = i == 0 ? ino : d.parent;
      e.attr.st_ino = e.ino;
      e.attr.st_mode = S_IFDIR;
    } else {
      const auto& entry = d.entries[i - 2];
      name = entry.name;
      e = entry_of(fs, entry.attr);
    }
    // The offset stored with an entry is that of the one after it: a listing that stopped after
    // entry 4 goes on with `off` 5.
    const auto next = static_cast<off_t>(i + 1);
    // Both helpers return the space the entry needs even when it does not fit, and in that case
    // add nothing to the buffer. Comparing with the room left therefore detects a full buffer.
    std::size_t n = 0;
    if (plus) {
      n = fuse_add_direntry_plus(req, buf.data() + used, size - used, name.c_str(), &e, next);
    } else {
      n = fuse_add_direntry(req, buf.data() + used, size - used, name.c_str(), &e.attr, next);
    }
    if (n > size - used) break;  // no room: the kernel asks again from this entry
    used += n;
  }
  // With `off` at or past the end the loop adds nothing, and the empty reply tells the kernel that
  // the listing is complete.
  fuse_reply_buf(req, buf.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi) {
  list_dir(req, ino, size, off, fi, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi) {
  list_dir(req, ino, size, off, fi, true);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<OpenDir*>(fi->fh);
  fuse_reply_err(req, 0);
}

void op_fsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

void op_statfs(fuse_req_t req, fuse_ino_t) {
  auto s = fs_of(req).volume->statfs();
  if (!s) {
    fuse_reply_err(req, s.error());
    return;
  }
  // Sizes are reported in blocks of 4096 bytes, rounded down: 10,000 free bytes show as 2 blocks.
  constexpr std::uint64_t block = 4096;
  constexpr std::uint64_t spare_files = 1'000'000;
  struct statvfs st{};
  st.f_bsize = block;
  st.f_frsize = block;
  st.f_blocks = s->total_bytes / block;
  st.f_bfree = s->free_bytes / block;
  st.f_bavail = s->free_bytes / block;
  // The free count is a fixed figure added to the real one, so that total minus free still gives
  // the files in use: 250 files show as 1,000,250 in total with 1,000,000 free.
  st.f_files = s->files + spare_files;
  st.f_ffree = spare_files;
  st.f_favail = spare_files;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

void op_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, std::size_t size, int flags) {
  XattrPolicy policy = XattrPolicy::Any;
  if ((flags & XATTR_CREATE) != 0) policy = XattrPolicy::MustCreate;
  if ((flags & XATTR_REPLACE) != 0) policy = XattrPolicy::MustReplace;
  reply_done(req, fs_of(req).volume->setxattr(item(req, ino), name, bytes_of(value, size), policy));
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, std::size_t size) {
  auto value = fs_of(req).volume->getxattr(item(req, ino), name);
  if (!value) {
    fuse_reply_err(req, value.error());
    return;
  }
  // A size of 0 asks only for the length, so that the caller can allocate a buffer and ask again.
  // ERANGE tells it that the buffer is too small, as when the value grew in between.
  if (size == 0) {
    fuse_reply_xattr(req, value->size());
  } else if (value->size() > size) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, reinterpret_cast<const char*>(value->data()), value->size());
  }
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, std::size_t size) {
  auto names = fs_of(req).volume->listxattr(item(req, ino));
  if (!names) {
    fuse_reply_err(req, names.error());
    return;
  }
  // The names are joined with a NUL after each, the last included, and the size counts those too:
  // "a" and "bc" take 5 bytes.
  std::string list;
  for (const auto& n : *names) {
    list += n;
    list += '\0';
  }
  if (size == 0) {
    fuse_reply_xattr(req, list.size());
  } else if (list.size() > size) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, list.data(), list.size());
  }
}

void op_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  reply_done(req, fs_of(req).volume->removexattr(item(req, ino), name));
}

// Requests without a handler here are answered by libfuse itself. No `access` is set, since
// `default_permissions` has the kernel check the mode bits.
fuse_lowlevel_ops operations() {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.forget = op_forget;
  ops.forget_multi = op_forget_multi;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.readlink = op_readlink;
  ops.mknod = op_mknod;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.readdirplus = op_readdirplus;
  ops.releasedir = op_releasedir;
  ops.fsyncdir = op_fsyncdir;
  ops.statfs = op_statfs;
  ops.setxattr = op_setxattr;
  ops.getxattr = op_getxattr;
  ops.listxattr = op_listxattr;
  ops.removexattr = op_removexattr;
  return ops;
}

}  // namespace

std::expected<void, std::string> check_mountpoint(const std::filesystem::path& mountpoint) {
  struct stat st{};
  // lstat does not follow a symbolic link, so a link to a folder is refused as not being a folder.
  if (::lstat(mountpoint.c_str(), &st) != 0)
    return std::unexpected(mountpoint.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(mountpoint.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(mountpoint.string() + " is not this user's own folder");
  return {};
}

// The set-up is nested: session, signal handlers, mount. Once the session exists, a failure is
// noted in `failure` instead of returned, so that the steps that did succeed are undone below.
std::expected<void, std::string> serve(Volume& volume, const ServeOptions& options) {
  if (auto ok = check_mountpoint(options.mountpoint); !ok) return ok;
  Fs fs{&volume, ::geteuid(), ::getegid(), options.cache_seconds};
  const auto ops = operations();
  // The first element stands for the program name, which libfuse does not read as an option. The
  // handlers do not check permission bits themselves, so `default_permissions` is what enforces
  // them.
  std::vector<std::string> argv = {"vornfs", "-o",
                                   "subtype=" + std::string(mount_type) + ",fsname=" + options.resource +
                                       ",default_permissions"};
  if (options.debug) argv.emplace_back("-d");
  std::vector<char*> raw;
  // These pointers lead into the strings of `argv`, which must not grow or change from here on and
  // must outlive `args`.
  for (auto& a : argv) raw.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(raw.size()), raw.data());
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, &fs);
  if (se == nullptr) return std::unexpected("could not start a FUSE session");
  std::string failure;
  if (fuse_set_signal_handlers(se) != 0) {
    failure = "could not install the signal handlers";
  } else {
    if (fuse_session_mount(se, options.mountpoint.c_str()) != 0) {
      failure = "could not mount at " + options.mountpoint.string();
    } else {
      FuseKernelCache kernel(se);
      // Declared after `kernel`, to which it holds a reference, so it is destroyed first; both go
      // before the session does.
      ChangeFollower follower(volume, kernel);
      if (options.follow_changes) follower.start();
      fuse_loop_config* config = fuse_loop_cfg_create();
      fuse_loop_cfg_set_clone_fd(config, 0);
      // Up to 16 threads serve requests, so one slow transfer does not hold up the rest, and
      // handlers may run at the same time as each other.
      fuse_loop_cfg_set_max_threads(config, 16);
      if (fuse_session_loop_mt(se, config) != 0 && !fuse_session_exited(se)) failure = "the FUSE loop failed";
      fuse_loop_cfg_destroy(config);
      // The follower's long poll ends with the connection; it must be gone before the session is.
      volume.disconnect();
      follower.stop();
      // Done after the follower's thread has ended, so none of its notify calls can meet an
      // unmounted session.
      fuse_session_unmount(se);
    }
    fuse_remove_signal_handlers(se);
  }
  // Reached on each path once the session was created, whether or not the handlers or the mount
  // succeeded.
  fuse_session_destroy(se);
  fuse_opt_free_args(&args);
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

}  // namespace vorn::fskit_module
