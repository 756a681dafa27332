/*
 * Keeps chunks in a memory tier and a disk tier in front of an inner store. A read tries memory,
 * then copies still waiting to be written, then disk, then the origin; a per-key flight mutex lets
 * readers who arrive during a fetch share its result. Fetched bytes are checked, put in memory and
 * handed to the reader while a background task writes the disk copy. Such a copy sits in
 * `pending_` under a ticket, and dropping the entry is how a delete or clear stops the running
 * write from being recorded. Prefetched chunks are tracked apart so that their first use does not
 * promote them.
 */
#include "vorn/storage/cache/cache.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "vorn/base/check.h"
#include "vorn/base/quote.h"
#include "vorn/base/try.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/files.h"
#include "vorn/runtime/runtime.h"

#include <boost/asio/this_coro.hpp>

#include "../hashed_read.h"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void bump(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
std::uint64_t load(const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); }

// A disk copy read whole, and what is known of its bytes.
struct DiskRead {
  std::optional<SharedBytes> bytes;  // none when the file cannot be read whole
  bool verified = false;             // the bytes match the key
};

// Reads an entry's regular file whole and checks it against the key in the same pass. Every hit
// is hashed: a file whose size, times and inode never changed may still hold other bytes when
// its medium decays under it. A file larger than any stored chunk is damaged, and is refused
// before anything is read.
DiskRead read_verified(const fs::path& path, const model::ShardKey& key) {
  DiskRead out;
  // A symbolic link in the entry's place makes the open fail, which the caller sees as a file that
  // cannot be read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  platform::UniqueFd in(fd);
  auto read = read_hashed(in.get(), max_stored_chunk_bytes);
  // Other read failures leave `bytes` unset, so `l2_get` evicts the entry without counting it as
  // damaged. The empty buffer set here, with `verified` still false, sends it down the damaged
  // path instead.
  if (!read) {
    // Too large to be the chunk: a damaged copy, counted and logged as one.
    if (read.error().kind == ReadFailure::Kind::TooLarge) out.bytes = std::make_shared<const model::Bytes>();
    return out;
  }
  out.verified = key.algorithm == model::HashAlgorithm::Sha256 &&
                 CRYPTO_memcmp(read->sha256.bytes.data(), key.hash.bytes.data(), key.hash.bytes.size()) == 0;
  out.bytes = std::make_shared<const model::Bytes>(std::move(read->bytes));
  return out;
}

}  // namespace

// ---- Opening ------------------------------------------------------------------------------------

Cache::Cache(const CacheOptions& options, std::unique_ptr<L2> l2, boost::asio::thread_pool& pool,
             std::shared_ptr<runtime::Clock> clock, platform::SharedFs disk)
    : dir_(options.dir),
      track_held_back_(options.track_held_back),
      pool_(pool),
      clock_(std::move(clock)),
      disk_(std::move(disk)),
      l2_(std::move(l2)),
      l1_(std::make_unique<L1>(options.l1_max_bytes, clock_)) {
  // No writer runs yet, so the idle event starts set; `write_behind` resets it when the first
  // writer starts.
  writers_idle_.set();
}

platform::IoResult<std::shared_ptr<Cache>> Cache::open(const CacheOptions& options, boost::asio::thread_pool& pool,
                                                       std::shared_ptr<runtime::Clock> clock,
                                                       std::shared_ptr<SpaceProbe> space, platform::SharedFs disk) {
  // Settled before the tier is opened, because `L2::open` dereferences the pointer.
  if (!disk) disk = platform::posix_fs();
  VORN_TRY(auto opened, L2::open(options.dir, options.l2_max_bytes, options.min_free_bytes, std::move(space), *disk));
  spdlog::info(
      "disk cache open dir={} entries={} bytes={} partials_removed={} l2_max_bytes={} min_free_bytes={} "
      "l1_max_bytes={}",
      base::debug_quoted(options.dir.string()), opened.entries, opened.bytes, opened.partials_removed,
      options.l2_max_bytes, options.min_free_bytes, options.l1_max_bytes);
  return std::shared_ptr<Cache>(new Cache(options, std::move(opened.l2), pool, std::move(clock), std::move(disk)));
}

