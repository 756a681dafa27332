// `Cache`: the chunk cache in front of the engine's chunk store — the memory tier (`L1`), the disk
// tier (`L2`), the registry of chunks being fetched, the records of what a prefetch brought in,
// and the counters. `CachedStore` is the store layer that reads through it.
//
// Every chunk the cache hands out was verified against its key: the memory tier holds only
// verified bytes, and disk and store copies are verified before anyone sees them. A disk copy
// whose bytes no longer match its key (a file cut short by a crash, changed in place, replaced) is
// dropped and the chunk is fetched again; it is never served. Every disk hit is hashed, in the
// same pass that reads it, since a file that seems unchanged may still have decayed under it; a
// file larger than any stored chunk is refused unread.
//
// Ownership: one `Cache`, shared by reference counting, lives as long as the engine; the cached
// store, the upload side, the pinner and the upkeep calls share it. It borrows the blocking pool,
// which must outlive it.
//
// A chunk fetched from the store goes to its reader as soon as it is verified; its disk copy is
// written beside, by a task of its own, while fewer than `write_behind_bytes` wait to be written
// (past that, the reader writes it before it goes on, so a slow disk holds the readers back
// rather than memory growing). A chunk waiting for its disk copy is served from memory to any
// reader that asks meanwhile, even when the memory tier has let it go. An upkeep call that drops
// a chunk (delete, evict, clear) drops its pending copy too: the copy is never recorded.
//
// Locks: "l1" (inside `L1`), "l2" (inside `L2`), "inflight", "prefetched" and "writing" are
// std::mutexes, each held for a short stretch without waiting on anything; `stats` nests "l1" and
// "l2" (one at a time) under "prefetched", and recording a written copy takes "l2" under
// "writing"; nothing takes "writing" or "prefetched" under another. The per-key asynchronous
// mutex of the in-flight registry is held across waits (the second looks and the fetch), so
// readers of one chunk queue first come, first served behind its fetcher, and a memory hit takes
// none of the locks a fetch holds. Disk reads, writes, renames and removals run on the blocking
// pool, except the upkeep calls documented as removing files on the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "vorn/model/hash.h"
#include "vorn/model/seal.h"
#include "vorn/platform/io.h"
#include "vorn/runtime/clock.h"
#include "vorn/runtime/sync.h"
#include "vorn/storage/blob_store.h"
#include "vorn/storage/cache/l1.h"
#include "vorn/storage/cache/l2.h"
#include "vorn/storage/cache_options.h"
#include "vorn/storage/opened_chunks.h"

namespace vorn::storage {

// Thirteen counters, zero at open, each raised with a relaxed atomic add.
struct CacheCounters {
  std::atomic<std::uint64_t> l1_hits{0};
  std::atomic<std::uint64_t> l2_hits{0};
  std::atomic<std::uint64_t> origin_fetches{0};
  std::atomic<std::uint64_t> l1_evictions{0};
  std::atomic<std::uint64_t> l2_evictions{0};
  std::atomic<std::uint64_t> l2_space_skips{0};
  std::atomic<std::uint64_t> l2_write_failures{0};
  std::atomic<std::uint64_t> origin_verify_failures{0};
  std::atomic<std::uint64_t> l2_verify_failures{0};
  std::atomic<std::uint64_t> prefetches{0};
  std::atomic<std::uint64_t> prefetch_useful{0};
  std::atomic<std::uint64_t> prefetch_skips{0};
  std::atomic<std::uint64_t> coalesced{0};
};

struct CacheStats {
  std::uint64_t l1_hits = 0, l2_hits = 0, origin_fetches = 0, l1_evictions = 0, l2_evictions = 0,
                l2_space_skips = 0, l2_write_failures = 0, origin_verify_failures = 0, l2_verify_failures = 0,
                prefetches = 0, prefetch_useful = 0, prefetch_skips = 0, coalesced = 0;
  std::uint64_t prefetch_unread = 0;
  std::uint64_t l1_bytes = 0, l1_max_bytes = 0;
  std::uint64_t l2_bytes = 0, l2_entries = 0, l2_max_bytes = 0;
  std::optional<std::uint64_t> l2_free_bytes;
  std::uint64_t pinned_bytes = 0, pinned_entries = 0;
  bool pins_over_budget = false;
  friend bool operator==(const CacheStats&, const CacheStats&) = default;
};

class Cache : public std::enable_shared_from_this<Cache> {
 public:
  using Flight = std::shared_ptr<runtime::AsyncMutex>;
  // At most this many prefetch records; one more empties the map.
  static constexpr std::size_t prefetched_limit = 65536;
  // At most this many bytes of fetched chunks wait for their disk copies at once.
  static constexpr std::uint64_t write_behind_bytes = 128ull << 20;

