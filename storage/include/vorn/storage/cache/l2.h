// `L2`: the disk tier of the chunk cache. Whole stored chunks as files under the cache folder,
// within a size ceiling and above a free-space reserve, in a segmented LRU index (probation and
// protected lists); pinned chunks (Keep Downloaded) sit outside eviction.
//
// `L2` decides what to drop but deletes nothing: every operation that drops entries takes them
// out of the index first and returns their paths, and the caller deletes those files (after the
// lock, so a concurrent lookup never hands out a path being deleted). It touches the disk itself
// only at open and when it measures free space.
//
// Layout: an entry is <dir>/<object key> (blocks/<algorithm>/<xx>/<yy>/<hex>) holding the chunk's
// stored bytes; a temporary file is <hex>.<pid>.<n>.tmp beside it (the writer's process id, so daemons
// sharing a folder never share a name; created exclusively), written whole and renamed onto it.
// At open only temporary files no live process can own are deleted.
//
// Concurrency: the index lives under one mutex ("l2"), held for each whole operation and never
// across a wait or a free-space measurement (made before the lock). `held_back` and the
// temporary-file sequence are atomics. Any thread may call; `open` walks the folder and blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn/model/hash.h"
#include "vorn/platform/fs.h"
#include "vorn/platform/io.h"

namespace vorn::storage {

namespace layout {
enum class Class : std::uint8_t { Entry, Temporary, Foreign };
// Classifies a path relative to the cache folder.
Class classify(std::string_view relative);
// The process id in a temporary file's name (<hex>.<pid>.<n>.tmp); none for other names.
std::optional<std::uint64_t> temporary_owner(std::string_view relative);
}  // namespace layout

// The free space a room test sees, measured outside the lock.
class SpaceProbe {
 public:
  virtual ~SpaceProbe() = default;
  virtual std::optional<std::uint64_t> free_bytes(const std::filesystem::path& dir) const = 0;
  // What the system would let caches use opportunistically; none where it cannot tell.
  virtual std::optional<std::uint64_t> opportunistic_bytes(const std::filesystem::path& dir) const = 0;
};
// statvfs; this system keeps nothing back from caches, so opportunistic space is unknown.
std::shared_ptr<SpaceProbe> system_space();

enum class Room : std::uint8_t { Yes, No, Unknown };

class L2 {
 public:
  struct Opened;
  [[nodiscard]] static platform::IoResult<Opened> open(std::filesystem::path dir, std::uint64_t max_bytes,
                                                       std::uint64_t min_free_bytes,
                                                       std::shared_ptr<SpaceProbe> space = system_space(),
                                                       platform::Fs& disk = *platform::posix_fs());

  L2(const L2&) = delete;
  L2& operator=(const L2&) = delete;

  std::filesystem::path path(const model::ShardKey& key) const;
  std::filesystem::path tmp_path(const model::ShardKey& key);

  // Pinned first, then protected, then probation; a list hit becomes its list's most recent.
  std::optional<std::filesystem::path> lookup(const model::ShardKey& key);
  bool contains(const model::ShardKey& key) const;
  bool is_pinned(const model::ShardKey& key) const;
  void promote(const model::ShardKey& key);
  // A file of `size` bytes was written; the paths of the entries dropped to make room.
  std::vector<std::filesystem::path> record(const model::ShardKey& key, std::uint64_t size, bool pin);
  std::vector<std::filesystem::path> record_none_and_trim(std::uint64_t incoming);
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> evict_bytes(std::uint64_t n);
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> evict_unpinned(const std::vector<model::ShardKey>& keys);
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> evict_unpinned_except(
      const std::set<std::string, std::less<>>& keep);
  std::optional<std::filesystem::path> remove(const model::ShardKey& key);
  std::vector<std::filesystem::path> clear(bool all);
  void pin(const std::vector<model::ShardKey>& keys);
  std::vector<std::filesystem::path> unpin(const std::vector<model::ShardKey>& keys, bool drop);

  std::optional<std::uint64_t> free_space() const { return space_->free_bytes(dir_); }
  Room has_room_for(std::uint64_t n) const;
  Room has_spare_for(std::uint64_t n) const;
  std::uint64_t held_back() const { return held_back_.load(); }
  std::pair<std::uint64_t, std::uint64_t> sample_held_back();

  std::uint64_t bytes() const;
  std::uint64_t entries() const;
  std::uint64_t pinned_bytes() const;
  std::uint64_t pinned_entries() const;
  std::uint64_t evictable_bytes() const;
  std::uint64_t max_bytes() const { return max_bytes_; }
  std::uint64_t min_free_bytes() const { return min_free_bytes_; }

 private:
  // An LRU map of object key to size, most recent first.
  class Lru {
   public:
    bool has(const std::string& k) const { return index_.contains(k); }
    std::optional<std::uint64_t> size_of(const std::string& k) const;
    void touch(const std::string& k);
    // Inserts or replaces as the most recent; the replaced size, if any.
    std::optional<std::uint64_t> put(const std::string& k, std::uint64_t size);
    std::optional<std::uint64_t> take(const std::string& k);
    std::optional<std::pair<std::string, std::uint64_t>> pop_oldest();
    bool empty() const { return order_.empty(); }
    std::size_t size() const { return order_.size(); }
    const std::list<std::pair<std::string, std::uint64_t>>& items() const { return order_; }
    void clear() {
      order_.clear();
      index_.clear();
    }

   private:
    std::list<std::pair<std::string, std::uint64_t>> order_;
    std::unordered_map<std::string, std::list<std::pair<std::string, std::uint64_t>>::iterator> index_;
  };

  L2(std::filesystem::path dir, std::uint64_t max_bytes, std::uint64_t min_free_bytes,
     std::shared_ptr<SpaceProbe> space);
  std::optional<std::pair<std::string, std::uint64_t>> victim_locked();
  std::optional<std::uint64_t> effective_free() const;  // free less what is held back, when known

  const std::filesystem::path dir_;
  const std::uint64_t max_bytes_;
  const std::uint64_t min_free_bytes_;
  std::shared_ptr<SpaceProbe> space_;
  std::atomic<std::uint64_t> held_back_{0};
  std::atomic<std::uint64_t> tmp_seq_{0};

  mutable std::mutex mutex_;  // "l2": guards everything below
  Lru probation_;
  Lru protected_;
  std::map<std::string, std::uint64_t, std::less<>> pinned_;
  std::map<std::string, std::uint32_t, std::less<>> pins_;
  std::uint64_t protected_bytes_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t pinned_bytes_ = 0;
};

struct L2::Opened {
  std::unique_ptr<L2> l2;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::uint64_t partials_removed = 0;
};

}  // namespace vorn::storage