// Counts the files that were really unlinked: for victims of 5 and 3 bytes where the second unlink
// fails, the result is 5. Runs on the calling thread.
std::uint64_t Cache::remove_sized(const std::vector<std::pair<fs::path, std::uint64_t>>& victims) {
  std::uint64_t freed = 0;
  for (const auto& [path, size] : victims)
    if (disk_->unlink(path.string())) freed += size;
  return freed;
}

void Cache::remove_files(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) (void)disk_->unlink(p.string());
}

// ---- Reading and filling --------------------------------------------------------------------------

bool Cache::note_hit(const model::ShardKey& key) {
  // A prefetch records its key before it reads, and the read that finds the chunk is ordered after
  // that record by the tier's lock, so an empty map here is empty for this key too.
  if (!any_prefetched_.load(std::memory_order_acquire)) return false;
  // Returns true while a read belongs to the first use of a prefetched chunk, which tells the
  // caller not to promote it in the disk tier.
  const std::string k = key.path();
  std::lock_guard lock(prefetched_mutex_);
  auto it = prefetched_.find(k);
  if (it == prefetched_.end()) return false;
  const auto now = clock_->now();
  // An empty time means prefetched but not read yet. The first read stamps it and is the one
  // counted as useful.
  if (!it->second) {
    it->second = now;
    bump(counters_.prefetch_useful);
    return true;
  }
  // Reads within a second of the first count as the same use. With a first read at 0 s, one at 0.4
  // s returns true; one at 1.2 s erases the record and returns false, so it may promote.
  if (now - *it->second < 1s) return true;
  prefetched_.erase(it);
  // Recomputed under the lock so that the flag agrees with the map once the last record goes.
  any_prefetched_.store(!prefetched_.empty(), std::memory_order_release);
  return false;
}

std::optional<SharedBytes> Cache::l1_get(const model::ShardKey& key) {
  auto hit = l1_->read(key);
  if (!hit) return std::nullopt;
  // Called ahead of the test below, not inside it, since `&&` would skip the prefetch record
  // whenever the duration is under a second.
  const bool prefetched = note_hit(key);
  if (hit->second >= 1s && !prefetched) l2_->promote(key);
  bump(counters_.l1_hits);
  return std::move(hit->first);
}

// Does the same accounting as `l1_get`, so reading slices of the opened form still promotes the
// chunk's disk copy and counts as a memory hit.
std::optional<SharedBytes> Cache::l1_get_opened(const model::ShardKey& key, std::uint32_t version) {
  auto hit = l1_->read_opened(key, version);
  if (!hit) return std::nullopt;
  const bool prefetched = note_hit(key);
  if (hit->second >= 1s && !prefetched) l2_->promote(key);
  bump(counters_.l1_hits);
  return std::move(hit->first);
}

// Looks up, reads and checks a disk copy. An unreadable or damaged copy is evicted and reported as
// a miss, so the caller goes on to the origin and can write a fresh one.
boost::asio::awaitable<std::optional<SharedBytes>> Cache::l2_get(model::ShardKey key) {
  auto path = l2_->lookup(key);
  if (!path) co_return std::nullopt;
  // Read and verified on the pool: hashing 8 MiB would stall the runtime thread.
  DiskRead r = co_await runtime::run_blocking(pool_, [&] { return read_verified(*path, key); });
  // The file may have gone since the lookup. Removing the entry keeps later reads from trying it
  // again.
  if (!r.bytes) {
    co_await evict_l2(key);
    co_return std::nullopt;
  }
  if (!r.verified) {
    bump(counters_.l2_verify_failures);
    spdlog::warn("cached chunk failed verification; evicting event=cache_chunk_damaged key={}", key.path());
    co_await evict_l2(key);
    co_return std::nullopt;
  }
  if (!note_hit(key)) l2_->promote(key);
  bump(counters_.l2_hits);
  // Must come before the return below, which moves the buffer out of `r`.
  populate_l1(key, *r.bytes);
  co_return std::move(r.bytes);
}

std::uint64_t Cache::populate_l1(const model::ShardKey& key, SharedBytes bytes) {
  const std::uint64_t evicted = l1_->insert(key, std::move(bytes));
  bump(counters_.l1_evictions, evicted);
  return evicted;
}