  // Opens the disk tier (its I/O error is the result), logs "disk cache open" and makes the
  // memory tier. `pool` runs the disk work and must outlive the cache. The disk tier's files are
  // made, renamed and removed through `disk` (the system's own when none).
  [[nodiscard]] static platform::IoResult<std::shared_ptr<Cache>> open(
      const CacheOptions& options, boost::asio::thread_pool& pool,
      std::shared_ptr<runtime::Clock> clock = runtime::real_clock(),
      std::shared_ptr<SpaceProbe> space = system_space(), platform::SharedFs disk = nullptr);

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // ---- Reading and filling -------------------------------------------------------------------
  // A memory hit (verified bytes); promotes the disk entry when the previous read or insert was
  // a second or more ago and the read does not belong to a recent prefetch.
  std::optional<SharedBytes> l1_get(const model::ShardKey& key);
  // As `l1_get`, for the opened form kept beside a sealed entry (same counters and promotion).
  std::optional<SharedBytes> l1_get_opened(const model::ShardKey& key, std::uint32_t version);
  // A disk hit, read whole and hashed in one pass on the blocking pool, then kept in memory. A
  // copy that cannot be read or does not verify is evicted and the answer is nothing.
  boost::asio::awaitable<std::optional<SharedBytes>> l2_get(model::ShardKey key);
  // True when this read belongs to a recent prefetch (and so must not promote the disk entry).
  bool note_hit(const model::ShardKey& key);
  // The number of memory entries evicted.
  std::uint64_t populate_l1(const model::ShardKey& key, SharedBytes bytes);
  // Writes the chunk to disk when the room tests allow; never fails: no room or a failed write
  // is counted and logged, and the chunk is simply not on disk.
  boost::asio::awaitable<void> populate_l2(model::ShardKey key, SharedBytes bytes, bool pin);
  // Hands a fetched chunk's disk copy to a task of its own on `ex` (as `populate_l2`, unpinned)
  // and answers true; false, with nothing started, when the pending copies already hold
  // `write_behind_bytes` (the caller then writes it itself).
  bool write_behind(const boost::asio::any_io_executor& ex, const model::ShardKey& key, SharedBytes bytes);
  // The bytes of a chunk whose disk copy is still being written (verified when fetched).
  std::optional<SharedBytes> pending_copy(const model::ShardKey& key);
  // `pending_copy` served as a memory hit: counted as one, and put back into memory.
  std::optional<SharedBytes> pending_hit(const model::ShardKey& key);
  // Forgets the pending copy of `key`, if any: it is not recorded once written.
  void drop_pending(const model::ShardKey& key);
  // Returns once no disk copy is pending (shutdown, and tests that look at the disk tier).
  boost::asio::awaitable<void> writes_settled();
  void note_room_returned();
  boost::asio::awaitable<void> evict_l2(model::ShardKey key);
  boost::asio::awaitable<void> delete_all(std::vector<std::filesystem::path> paths);
  // Warms a disk copy into memory (a prefetch of a chunk on disk): true when it was loaded.
  boost::asio::awaitable<bool> warm(model::ShardKey key);
  // Records a prefetch of a chunk found in neither tier (emptying the map when it is full).
  void note_prefetch(const model::ShardKey& key);

  // ---- The in-flight registry, under "inflight" ---------------------------------------------
  Flight flight_lock(const model::ShardKey& key);
  void flight_done(const model::ShardKey& key);
  bool is_in_flight(const model::ShardKey& key) const;

  CacheStats stats() const;

  // ---- Upkeep -------------------------------------------------------------------------------
  void pin_keys(const std::vector<model::ShardKey>& keys);
  // Removes the released files on the calling thread; with `drop`, also drops the keys from memory.
  void unpin_keys(const std::vector<model::ShardKey>& keys, bool drop);
  bool is_on_disk(const model::ShardKey& key) const { return l2_->contains(key); }
  Room has_room_for(std::uint64_t n) const { return l2_->has_room_for(n); }
  std::uint64_t evictable_bytes() const { return l2_->evictable_bytes(); }
  // The bytes whose files were removed (on the calling thread).
  std::uint64_t evict_keys(const std::vector<model::ShardKey>& keys);
  std::uint64_t evict_unused(const std::set<std::string, std::less<>>& keep);
  std::uint64_t reclaim_bytes(std::uint64_t n);
  // The periodic pass: the reserve, then the ceiling; files removed on the blocking pool.
  boost::asio::awaitable<std::uint64_t> reclaim();
  // Empties memory, the disk cache (pinned entries too with `all`) and the prefetch records.
  void clear_with(bool all);

  L1& l1() { return *l1_; }
  L2& l2() { return *l2_; }
  const L2& l2() const { return *l2_; }
  CacheCounters& counters() { return counters_; }
  const std::filesystem::path& dir() const { return dir_; }
  boost::asio::thread_pool& pool() { return pool_; }

