/*
 * Wraps SQLite's default VFS so that a test can stop writes at a chosen call and then rebuild the
 * files as a power loss might leave them. The real files get successful writes at once, while a
 * shadow record of each tracked file keeps its last synced bytes and the changes since. Writes,
 * truncations, syncs and deletes go through one counter that decides whether the power is still
 * on; reads, locks and closes pass straight on. Restoring rewrites the files from the shadow
 * records and needs every handle closed first, whereas resetting accepts open ones.
 */
#include "vorn/kv/testing/power_cut_vfs.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "vorn/base/check.h"

namespace vorn::kv::testing {
namespace {

struct Op {
  bool truncate = false;
  std::int64_t offset = 0;  // the new size for a truncation
  std::string data;
};

// Contents as of the last sync, plus the changes since in the order they were made.
// `durable_exists` tells a file that would be missing after a cut from one that would be there but
// empty.
struct Tracked {
  bool durable_exists = false;
  std::string durable;
  std::vector<Op> pending;
  int handles = 0;
};

void apply_op(std::string& s, const Op& op) {
  auto off = static_cast<std::size_t>(op.offset);
  if (op.truncate) {
    s.resize(off, '\0');
    return;
  }
  // A write past the end leaves zeros in the gap, as in a real file: 10 bytes at offset 100 of a
  // 50-byte string make it 110 long, with zeros at 50 to 99.
  if (s.size() < off + op.data.size()) s.resize(off + op.data.size(), '\0');
  std::memcpy(s.data() + off, op.data.data(), op.data.size());
}

bool read_whole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

struct PowerCutVfs::Impl {
  // The SQLite structure comes first here and in File, so the pointer SQLite passes back can be
  // cast to the whole object by `of`.
  struct Vfs {
    sqlite3_vfs vfs;
    Impl* impl;
  };
  struct File {
    sqlite3_file base;
    Impl* impl;
    Tracked* tracked;  // null for untracked files
    // The default VFS's own file object lies directly behind this one, in the same block;
    // `szOsFile` is set to the sum of both sizes so that SQLite allocates room for the pair.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  std::string name;
  sqlite3_vfs* real = nullptr;
  Vfs vfs{};
  sqlite3_io_methods methods{};

  mutable std::mutex lock;
  // A std::map keeps its nodes in place, so the Tracked pointers held by open files survive the
  // adding of other paths.
  std::map<std::string, Tracked> files;
  std::uint64_t op_count = 0;
  std::uint64_t sync_count = 0;
  std::uint64_t cut_at = 0;  // 0: not armed
  bool cut = false;
  std::function<void()> hook;

  // Counts one mutating call; false when the power is (now) off.
  bool power_on_for_op() {
    // The caller holds the lock. Failed calls count too. With 10 calls made, cut_after(3) sets
    // `cut_at` to 13: calls 11 and 12 succeed, 13 trips the cut and runs the hook, and later ones
    // stop at `cut`, so the hook runs once per cut.
    ++op_count;
    if (cut) return false;
    if (cut_at != 0 && op_count >= cut_at) {
      cut = true;
      if (hook) hook();
      return false;
    }
    return true;
  }