// The exchange makes this log once per return of room, however many writes succeed afterwards, and
// re-arms the warning in `fill_l2`.
void Cache::note_room_returned() {
  if (disk_full_.exchange(false)) spdlog::info("disk cache has room again");
}

// Writes the bytes under a temporary name and renames them into place, so a reader opening the
// final path does not meet a half-written file. Returns the error text, or nothing on success.
boost::asio::awaitable<std::optional<std::string>> Cache::persist(model::ShardKey key, SharedBytes bytes) {
  const fs::path final_path = l2_->path(key);
  const fs::path tmp = l2_->tmp_path(key);
  co_return co_await runtime::run_blocking(pool_, [&]() -> std::optional<std::string> {
    if (auto made = disk_->make_dirs(final_path.parent_path().string(), 0777); !made) return made.error().message();
    // Exclusive: a name another process is writing is never shared, even after a crash left one.
    auto fd = disk_->open(tmp.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    // Returns without an unlink: when the exclusive create fails, the temporary name may belong to
    // another writer.
    if (!fd) return fd.error().message();
    auto wrote = disk_->pwrite(fd->get(), *bytes, 0);
    // Closed before the rename because a write error can first show up at close; the file is then
    // not put in place.
    const int closed = fd->close_now();
    std::optional<std::string> failure;
    // The first failure decides the text, and the rename is reached only when both the write and
    // the close succeeded.
    if (!wrote) failure = wrote.error().message();
    else if (closed != 0) failure = std::error_code(closed, std::system_category()).message();
    else if (auto r = disk_->rename(tmp.string(), final_path.string()); !r) failure = r.error().message();
    if (failure) (void)disk_->unlink(tmp.string());
    return failure;
  });
}

// Ticket 0 marks a write made directly by the caller, with no entry in `pending_` to match.
boost::asio::awaitable<void> Cache::populate_l2(model::ShardKey key, SharedBytes bytes, bool pin) {
  co_await fill_l2(std::move(key), std::move(bytes), pin, 0);
}

// Makes room if needed, writes the file, then records it and deletes what the record pushed out.
// Lack of room and write errors are counted, not returned, since the caller already has its bytes.
boost::asio::awaitable<void> Cache::fill_l2(model::ShardKey key, SharedBytes bytes, bool pin, std::uint64_t ticket) {
  const std::uint64_t n = bytes->size();
  const bool pinned = pin || l2_->is_pinned(key);
  // A pinned chunk is asked about with a different test from an ordinary one. Keeping the question
  // in one lambda makes the retry after trimming use the same one.
  auto ask = [&] { return pinned ? l2_->has_room_for(n) : l2_->has_spare_for(n); };
  Room room = ask();
  // Only a clear `No` starts trimming. An answer that is neither `Yes` nor `No` lets the write be
  // tried, but does not log that room has returned.
  if (room == Room::No) {
    // The trimmed files are deleted before room is asked for again, so that their space can count.
    co_await delete_all(l2_->record_none_and_trim(n));
    room = ask();
    if (room != Room::Yes) {
      bump(counters_.l2_space_skips);
      // Warns on the change to full, not for each skipped chunk; the skips are in the counter.
      if (!disk_full_.exchange(true)) {
        const auto free = l2_->free_space();
        spdlog::warn(
            "disk cache has no room: keeping the free-space reserve, serving from origin until space returns "
            "event=cache_disk_full free={} reserve={} held_back={}",
            free ? std::to_string(*free) : std::string("unknown"), l2_->min_free_bytes(), l2_->held_back());
      }
      co_return;
    }
  }
  if (room == Room::Yes) note_room_returned();
  auto failed = co_await persist(key, bytes);
  if (failed) {
    // `fetch_add` gives the value before the addition, so only the first failure is logged.
    if (counters_.l2_write_failures.fetch_add(1, std::memory_order_relaxed) == 0)
      spdlog::warn("disk cache write failed; serving from origin event=cache_write_failed error={} dir={}",
                   base::debug_quoted(*failed), base::debug_quoted(dir_.string()));
    co_return;
  }
  std::vector<fs::path> victims;
  if (ticket == 0) {
    // Recorded after the file is in place, so a lookup does not lead to a file still being
    // written.
    victims = l2_->record(key, n, pin);
  } else if (!record_pending(key, ticket, n, victims)) {
    // Dropped while it was written (deleted, evicted, cleared): the file goes, unless another
    // writer has recorded the key since.
    if (!l2_->contains(key)) {
      const fs::path stale = l2_->path(key);
      co_await runtime::run_blocking(pool_, [&] { (void)disk_->unlink(stale.string()); });
    }
    co_return;
  }
  co_await delete_all(std::move(victims));
}

// Queues a disk copy and returns true when one is queued or already pending. False means the
// backlog limit would be passed and the caller must write the copy itself, which slows readers
// down to the disk's pace. With a limit of 100 bytes and 70 pending, a 40-byte chunk is refused
// (110) and a 30-byte one fits.
bool Cache::write_behind(const boost::asio::any_io_executor& ex, const model::ShardKey& key, SharedBytes bytes) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(writing_mutex_);
    if (pending_.contains(key)) return true;  // its copy is on the way already
    if (pending_bytes_ + bytes->size() > write_behind_bytes) return false;
    ticket = next_ticket_++;
    pending_bytes_ += bytes->size();
    // The entry shares the reader's buffer and must exist before the task starts, because
    // `record_pending` gives up without a matching ticket.
    pending_.emplace(key, PendingCopy{bytes, ticket});
    // The step from 0 to 1 writers clears the idle event; `Ended` sets it again on the step back
    // to 0.
    if (writers_++ == 0) writers_idle_.reset();
  }
  // Started outside the lock, which the task takes itself. The shared pointer keeps the cache
  // alive until the write ends.
  runtime::spawn(ex, write_pending(shared_from_this(), key, std::move(bytes), ticket), "cache write");
  return true;
}

