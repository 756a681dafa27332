// The edge cache store: a layer directly on the bucket store that tries every whole-chunk read at
// the edge cache first and falls back to the bucket when there is no grant, the edge misses,
// fails, is slow, or returns bytes that do not hash to the chunk's key. Every other operation goes
// straight to the bucket. After three edge failures in a row the edge is left alone for 60 s.
//
// No edge failure reaches a caller: only the bucket's own result (or a credentials failure) can
// fail a read, and edge bytes are never handed out unverified. The grant token goes out only as a
// sensitive header, and only to an https edge or a plain-http one on this computer; a grant that
// names any other address is not used (reads go to the bucket, and the refusal is logged once).
//
// Locks: "edge rest" (blocking; guards the rest instant; held only to read, clear or set it, never
// across a request). Strikes and counters are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "vorn/net/http.h"
#include "vorn/runtime/clock.h"
#include "vorn/storage/blob_store.h"
#include "vorn/storage/credentials/credentials.h"

namespace vorn::storage {

namespace edge {

// What the edge did, each counter only ever increased.
struct Counters {
  std::atomic<std::uint64_t> hits{0};             // verified reads the edge marked "hit"
  std::atomic<std::uint64_t> fills{0};            // verified reads not marked "hit"
  std::atomic<std::uint64_t> misses{0};           // 404s
  std::atomic<std::uint64_t> refused{0};          // 401s and 403s
  std::atomic<std::uint64_t> errors{0};           // transport failures, time-outs, body failures, other statuses
  std::atomic<std::uint64_t> verify_failures{0};  // bodies that did not hash to the key
  std::atomic<std::uint64_t> bypassed{0};         // reads sent to the bucket while resting
  std::atomic<std::uint64_t> bytes{0};            // bytes of verified reads
};

// Until when the edge is rested.
struct Rest {
  mutable std::mutex lock;  // "edge rest": guards until
  std::optional<runtime::Clock::Instant> until;
};

struct Sample {
  std::uint64_t hits = 0, fills = 0, misses = 0, refused = 0, errors = 0, verify_failures = 0, bypassed = 0,
                bytes = 0;
  bool resting = false;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The counters in table order and whether a rest is running now (sampling never ends a rest).
[[nodiscard]] Sample sample_of(const Counters& counters, const Rest& rest, runtime::Clock::Instant now);
// The first edge store's sample, or nothing when no store was made or the last read's credentials
// had no edge grant.
[[nodiscard]] std::optional<Sample> sample();
// Whether the last read that got credentials had both a location and an edge grant.
[[nodiscard]] bool granted();

}  // namespace edge

struct EdgeSettings {
  std::chrono::milliseconds connect_timeout{2'000};
  // From sending until the status line and headers are in (connecting included).
  std::chrono::milliseconds answer_timeout{5'000};
  std::chrono::milliseconds body_timeout{60'000};
  std::chrono::seconds rest{60};
  // Longest chunk body read from the edge.
  std::uint64_t max_body_bytes = 64ull * 1024 * 1024 + 60;
  std::shared_ptr<runtime::Clock> clock;  // the real clock when none
  std::optional<std::string> ca_file;     // tests
};

class EdgeStore final : public BlobStore {
 public:
  // Counters at 0, no rest, no strikes; registers its counters and rest for `edge::sample` when
  // it is the process's first edge store. The HTTP client is built here (a programming fault when
  // it cannot be: "a client with a connect timeout builds").
  EdgeStore(boost::asio::any_io_executor ex, SharedStore bucket, std::shared_ptr<Refreshing> credentials,
            EdgeSettings settings = {});

  // The edge read, falling back to the bucket.
  Task<SharedBytes> get(model::ShardKey key) override;
  Task<void> put(model::ShardKey key, SharedBytes bytes) override;
  Task<std::optional<std::uint64_t>> head(model::ShardKey key) override;
  Task<void> delete_(model::ShardKey key) override;
  Task<void> prefetch(model::ShardKey key) override;
  Task<std::optional<std::uint64_t>> head_origin(model::ShardKey key) override;
  Task<SharedBytes> get_origin(model::ShardKey key) override;
  bool verifies_reads() const override { return false; }

  // Notes one edge failure; the third in a row starts a rest.
  void strike();

  [[nodiscard]] const edge::Counters& counters() const { return *counters_; }
  [[nodiscard]] edge::Sample sample() const;
  [[nodiscard]] std::uint32_t strikes() const { return strikes_.load(); }

 private:
  const SharedStore bucket_;
  const std::shared_ptr<Refreshing> credentials_;
  const EdgeSettings settings_;
  const std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<net::Client> client_;
  std::atomic<std::uint32_t> strikes_{0};
  std::shared_ptr<edge::Counters> counters_;
  std::shared_ptr<edge::Rest> rest_;
  std::atomic<bool> warned_url_{false};
};

}  // namespace vorn::storage