  static Impl* of(sqlite3_vfs* v) { return reinterpret_cast<Vfs*>(v)->impl; }
  static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  static int x_open(sqlite3_vfs* v, sqlite3_filename zname, sqlite3_file* f, int flags, int* out_flags) {
    Impl* self = of(v);
    File* file = of(f);
    file->impl = self;
    file->tracked = nullptr;
    // SQLite calls xClose even after a failed open if pMethods is set, so it stays null until the
    // open has succeeded.
    file->base.pMethods = nullptr;
    const char* name = zname;
    // Writes to files that aren't tracked still count toward the cut.
    bool track = name != nullptr && (flags & SQLITE_OPEN_DELETEONCLOSE) == 0 &&
                 (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL)) != 0;
    Tracked* t = nullptr;
    if (track) {
      std::lock_guard l(self->lock);
      auto [it, fresh] = self->files.try_emplace(name);
      t = &it->second;
      // Read before the real open, which may create the file, so a new file starts as not yet
      // durable. A path opened again keeps its entry, along with the changes not yet synced.
      if (fresh) t->durable_exists = read_whole(name, t->durable);
    }
    int rc = self->real->xOpen(self->real, zname, file->real(), flags, out_flags);
    if (rc != SQLITE_OK) {
      // x_close won't run for this file, so the inner one is closed here if the default VFS has
      // set its methods.
      if (file->real()->pMethods != nullptr) file->real()->pMethods->xClose(file->real());
      return rc;
    }
    if (t != nullptr) {
      std::lock_guard l(self->lock);
      ++t->handles;
    }
    file->tracked = t;
    file->base.pMethods = &self->methods;
    return SQLITE_OK;
  }

  static int x_delete(sqlite3_vfs* v, const char* zname, int sync_dir) {
    Impl* self = of(v);
    {
      std::lock_guard l(self->lock);
      if (!self->power_on_for_op()) return SQLITE_IOERR_DELETE;
      if (auto it = self->files.find(zname); it != self->files.end()) {
        if (it->second.handles == 0) {
          self->files.erase(it);
        } else {
          // Open handles still point at this entry, so it is emptied in place and keeps its count.
          it->second = Tracked{false, {}, {}, it->second.handles};
        }
      }
    }
    return self->real->xDelete(self->real, zname, sync_dir);
  }

  static int x_close(sqlite3_file* f) {
    File* file = of(f);
    if (file->tracked != nullptr) {
      std::lock_guard l(file->impl->lock);
      --file->tracked->handles;
    }
    return file->real()->pMethods->xClose(file->real());
  }
  static int x_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
    return of(f)->real()->pMethods->xRead(of(f)->real(), buf, amt, off);
  }
  static int x_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
    File* file = of(f);
    std::lock_guard l(file->impl->lock);
    if (!file->impl->power_on_for_op()) return SQLITE_IOERR_WRITE;
    // The lock is held over the real write, so that `pending` has the same order as the writes to
    // the file.
    int rc = file->real()->pMethods->xWrite(file->real(), buf, amt, off);
    if (rc == SQLITE_OK && file->tracked != nullptr)
      file->tracked->pending.push_back(Op{false, off, std::string(static_cast<const char*>(buf), static_cast<std::size_t>(amt))});
    return rc;
  }
  static int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    File* file = of(f);
    std::lock_guard l(file->impl->lock);
    if (!file->impl->power_on_for_op()) return SQLITE_IOERR_TRUNCATE;
    int rc = file->real()->pMethods->xTruncate(file->real(), size);
    if (rc == SQLITE_OK && file->tracked != nullptr) file->tracked->pending.push_back(Op{true, size, {}});
    return rc;
  }
  static int x_sync(sqlite3_file* f, int) {
    File* file = of(f);
    std::lock_guard l(file->impl->lock);
    if (!file->impl->power_on_for_op()) return SQLITE_IOERR_FSYNC;
    ++file->impl->sync_count;
    if (Tracked* t = file->tracked) {
      // Applied in order, since a later write may overlap an earlier one. From here on restore
      // starts from these contents.
      for (const auto& op : t->pending) apply_op(t->durable, op);
      t->pending.clear();
      t->durable_exists = true;
    }
    return SQLITE_OK;
  }
  static int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return of(f)->real()->pMethods->xFileSize(of(f)->real(), size);
  }
  static int x_lock(sqlite3_file* f, int level) { return of(f)->real()->pMethods->xLock(of(f)->real(), level); }
  static int x_unlock(sqlite3_file* f, int level) { return of(f)->real()->pMethods->xUnlock(of(f)->real(), level); }
  static int x_check_reserved(sqlite3_file* f, int* out) {
    return of(f)->real()->pMethods->xCheckReservedLock(of(f)->real(), out);
  }
  static int x_file_control(sqlite3_file* f, int op, void* arg) {
    return of(f)->real()->pMethods->xFileControl(of(f)->real(), op, arg);
  }
  static int x_sector_size(sqlite3_file* f) { return of(f)->real()->pMethods->xSectorSize(of(f)->real()); }
  static int x_device_characteristics(sqlite3_file* f) {
    return of(f)->real()->pMethods->xDeviceCharacteristics(of(f)->real());
  }
  static int x_shm_map(sqlite3_file* f, int pg, int pgsz, int extend, void volatile** p) {
    return of(f)->real()->pMethods->xShmMap(of(f)->real(), pg, pgsz, extend, p);
  }
  static int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return of(f)->real()->pMethods->xShmLock(of(f)->real(), offset, n, flags);
  }
  static void x_shm_barrier(sqlite3_file* f) { of(f)->real()->pMethods->xShmBarrier(of(f)->real()); }
  static int x_shm_unmap(sqlite3_file* f, int del) { return of(f)->real()->pMethods->xShmUnmap(of(f)->real(), del); }
};