 private:
  Cache(const CacheOptions& options, std::unique_ptr<L2> l2, boost::asio::thread_pool& pool,
        std::shared_ptr<runtime::Clock> clock, platform::SharedFs disk);
  // Removes files one by one, ignoring failures; the bytes of those removed.
  std::uint64_t remove_sized(const std::vector<std::pair<std::filesystem::path, std::uint64_t>>& victims);
  void remove_files(const std::vector<std::filesystem::path>& paths);
  // Folder, temporary file (created exclusively), rename; on the blocking pool. The error's text.
  boost::asio::awaitable<std::optional<std::string>> persist(model::ShardKey key, SharedBytes bytes);
  // `populate_l2`; with a ticket, the copy is recorded only while its pending entry stands.
  boost::asio::awaitable<void> fill_l2(model::ShardKey key, SharedBytes bytes, bool pin, std::uint64_t ticket);
  static boost::asio::awaitable<void> write_pending(std::shared_ptr<Cache> self, model::ShardKey key,
                                                    SharedBytes bytes, std::uint64_t ticket);
  // Records a written copy if its pending entry is still the one with `ticket` (true), and ends
  // that entry; the victims of the record go to `victims`.
  bool record_pending(const model::ShardKey& key, std::uint64_t ticket, std::uint64_t n,
                      std::vector<std::filesystem::path>& victims);
  // Forgets the pending copies of the keys `drop` answers true for (under "writing").
  void drop_pending_if(const std::function<bool(const model::ShardKey&)>& drop);

  const std::filesystem::path dir_;
  const bool track_held_back_;
  boost::asio::thread_pool& pool_;
  std::shared_ptr<runtime::Clock> clock_;
  const platform::SharedFs disk_;
  std::unique_ptr<L2> l2_;
  std::unique_ptr<L1> l1_;
  CacheCounters counters_;
  std::atomic<bool> disk_full_{false};

  mutable std::mutex inflight_mutex_;  // "inflight": guards inflight_
  std::unordered_map<model::ShardKey, Flight> inflight_;
  mutable std::mutex prefetched_mutex_;  // "prefetched": guards prefetched_
  std::unordered_map<std::string, std::optional<runtime::Clock::Instant>> prefetched_;
  // Whether prefetched_ holds any record, set under the mutex with each change: hits read it
  // first, so that a cache no prefetch is waiting on takes no lock beside the memory tier's.
  std::atomic<bool> any_prefetched_{false};

  // A fetched chunk whose disk copy a task is writing; the ticket tells that task's entry apart
  // from a later one of the same key.
  struct PendingCopy {
    SharedBytes bytes;
    std::uint64_t ticket = 0;
  };
  mutable std::mutex writing_mutex_;  // "writing": guards pending_, pending_bytes_, next_ticket_, writers_
  std::unordered_map<model::ShardKey, PendingCopy> pending_;
  std::uint64_t pending_bytes_ = 0;
  std::uint64_t next_ticket_ = 1;
  // The tasks writing copies, counted from their start to their end (also those whose entry
  // was dropped), and set whenever that count is zero.
  std::size_t writers_ = 0;
  runtime::Event writers_idle_;
};

// The store layer that reads through the cache: one fetch per chunk however many readers wait,
// verified bytes only. Errors of the store below pass through unchanged; a chunk the store hands
// back damaged twice is `Corrupt`.
class CachedStore final : public BlobStore, public OpenedChunks {
 public:
  CachedStore(SharedStore inner, std::shared_ptr<Cache> cache) : inner_(std::move(inner)), cache_(std::move(cache)) {}

  Task<void> put(model::ShardKey key, SharedBytes bytes) override;
  Task<SharedBytes> get(model::ShardKey key) override;
  Task<std::optional<std::uint64_t>> head(model::ShardKey key) override;
  Task<void> delete_(model::ShardKey key) override;
  Task<void> prefetch(model::ShardKey key) override;
  Task<std::optional<std::uint64_t>> head_origin(model::ShardKey key) override;
  Task<SharedBytes> get_origin(model::ShardKey key) override;
  bool verifies_reads() const override { return true; }

  std::optional<SharedBytes> opened(const model::ShardKey& key, std::uint32_t version) override {
    return cache_->l1_get_opened(key, version);
  }
  void keep_opened(const model::ShardKey& key, std::uint32_t version, SharedBytes plain) override {
    cache_->l1().keep_opened(key, version, std::move(plain));
  }

  // The store below, verified: a damaged copy is fetched once more.
  Task<SharedBytes> origin_get(model::ShardKey key);

  const std::shared_ptr<Cache>& cache() const { return cache_; }
  const SharedStore& inner() const { return inner_; }

 private:
  SharedStore inner_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace vorn::storage