boost::asio::awaitable<void> Cache::write_pending(std::shared_ptr<Cache> self, model::ShardKey key, SharedBytes bytes,
                                                  std::uint64_t ticket) {
  // However the task ends (written, refused, failed, or dropped with the runtime), its entry and
  // its count go.
  struct Ended {
    Cache& cache;
    const model::ShardKey& key;
    std::uint64_t ticket;
    ~Ended() {
      std::lock_guard lock(cache.writing_mutex_);
      // The ticket test spares a newer entry that was queued for the same key after this one was
      // dropped. If `record_pending` already took the entry out, nothing is found and its bytes
      // are not subtracted twice.
      if (auto it = cache.pending_.find(key); it != cache.pending_.end() && it->second.ticket == ticket) {
        cache.pending_bytes_ -= it->second.bytes->size();
        cache.pending_.erase(it);
      }
      // Goes down even when the entry was dropped early: `writers_` counts running tasks, not
      // pending copies.
      if (--cache.writers_ == 0) cache.writers_idle_.set();
    }
  } ended{*self, key, ticket};
  // `key` is copied, not moved, because `ended` still looks it up on the way out.
  co_await self->fill_l2(key, std::move(bytes), false, ticket);
}

// Turns a pending copy into a recorded disk entry, filling `victims` with the files to delete.
// Returns false, recording nothing, when the entry is gone or carries another ticket.
bool Cache::record_pending(const model::ShardKey& key, std::uint64_t ticket, std::uint64_t n,
                           std::vector<fs::path>& victims) {
  std::lock_guard lock(writing_mutex_);
  auto it = pending_.find(key);
  if (it == pending_.end() || it->second.ticket != ticket) return false;
  // Under "writing", so that a drop either comes first (and the copy is not recorded) or finds
  // the copy recorded in the disk tier.
  victims = l2_->record(key, n, false);
  // Erased under the same lock as the record, so a reader that no longer finds the pending copy
  // finds the disk tier already told of it.
  pending_bytes_ -= it->second.bytes->size();
  pending_.erase(it);
  return true;
}