PowerCutVfs::PowerCutVfs(std::string name) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.name = std::move(name);
  m.real = sqlite3_vfs_find(nullptr);
  VORN_CHECK(m.real != nullptr, "no default SQLite VFS");
  // Everything but opening and deleting goes straight to the default VFS, which reads only its
  // own pAppData from the structure it is handed.
  m.vfs.vfs = *m.real;
  m.vfs.vfs.iVersion = m.real->iVersion;
  m.vfs.vfs.szOsFile = static_cast<int>(sizeof(Impl::File)) + m.real->szOsFile;
  m.vfs.vfs.pNext = nullptr;
  // SQLite keeps this pointer without copying the name, so `m.name` must not change while the VFS
  // is registered.
  m.vfs.vfs.zName = m.name.c_str();
  m.vfs.vfs.xOpen = &Impl::x_open;
  m.vfs.vfs.xDelete = &Impl::x_delete;
  m.vfs.impl = &m;
  m.methods.iVersion = 2;  // shared memory, no memory-mapped reads
  m.methods.xClose = &Impl::x_close;
  m.methods.xRead = &Impl::x_read;
  m.methods.xWrite = &Impl::x_write;
  m.methods.xTruncate = &Impl::x_truncate;
  m.methods.xSync = &Impl::x_sync;
  m.methods.xFileSize = &Impl::x_file_size;
  m.methods.xLock = &Impl::x_lock;
  m.methods.xUnlock = &Impl::x_unlock;
  m.methods.xCheckReservedLock = &Impl::x_check_reserved;
  m.methods.xFileControl = &Impl::x_file_control;
  m.methods.xSectorSize = &Impl::x_sector_size;
  m.methods.xDeviceCharacteristics = &Impl::x_device_characteristics;
  m.methods.xShmMap = &Impl::x_shm_map;
  m.methods.xShmLock = &Impl::x_shm_lock;
  m.methods.xShmBarrier = &Impl::x_shm_barrier;
  m.methods.xShmUnmap = &Impl::x_shm_unmap;
  VORN_CHECK(sqlite3_vfs_register(&m.vfs.vfs, 0) == SQLITE_OK, "registering the power-cut VFS");
}

// The registered structure lives inside `impl_`, so it leaves SQLite's list before the members are
// destroyed. Connections that use it must be closed by then.
PowerCutVfs::~PowerCutVfs() { sqlite3_vfs_unregister(&impl_->vfs.vfs); }

const std::string& PowerCutVfs::name() const { return impl_->name; }

void PowerCutVfs::cut_after(std::uint64_t n) {
  std::lock_guard l(impl_->lock);
  impl_->cut_at = impl_->op_count + (n == 0 ? 1 : n);
}

