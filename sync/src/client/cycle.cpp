// One sync cycle: push the outbox one record at a time and pull what the server has.
#include "client/cycle.h"

#include "client/inner.h"

namespace vorn::sync::client {

boost::asio::awaitable<std::expected<std::uint64_t, SyncError>> Inner::cycle() {
  auto guard = co_await cycle_lock.lock();
  std::uint64_t pulled = 0;
  if (!pulled_once.load()) {
    VORN_CO_TRY(const std::uint64_t n, co_await pull(true));
    pulled_once.store(true);
    pulled += n;
  }
  {
    std::shared_lock lock(store_->mutex);
    if (!store_->store.device()) co_return std::unexpected(SyncError::not_synced());
  }
  // The last record refused without a code after which a pull brought nothing new: refused again
  // with nothing new between, the server will never take it.
  std::optional<std::pair<std::uint64_t, meta::WalRecord>> last_refusal;
  for (;;) {
    auto next = next_pending();
    if (!next) break;
    {
      std::shared_lock lock(store_->mutex);
      if (auto s = store_->store.sync_outbox(); !s) co_return std::unexpected(SyncError::store(std::move(s.error())));
    }
    VORN_CO_TRY(PushOutcome outcome, co_await push(next->first, next->second));
    if (std::holds_alternative<PushOutcome::TooLarge>(outcome.v)) {
      park(next->first, next->second, "larger than the server takes");
      continue;
    }
    if (auto* taken = std::get_if<PushOutcome::Taken>(&outcome.v)) {
      raise_pushed_through(taken->accepted.gseq);
      if (taken->accepted.duplicate) {
        VORN_CO_TRY(const bool renumbered, renumber_passed(next->first));
        if (!renumbered) counters_.duplicates.fetch_add(1);
      } else {
        counters_.sent.fetch_add(1);
      }
      last_refusal.reset();
      VORN_CO_TRY(const std::uint64_t n, co_await pull(false));
      pulled += n;
      continue;
    }
    const Refused& refused = std::get<PushOutcome::Refusal>(outcome.v).refused;
    counters_.refused.fetch_add(1);
    if (refused.code) {
      hold_for_space(next->first, *refused.code);
      continue;
    }
    if (last_refusal && last_refusal->first == next->first && last_refusal->second == next->second) {
      park(next->first, next->second, "refused twice with nothing new between");
      last_refusal.reset();
      continue;
    }
    VORN_CO_TRY(const std::uint64_t n, co_await pull(false));
    pulled += n;
    if (n == 0) last_refusal = std::move(next);
    else last_refusal.reset();
  }
  forget_landed();
  VORN_CO_TRY(const std::uint64_t n, co_await pull(false));
  co_return pulled + n;
}

}  // namespace vorn::sync::client
