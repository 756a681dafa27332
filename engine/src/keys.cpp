/*
 * Holds what a drive may do at the moment: the keys it seals with, how much room it has left, and
 * whether its metadata has stalled. The key state is replaced as a whole under an exclusive lock
 * and read under a shared one. The allowance is refreshed from the pool figures, and the capacity
 * derived there is what the storage state is measured against.
 */
#include "vorn/engine/keys.h"

#include <spdlog/spdlog.h>

#include <limits>
#include <mutex>

#include "vorn/base/overloaded.h"

namespace vorn::engine {
namespace {

// Compares the current version and the versions held, not the ciphers themselves. The size check
// comes first so that i cannot run past its end while j drives the loop.
bool same_keys(const model::Keyring& a, const model::Keyring& b) {
  if (a.current() != b.current() || a.ciphers().size() != b.ciphers().size()) return false;
  auto i = a.ciphers().begin();
  for (auto j = b.ciphers().begin(); j != b.ciphers().end(); ++i, ++j)
    if (i->first != j->first) return false;
  return true;
}

}  // namespace

Keys::Keys(State state) : state_(std::move(state)) {}

std::string_view Keys::name_of(const State& s) {
  return std::visit(Overloaded{[](const Unknown&) -> std::string_view { return "unknown"; },
                               [](const Plain&) -> std::string_view { return "plain"; },
                               [](const Sealed&) -> std::string_view { return "sealed"; }},
                    s);
}

// Returns true only when the state was replaced. Once Sealed, a drive does not go back to Plain or
// Unknown: such an answer is logged and refused, and the held keys stay in use.
bool Keys::set(State next) {
  std::unique_lock lock(mutex_);
  const auto* held = std::get_if<Sealed>(&state_);
  const auto* given = std::get_if<Sealed>(&next);
  if (held && !given) {
    spdlog::warn(
        "the server answered this sealed drive without keys; this Mac keeps sealing with the ones it has "
        "event=keys_downgrade_refused to={}",
        name_of(next));
    return false;
  }
  if (held && given && same_keys(*held->keyring, *given->keyring)) return false;
  // Without keys on either side the kind is all there is to compare, so Plain after Plain is no
  // change.
  if (!held && state_.index() == next.index()) return false;
  std::string current = "none";
  if (given) {
    if (auto v = given->keyring->current()) current = std::to_string(*v);
  }
  spdlog::info("this drive's keys changed event=keys_changed from={} to={} current={}", name_of(state_),
               name_of(next), current);
  state_ = std::move(next);
  return true;
}

// Callers have to tell two answers apart: Unknown is an error, while Plain succeeds with a null
// cipher.
std::expected<model::SharedCipher, EngineError> Keys::sealer() const {
  std::shared_lock lock(mutex_);
  return std::visit(Overloaded{
                        [](const Unknown&) -> std::expected<model::SharedCipher, EngineError> {
                          return std::unexpected(EngineError{EngineError::KeysPending{}});
                        },
                        [](const Plain&) -> std::expected<model::SharedCipher, EngineError> { return nullptr; },
                        [](const Sealed& s) -> std::expected<model::SharedCipher, EngineError> {
                          return s.keyring->sealer();
                        },
                    },
                    state_);
}

std::shared_ptr<const model::Keyring> Keys::keyring() const {
  std::shared_lock lock(mutex_);
  if (const auto* s = std::get_if<Sealed>(&state_)) return s->keyring;
  return empty_;
}

std::string Keys::state_name() const {
  std::shared_lock lock(mutex_);
  return std::string(name_of(state_));
}

// The value is used as an index, so the names must stay in the order of the enum's values.
std::string_view name_of(StorageState s) {
  static constexpr std::string_view names[] = {"ok", "warning", "critical", "full"};
  return names[static_cast<std::size_t>(s)];
}

// The sum stops at the largest 64-bit value instead of wrapping to a small one; the test subtracts
// so that it cannot overflow itself.
std::uint64_t Allowance::organization_used(std::uint64_t own) const {
  const std::uint64_t elsewhere = used_elsewhere();
  return own > std::numeric_limits<std::uint64_t>::max() - elsewhere ? std::numeric_limits<std::uint64_t>::max()
                                                                     : own + elsewhere;
}

// The Full test also catches a capacity of zero, which keeps the division below from dividing by
// it. Percentages round down: 190 of 200 is 95, Critical, while 189 of 200 is 94, still Warning.
StorageState Allowance::storage_state(std::uint64_t used) const {
  const std::uint64_t cap = capacity();
  if (used >= cap) return StorageState::Full;
  const std::uint64_t hundred = used > std::numeric_limits<std::uint64_t>::max() / 100
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : used * 100;
  const std::uint64_t percent = hundred / cap;
  if (percent >= 95) return StorageState::Critical;
  if (percent >= 80) return StorageState::Warning;
  return StorageState::Ok;
}

// Capacity is what the pool leaves after the use elsewhere, and zero when that use exceeds it: a
// pool of 100 with 130 used gives 0. The exchanges are kept in separate variables because joining
// them with || directly would skip the later stores once one had changed.
bool Allowance::update_pooled(std::uint64_t pool, std::uint64_t used_elsewhere) {
  const std::uint64_t cap = used_elsewhere > pool ? 0 : pool - used_elsewhere;
  const bool changed = pool_.exchange(pool) != pool;
  const bool elsewhere_changed = used_elsewhere_.exchange(used_elsewhere) != used_elsewhere;
  const bool cap_changed = capacity_.exchange(cap) != cap;
  return changed || elsewhere_changed || cap_changed;
}

std::string_view message(ReadOnly r) {
  switch (r) {
    case ReadOnly::Full:
      return "Your files are safe and readable, but this drive is full, so new files and changes are paused.";
    case ReadOnly::ViewOnly:
      return "Your files are safe and still open, but this drive is view only: shared with you to open, not change.";
  }
  return {};
}

// The first reason is kept: later calls find the flag set, return false and drop theirs.
bool MetaHealth::stall(std::string reason) {
  if (stalled_.exchange(true, std::memory_order_acq_rel)) return false;
  std::unique_lock lock(mutex_);
  reason_ = std::move(reason);
  return true;
}

std::optional<std::string> MetaHealth::stalled() const {
  if (!is_stalled()) return std::nullopt;
  std::shared_lock lock(mutex_);
  return reason_;
}

}  // namespace vorn::engine