void PowerCutVfs::cut_now() {
  std::lock_guard l(impl_->lock);
  impl_->cut = true;
}

void PowerCutVfs::on_cut(std::function<void()> hook) {
  std::lock_guard l(impl_->lock);
  impl_->hook = std::move(hook);
}

bool PowerCutVfs::is_cut() const {
  std::lock_guard l(impl_->lock);
  return impl_->cut;
}

std::uint64_t PowerCutVfs::ops() const {
  std::lock_guard l(impl_->lock);
  return impl_->op_count;
}

std::uint64_t PowerCutVfs::syncs() const {
  std::lock_guard l(impl_->lock);
  return impl_->sync_count;
}

void PowerCutVfs::restore(Loss loss, std::uint64_t seed) {
  std::lock_guard l(impl_->lock);
  // One generator serves all files, and the map goes through them in path order, so the same seed
  // over the same recorded changes gives the same result.
  std::mt19937_64 rng(seed);
  for (auto& [path, t] : impl_->files) {
    VORN_CHECK(t.handles == 0, "power-cut VFS restored while a file is open: " + path);
    std::string content = t.durable;
    bool kept_any = false;
    if (loss != Loss::All) {
      constexpr std::size_t sector = 512;
      for (const auto& op : t.pending) {
        // 0 loses the change, 1 keeps it whole, 2 tears it. Loss::Some draws only 0 or 1.
        auto fate = rng() % (loss == Loss::Torn ? 3 : 2);
        if (fate == 0) continue;
        kept_any = true;
        // A truncation or a write of at most 512 bytes isn't split, so fate 2 applies it whole.
        if (fate == 1 || op.truncate || op.data.size() <= sector) {
          apply_op(content, op);
          continue;
        }
        // Torn: some sectors of the write made it, others kept their old bytes.
        for (std::size_t at = 0; at < op.data.size(); at += sector) {
          if (rng() % 2 == 0) continue;
          // A 4096-byte write falls into 8 pieces, each kept or lost on its own draw; the piece at
          // 1024 lands at `op.offset` + 1024. substr shortens a last partial piece.
          apply_op(content, Op{false, op.offset + static_cast<std::int64_t>(at), op.data.substr(at, sector)});
        }
      }
    }
    // A file that was never durable and kept no change goes away; one that was durable is written
    // back even when empty.
    if (!t.durable_exists && !kept_any) {
      ::unlink(path.c_str());
    } else {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      VORN_CHECK(out.good(), "power-cut VFS could not write back " + path);
    }
    // The index of the WAL lived in shared memory: gone with the power.
    ::unlink((path + "-shm").c_str());
    // SQLite names the index after the database, so "a.db-wal" leads to "a.db-shm" once its last
    // four characters are dropped.
    if (path.ends_with("-wal")) ::unlink((path.substr(0, path.size() - 4) + "-shm").c_str());
  }
  impl_->files.clear();
  impl_->op_count = 0;
  impl_->sync_count = 0;
  impl_->cut_at = 0;
  impl_->cut = false;
}

void PowerCutVfs::reset() {
  std::lock_guard l(impl_->lock);
  // Open files stay tracked (their handles point at their entries), from their present contents.
  for (auto it = impl_->files.begin(); it != impl_->files.end();) {
    if (it->second.handles == 0) {
      it = impl_->files.erase(it);
      continue;
    }
    // The real file already holds the writes not yet synced, so those now count as durable and
    // `pending` can be emptied.
    it->second.durable_exists = read_whole(it->first, it->second.durable);
    it->second.pending.clear();
    ++it;
  }
  impl_->op_count = 0;
  impl_->sync_count = 0;
  impl_->cut_at = 0;
  // A hook set by on_cut stays in place, here as after a restore.
  impl_->cut = false;
}

}  // namespace vorn::kv::testing
