// `client::Inner`: the state one sync client's handle and tasks share, and the client's
// operations over it: addressing and authorising requests, the outbox rules, the pull.
//
// Locks, taken only in this order where several are held together: `parked_mutex`, then
// `held_mutex`, then the store's lock (`MetaCell::mutex`), then `observer_mutex`;
// `features_mutex` is taken alone. All are plain locks held for a few steps of work and never
// across a wait on the network; only the asynchronous `cycle_lock` is held across one.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn/engine/meta_cell.h"
#include "vorn/net/http.h"
#include "vorn/runtime/sync.h"
#include "vorn/sync/config.h"
#include "vorn/sync/error.h"
#include "vorn/sync/observer.h"
#include "vorn/sync/signal.h"
#include "vorn/sync/syncer.h"
#include "vorn/sync/wire.h"

namespace vorn::sync::client {

struct Counters {
  std::atomic<std::uint64_t> sent{0}, duplicates{0}, refused{0}, dropped{0}, parked{0}, echoes{0},
      remote_applied{0}, rebases{0}, conflicts{0}, signals{0}, backstop{0}, backstop_caught{0}, errors{0},
      pushes{0}, pages{0}, heads{0}, waits{0};
};

// What became of one push whose exchange did not fail.
struct PushOutcome {
  struct Taken {
    Accepted accepted;
  };
  struct Refusal {
    Refused refused;
  };
  // The body would be longer than the server takes, or the server said so (413).
  struct TooLarge {};
  std::variant<Taken, Refusal, TooLarge> v;
};

// The longest a held request may take, all of it.
inline constexpr std::chrono::seconds held_request_limit{40};

// Old local sequence number -> (new number, the record that stood under the old one): made by a
// reconciling pull so that its own echoes are known under their new numbers.
using EchoMap = std::unordered_map<std::uint64_t, std::pair<std::uint64_t, meta::WalRecord>>;

class Inner {
 public:
  Inner(SyncConfig config, std::shared_ptr<engine::MetaCell> store, std::shared_ptr<net::Client> http,
        std::shared_ptr<ChangeSignal> signal);

  const SyncConfig& config() const { return config_; }
  engine::MetaCell& store() const { return *store_; }
  net::Client& http() const { return *http_; }
  Counters& counters() { return counters_; }
  const Counters& counters() const { return counters_; }

  // ---- requests ----

  // "{server}/v1/drives/{drive}/{endpoint}", both parts as configured.
  std::string url(std::string_view endpoint) const;
  // The bearer: the device token when configured (its value now), else the store's device id,
  // else none.
  void authenticated(net::Request& request) const;
  // A GET of `endpoint` with the query pairs (already encoded), read as `T` when the status is
  // below 400; at most `max_bytes` of answer are ever taken in.
  template <class T>
  boost::asio::awaitable<std::expected<T, SyncError>> get(std::string_view endpoint, std::string query,
                                                          std::uint64_t max_bytes);
  // One push of the record; the exchange's failure, or what the server answered. Fails with
  // `NotSynced` while the store holds no device id, sending nothing.
  boost::asio::awaitable<std::expected<PushOutcome, SyncError>> push(std::uint64_t local_seq,
                                                                     const meta::WalRecord& record);
  // The held request: the server's head once its log moves past `after` (or its own time is up),
  // done by `deadline` of the client's clock.
  boost::asio::awaitable<std::expected<Moved, SyncError>> held_request(std::uint64_t after,
                                                                       runtime::Clock::Instant deadline);

  // ---- shared state ----

  std::optional<bool> supports(std::string_view feature) const;
  void set_features(std::vector<std::string> features);
  std::shared_ptr<ChangeObserver> inner_observer() const;
  void observe(std::shared_ptr<ChangeObserver> observer);
  std::uint64_t cursor() const;
  std::uint64_t last_local() const { return last_local_.load(); }
  void raise_last_local(std::uint64_t n);
  void raise_pushed_through(std::uint64_t gseq);
  std::uint64_t pushed_through() const { return pushed_through_.load(); }

  // ---- outbox rules ----

  // The next record to push, as a copy, or none.
  std::optional<std::pair<std::uint64_t, meta::WalRecord>> next_pending();
  void hold_for_space(std::uint64_t local_seq, const RefusalCode& code);
  void park(std::uint64_t local_seq, const meta::WalRecord& record, std::string_view reason);
  std::uint64_t offer_held();
  void forget_landed();
  bool held_ahead_of(std::uint64_t local_seq);
  std::expected<bool, SyncError> renumber_passed(std::uint64_t local_seq);
  // Copies of the parked numbers and of the held ones.
  Stuck stuck() const;
  std::uint64_t unpark_all();
  // (pending, held among them, cursor).
  std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> outbox_counts() const;
  // Puts a record into `held` as not offered (a record refused again behind a held one).
  void hold_behind(std::uint64_t local_seq);

  // ---- pull ----

  boost::asio::awaitable<std::expected<std::uint64_t, SyncError>> pull(bool reconcile);
  void adopt(const meta::DeviceId& device, const std::optional<std::string>& name);
  std::expected<std::uint64_t, SyncError> apply(std::vector<meta::GlobalRecord> records, const EchoMap& echoes);

  // ---- cycle ----

  // One cycle: pull first when nothing was pulled yet, push the outbox one record at a time
  // (pulling after each record taken and each refusal without a code), and pull at the end. The
  // records pulled, or the first failure.
  boost::asio::awaitable<std::expected<std::uint64_t, SyncError>> cycle();
  // The first cycle at start, unless paused; its failure is counted and asks for another cycle
  // at once, and does not start an unreachable spell.
  boost::asio::awaitable<void> settle_once();
  // After a cycle of the task: an unreachable failure starts (or goes on with) a spell, anything
  // else ends it.
  void mark_reachability(const std::expected<std::uint64_t, SyncError>& result);
  const std::shared_ptr<ChangeSignal>& signal() const { return signal_; }

  runtime::Notify wake;
  runtime::Notify news;
  runtime::AsyncMutex cycle_lock;
  std::atomic<bool> paused{false};
  std::atomic<bool> pulled_once{false};
  std::atomic<std::uint64_t> unreachable_since_ms{0};

 private:
  SyncConfig config_;
  std::shared_ptr<engine::MetaCell> store_;
  std::shared_ptr<net::Client> http_;
  std::shared_ptr<ChangeSignal> signal_;
  std::shared_ptr<std::function<bool(const meta::NodeId&)>> uploading_;
  Counters counters_;
  std::atomic<std::uint64_t> pushed_through_{0};
  std::atomic<std::uint64_t> last_local_{0};
  std::atomic<std::uint64_t> offer_refusals_{0};

  mutable std::shared_mutex features_mutex_;  // "features"
  std::optional<std::vector<std::string>> features_;
  mutable std::shared_mutex observer_mutex_;  // "observer"
  std::shared_ptr<ChangeObserver> observer_;
  mutable std::mutex parked_mutex_;  // "parked"
  std::set<std::uint64_t> parked_;
  mutable std::mutex held_mutex_;  // "held": local sequence number -> offered
  std::map<std::uint64_t, bool> held_;
};

// Form-encodes a query value (application/x-www-form-urlencoded).
std::string form_encode(std::string_view value);

}  // namespace vorn::sync::client
