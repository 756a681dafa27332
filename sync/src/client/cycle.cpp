// One sync cycle (push the outbox one record at a time, pull what the server has) and the task
// that runs cycles by itself.
#include "client/cycle.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>

#include "client/inner.h"
#include "vorn/codec/json.h"
#include "vorn/runtime/log.h"
#include "vorn/runtime/runtime.h"
#include "vorn/runtime/select.h"

namespace vorn::sync {

namespace {

namespace asio = boost::asio;

// Runs push-and-pull cycles and decides when the next one starts. `run` races `loop` against
// feeder coroutines that turn notifications into flags on one shared `Select`; `loop` takes a
// flag, runs `Inner::cycle` and, after a failure, backs off and then wakes itself. The feeders are
// written not to return, so the group ends when `loop` sees `Stop`. A cycle empties the outbox
// record by record, with pulls in between so that answers from the server settle what was sent.
spdlog::logger& log() {
  static spdlog::logger& l = runtime::log::target("sync::client::cycle");
  return l;
}

// A wall clock set before 1970 gives 0, since a negative count cast to unsigned would become a
// huge time.
std::uint64_t now_ms(runtime::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

namespace cycle {

std::optional<std::string> encode(const Push& push, std::uint64_t limit) {
  std::string body = wire::push_body(push.local_seq, push.record);
  // Measured on the finished JSON, so the sequence number and any escaping count towards the limit
  // too.
  if (body.size() > limit) return std::nullopt;
  return body;
}

}  // namespace cycle

namespace client {

boost::asio::awaitable<std::expected<std::uint64_t, SyncError>> Inner::cycle() {
  // Held to the end, so a `last_cycle` on the caller's task and a cycle of the cycle task never
  // interleave.
  auto guard = co_await cycle_lock.lock();
  std::uint64_t pulled = 0;
  // The last record refused without a code after which a pull brought nothing new: offered again
  // unchanged with nothing new between, the server would only refuse it again.
  std::optional<std::pair<std::uint64_t, meta::WalRecord>> last_refusal;
  // The flag goes up only after this pull succeeded; a failed first pull is made again by the next
  // cycle before anything is pushed.
  if (!pulled_once.load()) {
    VORN_CO_TRY(const std::uint64_t n, co_await pull(true));
    pulled += n;
    pulled_once.store(true);
  }
  for (;;) {
    auto next = next_pending();
    if (!next) break;
    const std::uint64_t seq = next->first;
    const meta::WalRecord& record = next->second;
    // The record is compared as well as its number: if a pull changed the record in between, it is
    // a new offer and goes to the server again.
    if (last_refusal && last_refusal->first == seq && last_refusal->second == record) {
      last_refusal.reset();
      if (held_ahead_of(seq)) {
        log().debug("refused behind a change held for space; waiting with it local_seq={}", seq);
        hold_behind(seq);
      } else {
        park(seq, record, "refused twice with nothing new between");
      }
      continue;
    }
    {
      // The lock's scope closes before the push, so the store is not locked during the network
      // exchange. A failure here ends the cycle with the record unsent.
      std::shared_lock lock(store_->mutex);
      if (auto s = store_->store.sync_outbox(); !s) co_return std::unexpected(SyncError::store(std::move(s.error())));
    }
    auto outcome = co_await push(seq, record);
    if (!outcome) {
      // Whatever the server made of the push, what it has is worth having before giving up.
      auto caught = co_await pull(false);
      // The caller gets the push's error; an error of this pull is dropped, and the pulled count
      // reaches only the log.
      if (caught) pulled += *caught;
      log().debug("a push failed; pulled anyway local_seq={} pulled={} error={}", seq, pulled, outcome.error().text());
      co_return std::unexpected(std::move(outcome.error()));
    }
    if (std::holds_alternative<PushOutcome::TooLarge>(outcome->v)) {
      park(seq, record, "larger than the server takes");
      continue;
    }
    if (auto* taken = std::get_if<PushOutcome::Taken>(&outcome->v)) {
      last_refusal.reset();
      raise_pushed_through(taken->accepted.gseq);
      // The pull brings the record back as this device's own, which retires it.
      VORN_CO_TRY(const std::uint64_t n, co_await pull(false));
      pulled += n;
      // A duplicate answer needs a closer look: if `renumber_passed` renumbers, nothing is
      // counted, otherwise the record counts as both sent and duplicate.
      if (!taken->accepted.duplicate) {
        counters_.sent.fetch_add(1);
        continue;
      }
      VORN_CO_TRY(const bool renumbered, renumber_passed(seq));
      if (!renumbered) {
        counters_.sent.fetch_add(1);
        counters_.duplicates.fetch_add(1);
      }
      continue;
    }
    const Refused refused = std::get<PushOutcome::Refusal>(outcome->v).refused;
    counters_.refused.fetch_add(1);
    // A refusal with a code holds the record without a pull.
    if (refused.code) {
      hold_for_space(seq, *refused.code);
      continue;
    }
    log().debug("refused; pulling local_seq={} head={} reason={}", seq, refused.head, refused.reason);
    VORN_CO_TRY(const std::uint64_t n, co_await pull(false));
    pulled += n;
    // Remembered only if the pull reached the head the server named and brought nothing. With head
    // 120, cursor 120 and n = 0, the same record coming up next is held or parked; with n = 3 it
    // is offered again. `record` refers into `next`, so it must not be used after this move.
    if (n == 0 && cursor() >= refused.head) last_refusal = std::move(next);
  }
  // Also the only pull of a later cycle that finds the outbox empty.
  VORN_CO_TRY(const std::uint64_t n, co_await pull(false));
  pulled += n;
  forget_landed();
  co_return pulled;
}

boost::asio::awaitable<void> Inner::settle_once() {
  if (paused.load()) co_return;
  auto r = co_await cycle();
  if (r) co_return;
  counters_.errors.fetch_add(1);
  log().info("server not reachable at start; will keep trying error={}", r.error().text());
  // This failure skips the reachability mark and the back-off; the wake makes `loop` run an
  // ordinary cycle that handles both.
  wake.notify_one();
}

void Inner::mark_reachability(const std::expected<std::uint64_t, SyncError>& result) {
  // An error that is not a sign of unreachability clears the mark too: a 404 to a push shows that
  // the server answers, while a 503 does not clear it.
  if (result || !result.error().is_unreachable()) {
    unreachable_since_ms.store(0);
    return;
  }
  std::uint64_t since = now_ms(*config_.clock);
  // 0 stands for reachable, so a clock reading of 0 is stored as 1.
  if (since == 0) since = 1;
  std::uint64_t expected = 0;
  // Succeeds only from 0, which keeps the start of the spell: failures at 1000 and 3000 leave
  // 1000.
  unreachable_since_ms.compare_exchange_strong(expected, since);
}

}  // namespace client

namespace cycle {

namespace {

// The cycle task's sources, as its select numbers them.
enum Source : std::size_t { Stop, Wake, News, Backstop, Reoffer, Changed, Ended, Backoff, source_count };
constexpr runtime::Select::Mask bit(Source s) { return runtime::Select::Mask{1} << s; }
constexpr runtime::Select::Mask loop_sources =
    bit(Stop) | bit(Wake) | bit(News) | bit(Backstop) | bit(Reoffer) | bit(Changed) | bit(Ended);
// News, signals and the backstop do not cut a back-off short; only a stop or a nudge does.
constexpr runtime::Select::Mask backoff_sources = bit(Stop) | bit(Wake) | bit(Backoff);

// Decides which counter a wake-up raises; re-offers stay `Nudge` and raise neither.
enum class WakeKind { Nudge, Signal, Backstop };

// Turns a notification into its source's flag, for as long as the task runs.
asio::awaitable<void> feed(runtime::Notify& from, runtime::Select& to, Source s) {
  for (;;) {
    co_await from.wait();
    to.raise(s);
  }
}

asio::awaitable<void> feed_stop(runtime::Event& stopped, runtime::Select& to) {
  co_await stopped.wait();
  to.raise(Stop);
  // Returning would complete the `||` group and cancel `loop` in the middle of a cycle. Waiting
  // here lets it finish the cycle and take `Stop` itself.
  runtime::Event never;
  co_await never.wait();
}

// The change signal's subscription; taken again (once the loop has seen the end) whenever one
// ends.
asio::awaitable<void> feed_signal(std::shared_ptr<ChangeSignal> signal, std::unique_ptr<Subscription> first,
                                  runtime::Notify& again, runtime::Select& to) {
  std::unique_ptr<Subscription> sub = std::move(first);
  for (;;) {
    if (!sub) sub = co_await signal->subscribe();
    const bool fired = co_await sub->changed();
    if (fired) {
      to.raise(Changed);
      continue;
    }
    sub.reset();
    to.raise(Ended);
    // Waits for `loop` to answer, so a signal whose subscriptions end at once cannot spin here.
    co_await again.wait();
  }
}

asio::awaitable<void> loop(client::Inner& inner, runtime::Select& select, runtime::Notify& resubscribe) {
  runtime::Clock& clock = *inner.config().clock;
  client::Counters& counters = inner.counters();
  // Both timers are armed before the first cycle, so its duration counts towards their periods.
  select.raise_at(Backstop, clock.now() + inner.config().backstop);
  select.raise_at(Reoffer, clock.now() + inner.config().held_retry);
  co_await inner.settle_once();
  std::uint32_t failures = 0;
  bool diverged_reported = false;
  for (;;) {
    const std::size_t woke = co_await select.take_any(loop_sources);
    WakeKind kind = WakeKind::Nudge;
    switch (woke) {
      case Stop:
        co_return;
      case Ended:
        resubscribe.notify_one();
        continue;
      case Reoffer: {
        select.raise_at(Reoffer, clock.now() + inner.config().held_retry);
        const std::uint64_t held = inner.offer_held();
        // Nothing held means no cycle. The offer itself is made even while paused, as the pause is
        // checked further down.
        if (held == 0) continue;
        log().debug("offering the changes held for space again count={}", held);
        break;
      }
      case Backstop:
        // A late tick is not made up: the next one is a whole period after this one.
        select.raise_at(Backstop, clock.now() + inner.config().backstop);
        kind = WakeKind::Backstop;
        break;
      case News:
      case Changed:
        kind = WakeKind::Signal;
        break;
      default:
        break;
    }
    // The wake-up is used up without a cycle or a count; clearing the pause sends a fresh one.
    if (inner.paused.load()) continue;
    if (kind == WakeKind::Signal) counters.signals.fetch_add(1);
    if (kind == WakeKind::Backstop) counters.backstop.fetch_add(1);

    auto result = co_await inner.cycle();
    inner.mark_reachability(result);
    if (result) {
      failures = 0;
      if (*result > 0 && kind == WakeKind::Backstop) {
        counters.backstop_caught.fetch_add(1);
        log().debug("backstop found records the signal did not announce pulled={}", *result);
      }
      continue;
    }
    const SyncError& error = result.error();
    counters.errors.fetch_add(1);
    // The flag is never reset, so the callback runs at most once per task, even if cycles succeed
    // in between. The failed cycle is still retried.
    if (error.is_divergence() && inner.config().on_diverged && !diverged_reported) {
      diverged_reported = true;
      log().error("this store's copy of the server no longer follows it event=sync_diverged error={}", error.text());
      (*inner.config().on_diverged)(error.text());
    }
    // Takes the failures before this one: with the default base the waits are 2, 4, 8, 16, 32 and
    // then 60 s, each plus jitter.
    const std::chrono::milliseconds wait = inner.config().backoff(failures);
    // Stops at the maximum, since wrapping to 0 would restart the back-off from its base.
    if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
    log().warn("sync cycle failed; retrying event=sync_failed error={} wait_ms={} failures={}", error.text(),
               wait.count(), failures);
    select.raise_at(Backoff, clock.now() + wait);
    const std::size_t ended = co_await select.take_any(backoff_sources);
    // After a nudge the timer is still pending, and left alone it could end a later back-off
    // early.
    select.clear(Backoff);
    if (ended == Stop) co_return;
    // The wait's end and a nudge both start the next cycle at once.
    select.raise(Wake);
  }
}

}  // namespace

asio::awaitable<void> run(std::shared_ptr<client::Inner> inner, std::shared_ptr<runtime::Event> stopped) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<ChangeSignal> signal = inner->signal();
  // Subscribed before `loop` starts, so the subscription exists before the first cycle.
  std::unique_ptr<Subscription> first = co_await signal->subscribe();
  std::optional<runtime::TaskHandle> listener;
  const auto ex = co_await asio::this_coro::executor;
  if (inner->config().listen) listener = runtime::spawn_task(ex, listen::listen(inner, stopped), "sync listen");
  {
    // Declared outside the group because the feeders and `loop` hold references to it until the
    // group has ended.
    runtime::Select select(inner->config().clock, source_count);
    runtime::Notify resubscribe;
    auto ran = co_await (loop(*inner, select, resubscribe) || feed(inner->wake, select, Wake) ||
                         feed(inner->news, select, News) || feed_stop(*stopped, select) ||
                         feed_signal(signal, std::move(first), resubscribe, select));
    (void)ran;
  }
  // `loop` returns on `Stop`, so the event that ends the listener is already set here.
  if (listener) co_await listener->join();
}

}  // namespace cycle
}  // namespace vorn::sync
