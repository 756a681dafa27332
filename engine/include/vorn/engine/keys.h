// Three small shared records the engine consults before it writes: the drive's keys (`Keys`),
// what the drive may hold and whether this device may change it (`Allowance`), and whether the
// metadata store has stalled (`MetaHealth`).
//
// Concurrency: any task reads them at any time. `Keys` guards its state with the reader-writer
// lock "keys"; its want signal stores one wake-up. `Allowance`'s fields are separate atomics, so a
// reader may for an instant see a new pool beside an old use elsewhere. `MetaHealth` sets its flag
// before it stores the reason, so `stalled()` may for an instant answer none while
// `is_stalled()` already answers true: callers that must not act on a stalled store test the flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/engine/error.h"
#include "vorn/model/seal.h"
#include "vorn/runtime/sync.h"

namespace vorn::engine {

class Keys {
 public:
  struct Unknown {};  // not yet known whether the drive seals: nothing new can be sealed
  struct Plain {};    // the drive does not seal
  struct Sealed {
    std::shared_ptr<const model::Keyring> keyring;
  };
  using State = std::variant<Unknown, Plain, Sealed>;

  explicit Keys(State state);
  static std::shared_ptr<Keys> plain() { return std::make_shared<Keys>(Plain{}); }

  // "unknown", "plain", "sealed": the names in log fields.
  static std::string_view name_of(const State& s);

  // True when the state changed. A sealed drive never goes back to another state while the process
  // runs (that answer is refused and logged); a sealed keyring with the same current version and
  // the same versions is no change.
  bool set(State state);
  // Wakes the keys watcher now; several wants before it runs count once.
  void want() { want_.notify_one(); }
  runtime::Notify& want_signal() { return want_; }

  // The cipher that seals new chunks: none for a plain drive; `KeysPending` while unknown.
  [[nodiscard]] std::expected<model::SharedCipher, EngineError> sealer() const;
  // The keyring that opens chunks; the empty one unless sealed.
  std::shared_ptr<const model::Keyring> keyring() const;
  std::string state_name() const;

 private:
  mutable std::shared_mutex mutex_;  // "keys": guards state_
  State state_;
  const std::shared_ptr<const model::Keyring> empty_ = std::make_shared<const model::Keyring>();
  runtime::Notify want_;
};

enum class StorageState : std::uint8_t { Ok, Warning, Critical, Full };
std::string_view name_of(StorageState s);  // "ok", "warning", "critical", "full"

class Allowance {
 public:
  explicit Allowance(std::uint64_t capacity) : capacity_(capacity), pool_(capacity) {}

  std::uint64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  std::uint64_t pool() const { return pool_.load(std::memory_order_relaxed); }
  std::uint64_t used_elsewhere() const { return used_elsewhere_.load(std::memory_order_relaxed); }
  bool view_only() const { return view_only_.load(std::memory_order_relaxed); }
  void set_view_only(bool v) { view_only_.store(v, std::memory_order_relaxed); }

  // own + what the pool's other drives use, saturating.
  std::uint64_t organization_used(std::uint64_t own) const;
  // full at or past capacity (a capacity of 0 is always full), else critical from 95 %, warning
  // from 80 %.
  StorageState storage_state(std::uint64_t used) const;
  // Sets the pool and its other drives' use, and capacity = pool − used elsewhere (never below 0);
  // true when any of the three changed.
  bool update_pooled(std::uint64_t pool, std::uint64_t used_elsewhere);

 private:
  std::atomic<std::uint64_t> capacity_;
  std::atomic<std::uint64_t> pool_;
  std::atomic<std::uint64_t> used_elsewhere_{0};
  std::atomic<bool> view_only_{false};
};

// Why a change is refused, in the words shown to the person.
enum class ReadOnly : std::uint8_t { Full, ViewOnly };
std::string_view message(ReadOnly r);

class MetaHealth {
 public:
  // True when this call stalled the store (its reason is kept); false when it had stalled
  // already, and the first reason stays.
  bool stall(std::string reason);
  std::optional<std::string> stalled() const;
  bool is_stalled() const { return stalled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> stalled_{false};
  mutable std::shared_mutex mutex_;  // "meta health": guards reason_
  std::optional<std::string> reason_;
};

}  // namespace vorn::engine
