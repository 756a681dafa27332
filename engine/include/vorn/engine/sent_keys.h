// The two thin layers every chunk the engine sends goes through on its way to the store.
//
// `SentKeys` (one per engine) remembers the chunk keys stored within the last `keep`, at most
// `order_cap` notes, by the clock it is given, and which keys have a put in flight (`Claim`).
// `Sends` is the store a single upload puts through: at most one put of a key at once, none of a
// key sent recently, and at most the engine's 16 upload slots' worth of puts across the engine.
// `KeptWrites` sits under a `Sends` for a file kept on this Mac: what it stores also lands in the
// disk cache, so the new content needs no download.
//
// Locks: "sent" guards `SentKeys`' record and is held only for map and queue work, never across a
// wait. Waiting for another put's claim holds neither the lock nor an upload slot.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn/model/hash.h"
#include "vorn/runtime/clock.h"
#include "vorn/runtime/sync.h"
#include "vorn/storage/blob_store.h"
#include "vorn/storage/cache/cache.h"

namespace vorn::engine {

class SentKeys;

// Chunk puts that may run at once across the whole engine.
inline constexpr std::size_t upload_slot_count = 16;

// The right to put one key: while it lives no other put of the key starts; dropping it wakes
// every put that waits for the key.
class Claim {
 public:
  Claim(std::shared_ptr<SentKeys> sent, model::ShardKey key) : sent_(std::move(sent)), key_(std::move(key)) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  Claim(Claim&&) = default;
  Claim& operator=(Claim&&) = default;
  ~Claim();

 private:
  std::shared_ptr<SentKeys> sent_;
  model::ShardKey key_;
};

class SentKeys : public std::enable_shared_from_this<SentKeys> {
 public:
  static constexpr std::chrono::seconds keep{600};
  static constexpr std::size_t order_cap = 65'536;

  explicit SentKeys(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}

  // Noted less than `keep` ago.
  bool contains(const model::ShardKey& key) const;
  // The key was just stored.
  void note(const model::ShardKey& key);
  // The claim of the key, waiting while another put holds it; none when the key was sent
  // recently (the put then has nothing to do).
  [[nodiscard]] boost::asio::awaitable<std::optional<Claim>> claim(model::ShardKey key);
  // The claim of the key for removing it from the store, waiting while a put holds it. The key
  // no longer counts as sent once this answers, so a version recorded from now on that uses it
  // sends it again, and that put (or a check of the store) waits until the removal is over.
  [[nodiscard]] boost::asio::awaitable<Claim> claim_for_delete(model::ShardKey key);
  // Waits until no put or removal of the key is in flight; takes nothing.
  [[nodiscard]] boost::asio::awaitable<void> wait_unclaimed(model::ShardKey key);

  // For tests: notes kept in order, and whether a put of the key is in flight.
  std::size_t order_len() const;
  bool claimed(const model::ShardKey& key) const;

 private:
  friend class Claim;
  enum class Taking : std::uint8_t { Put, Removal, Nothing };
  // Waits while a claim of the key is in flight, then takes the claim as `taking` says: a put
  // takes none of a key sent lately, and `Nothing` only waits.
  [[nodiscard]] boost::asio::awaitable<std::optional<Claim>> wait_then(model::ShardKey key, Taking taking);
  void release(const model::ShardKey& key);
  bool recent_locked(const model::ShardKey& key, runtime::Clock::Instant now) const;

  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mutex_;  // "sent"
  // Each note carries its instant and a serial: a key noted again keeps its newer entry even
  // when a coarse clock gives both notes one instant.
  struct Noted {
    runtime::Clock::Instant at;
    std::uint64_t serial = 0;
  };
  std::deque<std::pair<model::ShardKey, Noted>> order_;
  std::unordered_map<model::ShardKey, Noted> recent_;
  std::uint64_t serial_ = 0;
  // Set when the put in flight ends, well or badly.
  std::unordered_map<model::ShardKey, std::shared_ptr<runtime::Event>> claims_;
};

// Puts deduplicated and bounded by the engine's upload slots; reads forward to the inner store.
// The origin checks an upload makes before it skips a chunk wait, as a put does, for a claim in
// flight: a chunk being removed is not reported stored while the removal may still take it.
class Sends final : public storage::ForwardingStore {
 public:
  Sends(storage::SharedStore inner, std::shared_ptr<SentKeys> sent, std::shared_ptr<runtime::Semaphore> slots)
      : ForwardingStore(std::move(inner)), sent_(std::move(sent)), slots_(std::move(slots)) {}

  storage::Task<void> put(model::ShardKey key, storage::SharedBytes bytes) override;
  storage::Task<std::optional<std::uint64_t>> head_origin(model::ShardKey key) override;
  storage::Task<storage::SharedBytes> get_origin(model::ShardKey key) override;

 private:
  std::shared_ptr<SentKeys> sent_;
  std::shared_ptr<runtime::Semaphore> slots_;
};

// Puts to the inner store, then keeps what it stored in the disk cache as a pinned entry; a
// cache that cannot take it logs so and never fails the put.
class KeptWrites final : public storage::ForwardingStore {
 public:
  KeptWrites(storage::SharedStore inner, std::shared_ptr<storage::Cache> cache)
      : ForwardingStore(std::move(inner)), cache_(std::move(cache)) {}

  storage::Task<void> put(model::ShardKey key, storage::SharedBytes bytes) override;

 private:
  std::shared_ptr<storage::Cache> cache_;
};

}  // namespace vorn::engine
