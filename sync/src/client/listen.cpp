// The held-request listener: one "wait" at a time while the server announces it, so that another
// device's change reaches this Mac within moments instead of at the next backstop.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>

#include "client/cycle.h"
#include "client/inner.h"
#include "vorn/runtime/log.h"

namespace vorn::sync::listen {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

spdlog::logger& log() {
  static spdlog::logger& l = runtime::log::target("sync::client::listen");
  return l;
}

// Rests until `until` (at once when it has passed); true when the stop came first.
asio::awaitable<bool> rest(runtime::Clock& clock, runtime::Clock::Instant until, runtime::Event& stopped) {
  if (stopped.is_set()) co_return true;
  const bool stop_first = co_await runtime::with_deadline(clock, until, stopped.wait());
  co_return stop_first;
}

}  // namespace

asio::awaitable<void> listen(std::shared_ptr<client::Inner> inner, std::shared_ptr<runtime::Event> stopped) {
  using namespace asio::experimental::awaitable_operators;
  runtime::Clock& clock = *inner->config().clock;
  std::optional<std::uint64_t> last_seen;
  std::uint32_t failures = 0;
  for (;;) {
    if (stopped->is_set()) co_return;
    const runtime::Clock::Instant started = clock.now();
    const std::optional<bool> announced = inner->supports(wire::feature_wait);
    if (!announced || !*announced) {
      // Before the first head answer, look again soon; a server without it, once a backstop.
      const auto until = started + (announced ? runtime::Clock::Duration(inner->config().backstop)
                                              : runtime::Clock::Duration(100ms));
      const bool stop = co_await rest(clock, until, *stopped);
      if (stop) co_return;
      continue;
    }
    const std::uint64_t after = last_seen ? *last_seen : inner->cursor();
    inner->counters().waits.fetch_add(1);
    auto answer = co_await (inner->held_request(after, started + client::held_request_limit) || stopped->wait());
    if (answer.index() == 1) co_return;
    auto& moved = std::get<0>(answer);
    if (!moved) {
      if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
      log().debug("a held request failed; the backstop covers it error={} failures={}", moved.error().text(), failures);
      const auto secs = std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(failures, 5), 30);
      const bool stop = co_await rest(clock, started + std::chrono::seconds(secs), *stopped);
      if (stop) co_return;
      continue;
    }
    failures = 0;
    const std::uint64_t head = moved->head;
    last_seen = head;
    if (head != inner->pushed_through() && head != inner->cursor()) inner->news.notify_one();
    runtime::Clock::Instant until = started;
    if (head == after) {
      // Nothing new: never more than one held request a second.
      until = started + 1s;
    } else {
      until = clock.now() + 50ms;
    }
    const bool stop = co_await rest(clock, until, *stopped);
    if (stop) co_return;
  }
}

}  // namespace vorn::sync::listen