std::optional<SharedBytes> Cache::pending_copy(const model::ShardKey& key) {
  std::lock_guard lock(writing_mutex_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return std::nullopt;
  return it->second.bytes;
}

// Serves a chunk that has left memory before its disk copy was finished. It goes back into memory
// and counts as a memory hit, since no disk was read.
std::optional<SharedBytes> Cache::pending_hit(const model::ShardKey& key) {
  auto held = pending_copy(key);
  if (!held) return std::nullopt;
  (void)note_hit(key);
  populate_l1(key, *held);
  bump(counters_.l1_hits);
  return held;
}

// Does not stop the running write. The writer later finds its ticket missing and removes the file
// it made.
void Cache::drop_pending(const model::ShardKey& key) {
  std::lock_guard lock(writing_mutex_);
  if (auto it = pending_.find(key); it != pending_.end()) {
    pending_bytes_ -= it->second.bytes->size();
    pending_.erase(it);
  }
}

// `drop` runs with `writing_mutex_` held. It may ask the disk tier, as `record_pending` also does
// under this lock, but must not call a `Cache` method that takes the mutex again.
void Cache::drop_pending_if(const std::function<bool(const model::ShardKey&)>& drop) {
  std::lock_guard lock(writing_mutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (drop(it->first)) {
      pending_bytes_ -= it->second.bytes->size();
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

// Waits until no background write runs for any key, not just one. The count is read again after
// each wake-up, because a new writer may have started in between, and the lock is released before
// waiting.
boost::asio::awaitable<void> Cache::writes_settled() {
  for (;;) {
    {
      std::lock_guard lock(writing_mutex_);
      if (writers_ == 0) break;
    }
    co_await writers_idle_.wait();
  }
}

// The entry goes before the file, so that new lookups miss while the unlink waits for the pool. A
// key with no entry does nothing.
boost::asio::awaitable<void> Cache::evict_l2(model::ShardKey key) {
  auto path = l2_->remove(key);
  if (!path) co_return;
  co_await runtime::run_blocking(pool_, [&] { (void)disk_->unlink(path->string()); });
}

boost::asio::awaitable<void> Cache::delete_all(std::vector<fs::path> paths) {
  if (paths.empty()) co_return;
  bump(counters_.l2_evictions, paths.size());
  co_await runtime::run_blocking(pool_, [&] { remove_files(paths); });
}

// Brings a disk copy into memory for a prefetch without counting a hit. Returns false when there
// is no entry or its bytes do not check out.
boost::asio::awaitable<bool> Cache::warm(model::ShardKey key) {
  auto path = l2_->lookup(key);
  if (!path) co_return false;
  DiskRead r = co_await runtime::run_blocking(pool_, [&] { return read_verified(*path, key); });
  if (!r.bytes || !r.verified) co_return false;  // left alone: the next real read evicts and counts it
  auto bytes = std::move(r.bytes);
  bool recorded;
  {
    std::lock_guard lock(prefetched_mutex_);
    // Looks without calling `note_hit`, which would stamp the record as read. A chunk with a
    // record is left for its real reads to promote.
    recorded = prefetched_.contains(key.path());
  }
  if (!recorded) l2_->promote(key);
  populate_l1(key, std::move(*bytes));
  co_return true;
}

void Cache::note_prefetch(const model::ShardKey& key) {
  std::lock_guard lock(prefetched_mutex_);
  // Bounds the map by forgetting all of it. What is lost is bookkeeping: those chunks are no
  // longer counted as useful and may be promoted at first use.
  if (prefetched_.size() >= prefetched_limit) prefetched_.clear();
  // Prefetching a key again clears its read time, so the next read counts as a first use once
  // more.
  prefetched_.insert_or_assign(key.path(), std::nullopt);
  any_prefetched_.store(true, std::memory_order_release);
}

// ---- In flight --------------------------------------------------------------------------------------

Cache::Flight Cache::flight_lock(const model::ShardKey& key) {
  // Gives every reader who comes while the entry exists the same mutex. The shared handle keeps
  // that mutex alive after `flight_done` erases the entry.
  std::lock_guard lock(inflight_mutex_);
  auto [it, inserted] = inflight_.try_emplace(key);
  if (inserted) it->second = std::make_shared<runtime::AsyncMutex>();
  return it->second;
}

void Cache::flight_done(const model::ShardKey& key) {
  // Readers still waiting keep their handles, while a later one gets a new mutex. Exclusion
  // therefore holds among holders of one handle, and `get` looks at the tiers again after locking.
  std::lock_guard lock(inflight_mutex_);
  inflight_.erase(key);
}

// The answer can be out of date as soon as it is returned, so it guides the path of a read but
// does not protect it.
bool Cache::is_in_flight(const model::ShardKey& key) const {
  std::lock_guard lock(inflight_mutex_);
  return inflight_.contains(key);
}

// Each counter is read on its own, so figures taken during traffic need not add up with one
// another.
CacheStats Cache::stats() const {
  CacheStats s;
  s.l1_hits = load(counters_.l1_hits);
  s.l2_hits = load(counters_.l2_hits);
  s.origin_fetches = load(counters_.origin_fetches);
  s.l1_evictions = load(counters_.l1_evictions);
  s.l2_evictions = load(counters_.l2_evictions);
  s.l2_space_skips = load(counters_.l2_space_skips);
  s.l2_write_failures = load(counters_.l2_write_failures);
  s.origin_verify_failures = load(counters_.origin_verify_failures);
  s.l2_verify_failures = load(counters_.l2_verify_failures);
  s.prefetches = load(counters_.prefetches);
  s.prefetch_useful = load(counters_.prefetch_useful);
  s.prefetch_skips = load(counters_.prefetch_skips);
  s.coalesced = load(counters_.coalesced);
  {
    std::lock_guard lock(prefetched_mutex_);
    for (const auto& [k, t] : prefetched_)
      if (!t) ++s.prefetch_unread;
    s.l1_bytes = l1_->bytes();
    s.l2_bytes = l2_->bytes();
    s.l2_entries = l2_->entries();
    s.l2_free_bytes = l2_->free_space();
    s.pinned_bytes = l2_->pinned_bytes();
    s.pinned_entries = l2_->pinned_entries();
  }
  s.l1_max_bytes = l1_->max_bytes();
  s.l2_max_bytes = l2_->max_bytes();
  // Equal is still within budget: 12 GB pinned against a limit of 10 GB is over, 10 GB against 10
  // GB is not.
  s.pins_over_budget = s.l2_max_bytes < s.pinned_bytes;
  return s;
}

// ---- Upkeep -------------------------------------------------------------------------------------------

void Cache::pin_keys(const std::vector<model::ShardKey>& keys) { l2_->pin(keys); }

// With `drop`, the chunks also leave memory and the pending copies, so that a write still running
// does not bring one back to disk.
void Cache::unpin_keys(const std::vector<model::ShardKey>& keys, bool drop) {
  remove_files(l2_->unpin(keys, drop));
  if (drop)
    for (const auto& k : keys) {
      l1_->remove(k);
      drop_pending(k);
    }
}

// Pinned keys keep their memory and pending copies. The result counts bytes of unlinked disk files
// only.
std::uint64_t Cache::evict_keys(const std::vector<model::ShardKey>& keys) {
  const std::uint64_t freed = remove_sized(l2_->evict_unpinned(keys));
  for (const auto& k : keys)
    if (!l2_->is_pinned(k)) {
      l1_->remove(k);
      drop_pending(k);
    }
  return freed;
}

std::uint64_t Cache::evict_unused(const std::set<std::string, std::less<>>& keep) {
  // Pending copies go first: a writer then either finds its ticket gone, or has recorded its file
  // in time for the sweep below. `keep` holds keys in the form `path()` gives.
  drop_pending_if([&](const model::ShardKey& k) { return !keep.contains(k.path()) && !l2_->is_pinned(k); });
  return remove_sized(l2_->evict_unpinned_except(keep));
}

std::uint64_t Cache::reclaim_bytes(std::uint64_t n) {
  auto victims = l2_->evict_bytes(n);
  // Counts the victims chosen, while the return value counts bytes really unlinked, so a failed
  // unlink shows in the first only.
  bump(counters_.l2_evictions, victims.size());
  return remove_sized(victims);
}

boost::asio::awaitable<std::uint64_t> Cache::reclaim() {
  if (track_held_back_) {
    const auto [previous, now] = l2_->sample_held_back();
    // Subtracts the smaller from the larger, as unsigned values would wrap. A change from 3 GiB to
    // 1.5 GiB moves 1.5 GiB, passes the 1 GiB threshold and is logged as 1, since the shift drops
    // the fraction.
    const std::uint64_t moved = previous > now ? previous - now : now - previous;
    if (moved >= (1ull << 30))
      spdlog::info("macOS keeps this much free space back from caches; copies stay out of it held_back_gb={}",
                   now >> 30);
  }
  auto paths = l2_->record_none_and_trim(0);
  const std::uint64_t total = l2_->bytes();
  // Measured after the trim above, so files already chosen are not asked for twice. A total of 12
  // against a limit of 10 gives 2; a total of 9 gives 0 rather than wrapping.
  const std::uint64_t over = total > l2_->max_bytes() ? total - l2_->max_bytes() : 0;
  if (over > 0)
    for (auto& [p, size] : l2_->evict_bytes(over)) paths.push_back(std::move(p));
  // Taken before the list is moved away. The result is a number of files, not bytes.
  const std::uint64_t n = paths.size();
  co_await delete_all(std::move(paths));
  co_return n;
}

// Pinned chunks keep their disk and pending copies unless `all` is set, but memory is emptied
// either way. Pending entries go before the disk tier is cleared, so a running write cannot record
// its file afterwards.
void Cache::clear_with(bool all) {
  l1_->clear();
  drop_pending_if([&](const model::ShardKey& k) { return all || !l2_->is_pinned(k); });
  remove_files(l2_->clear(all));
  std::lock_guard lock(prefetched_mutex_);
  prefetched_.clear();
  any_prefetched_.store(false, std::memory_order_release);
}

// ---- The cached store -----------------------------------------------------------------------------------

Task<void> CachedStore::put(model::ShardKey key, SharedBytes bytes) { return inner_->put(key, std::move(bytes)); }

// Fetches from the inner store and returns only bytes that match the key, with one repeat for a
// damaged answer. Store errors are passed on at once without a repeat, and a second mismatch
// becomes `Corrupt`, so `get` caches nothing.
Task<SharedBytes> CachedStore::origin_get(model::ShardKey key) {
  VORN_CO_TRY(auto first, co_await inner_->get(key));
  // Bytes the bucket client hashed on arrival are checked by that digest, not hashed again.
  if (matches_key(key, first)) co_return std::move(first);
  bump(cache_->counters().origin_verify_failures);
  first.reset();  // the damaged copy goes before the next arrives
  VORN_CO_TRY(auto second, co_await inner_->get(key));
  if (matches_key(key, second)) {
    spdlog::warn("a chunk arrived damaged from the store and was fetched again event=chunk_refetched key={}",
                 key.path());
    co_return std::move(second);
  }
  bump(cache_->counters().origin_verify_failures);
  spdlog::error(
      "the store's bytes for a chunk do not match its key, twice: corrupt at the origin event=chunk_damaged key={}",
      key.path());
  co_return std::unexpected(StorageError::corrupt(key));
}

namespace {
// Ends a reader's part in a flight however it leaves: the registry entry goes with the first
// finisher, and a later reader of the key makes a new one.
struct FlightDone {
  Cache& cache;
  const model::ShardKey& key;
  ~FlightDone() { cache.flight_done(key); }
};
}  // namespace

// Finds a chunk in the nearest tier or fetches it once for all readers waiting on the same flight.
// If the fetch fails, that reader gets the error and the next waiter tries for itself.
Task<SharedBytes> CachedStore::get(model::ShardKey key) {
  Cache& c = *cache_;
  if (auto hit = c.l1_get(key)) co_return std::move(*hit);
  if (auto held = c.pending_hit(key)) co_return std::move(*held);
  // Decides when the disk is searched. With no fetch running it is searched before locking;
  // otherwise it is left until the mutex is held, when the running fetch may have put a copy
  // there.
  const bool was_in_flight = c.is_in_flight(key);
  if (!was_in_flight) {
    auto hit = co_await c.l2_get(key);
    if (hit) co_return std::move(*hit);
  }
  // Declared in this order so that leaving releases the mutex, then ends the flight, then drops
  // the handle, also when the caller abandons the read while it waits.
  Cache::Flight flight = c.flight_lock(key);
  FlightDone done{c, key};
  runtime::AsyncMutex::Guard guard = co_await flight->lock();
  // The holder before this reader may have filled memory while it waited, which saves a second
  // request to the origin.
  if (auto hit = c.l1_get(key)) {
    bump(c.counters().coalesced);
    co_return std::move(*hit);
  }
  if (auto held = c.pending_hit(key)) {
    bump(c.counters().coalesced);
    co_return std::move(*held);
  }
  // The chunk may have left memory again and reached the disk during the wait. A reader that saw
  // no flight has searched the disk already.
  if (was_in_flight) {
    auto hit = co_await c.l2_get(key);
    if (hit) co_return std::move(*hit);
  }
  VORN_CO_TRY(auto fetched, co_await origin_get(key));
  bump(c.counters().origin_fetches);
  // Filled while the flight mutex is held, so that the waiters find the chunk when they get their
  // turn.
  c.populate_l1(key, fetched);
  // The reader has its verified bytes now; the disk copy is written beside unless too many wait.
  if (c.l2().max_bytes() != 0 || c.l2().is_pinned(key)) {
    const auto ex = co_await boost::asio::this_coro::executor;
    // When the backlog is full, the reader writes the copy itself, still holding the flight mutex.
    if (!c.write_behind(ex, key, fetched)) co_await c.populate_l2(key, fetched, false);
  }
  co_return std::move(fetched);
}

// Takes the size from the nearest copy without reading or checking its bytes. `pending_copy` is
// used rather than `pending_hit`, so asking for a size does not count as a hit. If the file cannot
// be examined, the inner store answers.
Task<std::optional<std::uint64_t>> CachedStore::head(model::ShardKey key) {
  if (auto hit = cache_->l1().get(key)) co_return (*hit)->size();
  if (auto held = cache_->pending_copy(key)) co_return (*held)->size();
  if (auto path = cache_->l2().lookup(key)) {
    auto size = co_await runtime::run_blocking(cache_->pool(), [&]() -> std::optional<std::uint64_t> {
      struct stat st {};
      if (::stat(path->c_str(), &st) != 0) return std::nullopt;
      return static_cast<std::uint64_t>(st.st_size);
    });
    if (size) co_return *size;
  }
  co_return co_await inner_->head(key);
}

Task<void> CachedStore::delete_(model::ShardKey key) {
  // The origin goes first: if it refuses, the cached copies stay as they were.
  auto r = co_await inner_->delete_(key);
  if (!r) co_return r;
  cache_->l1().remove(key);
  // Dropped before the disk entry is evicted, so a running writer either finds its ticket gone or
  // has recorded the copy that the next step removes.
  cache_->drop_pending(key);
  co_await cache_->evict_l2(key);
  co_return Result<void>{};
}

// Brings a chunk into memory ahead of its reader. One already in memory, pending or being fetched
// is skipped; one on disk is warmed; anything else goes through `get` and its errors are returned.
Task<void> CachedStore::prefetch(model::ShardKey key) {
  Cache& c = *cache_;
  bump(c.counters().prefetches);
  if (c.is_in_flight(key) || c.l1().contains(key) || c.pending_copy(key)) {
    bump(c.counters().prefetch_skips);
    co_return Result<void>{};
  }
  if (c.l2().contains(key)) {
    Cache::Flight flight = c.flight_lock(key);
    // Does not wait: whoever holds the mutex is already bringing the chunk in.
    auto guard = flight->try_lock();
    // Another task holds the chunk: its flight is not this prefetch's to end.
    if (!guard) co_return Result<void>{};
    FlightDone done{c, key};
    if (!c.l1().contains(key)) (void)co_await c.warm(key);
    // `guard` was declared before `done` and would be destroyed after it. Unlocking here releases
    // the mutex before the flight ends, the order `get` keeps.
    guard->unlock();
    co_return Result<void>{};
  }
  // Recorded before the fetch, so that a reader who finds the chunk as soon as it arrives is seen
  // as using a prefetch.
  c.note_prefetch(key);
  VORN_CO_TRY(co_await get(key));
  // Keep Downloaded counts a pinned chunk it prefetched as on disk: its copy is waited for.
  if (c.l2().is_pinned(key) && c.pending_copy(key)) co_await c.writes_settled();
  co_return Result<void>{};
}

Task<std::optional<std::uint64_t>> CachedStore::head_origin(model::ShardKey key) { return inner_->head(key); }

// Bypasses both tiers and fills neither.
Task<SharedBytes> CachedStore::get_origin(model::ShardKey key) { return inner_->get_origin(key); }

}  // namespace vorn::storage
