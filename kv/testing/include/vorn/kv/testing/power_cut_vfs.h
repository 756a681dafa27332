// A SQLite VFS for tests that simulates losing power.
//
// It passes every call through to the default VFS ("unix"), and keeps, for every named file it
// opens, the file's contents as of its last sync and the list of writes and truncations since.
// `cut_after(n)` arms a cut: the n-th mutating call from then on (a write, a truncation or a sync)
// fails, and so does every one after it, as on a machine whose power went at that moment: SQLite
// sees I/O errors and nothing more reaches the disk. Once every connection is closed, `restore`
// brings the power back: each file is put back to its synced contents, with none of the later
// writes (`Loss::All`) or a random subset of them applied in order (`Loss::Some`, a disk that
// wrote some of its cache before it lost power; `Loss::Torn`, one that also tore writes between
// sectors). "-shm" files are removed (shared memory does not
// survive a power cut; SQLite rebuilds it from the WAL).
//
// Syncs are not passed through: the shim itself decides what survives, so tests run at memory
// speed. Deleting a file counts as durable at once. Files without a name (temporary files) are
// not tracked.
//
// One object registers one VFS under its name (not as the default) and unregisters it when
// destroyed; use the name in `kv::Options::vfs`. Thread-safe: one mutex guards the tracked files
// and the counters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vorn::kv::testing {

enum class Loss : std::uint8_t {
  All,   // no write after the last sync reached the disk
  Some,  // each write after the last sync reached it whole or not at all
  Torn,  // each reached it whole, not at all, or in some of its 512-byte sectors only
};

class PowerCutVfs {
 public:
  explicit PowerCutVfs(std::string name);
  ~PowerCutVfs();
  PowerCutVfs(const PowerCutVfs&) = delete;
  PowerCutVfs& operator=(const PowerCutVfs&) = delete;

  const std::string& name() const;

  // The n-th mutating call from now (n >= 1) is the first to fail.
  void cut_after(std::uint64_t n);
  void cut_now();
  bool is_cut() const;
  // Called once when an armed cut trips (not by `cut_now`), with the VFS's lock held: so one cut
  // can stop another device (a power-cut file system) at the same moment. It must not call back
  // into this VFS.
  void on_cut(std::function<void()> hook);
  // Mutating calls seen since the last `restore` or `reset`.
  std::uint64_t ops() const;
  // Syncs seen since the last `restore` or `reset`.
  std::uint64_t syncs() const;

  // Power comes back (see above). Every file must be closed. Afterwards nothing is cut, and the
  // restored contents count as synced.
  void restore(Loss loss, std::uint64_t seed);
  // Clears the cut and forgets every file, leaving the files as they are; a file still open
  // stays tracked, with its present contents counted as synced.
  void reset();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::kv::testing
