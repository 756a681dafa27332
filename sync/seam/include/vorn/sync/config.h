// `SyncConfig`: the sync client's configuration. The daemon builds it with `SyncConfig::make`
// and fills the server address, drive, token and divergence callback; the engine sets `paused`
// and `uploading` before it starts the client. Read only once the client is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn/meta/ids.h"
#include "vorn/model/token.h"
#include "vorn/runtime/clock.h"

namespace vorn::sync {

struct SyncConfig {
  // The sync server's base address; it stands unchanged at the front of every request's address.
  std::string server;
  std::string drive = "dev";
  // The bearer of every request when present, read afresh for each request.
  std::optional<model::DeviceToken> token;
  std::chrono::milliseconds backstop{30'000};
  std::chrono::milliseconds backoff_base{2'000};
  std::chrono::milliseconds held_retry{300'000};
  // Records asked for per page.
  std::uint32_t page_limit = 500;
  // Told, with the error's text, when the store's copy of the server no longer follows it.
  std::shared_ptr<std::function<void(std::string_view)>> on_diverged;
  // Whether a node's content is still being uploaded from this Mac (asked under the client's
  // locks: it must answer at once and never call back into the client).
  std::shared_ptr<std::function<bool(const meta::NodeId&)>> uploading;
  bool listen = true;
  bool paused = false;
  // What the client's tasks wait on (timers, back-off, rests, the held request's limit) and read
  // the time from; tests drive it.
  std::shared_ptr<runtime::Clock> clock = runtime::real_clock();

  // The wait after a failed cycle, given the failures in a row before it: `backoff_base` doubled
  // per failure (at most 16 times), capped at 60 s, plus a jitter below a quarter of that taken
  // from the wall clock's sub-second part, so that devices that failed together retry apart.
  std::chrono::milliseconds backoff(std::uint32_t failures) const {
    constexpr std::chrono::milliseconds cap{60'000};
    const std::uint32_t m = failures < 16 ? failures : 16;
    const auto base = std::chrono::duration_cast<std::chrono::milliseconds>(backoff_base).count();
    // base * 2^m, where a product past the cap (or past the type) counts as the cap.
    std::chrono::milliseconds wait = cap;
    if (base >= 0 && static_cast<std::uint64_t>(base) <= (static_cast<std::uint64_t>(cap.count()) >> m))
      wait = std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<std::uint64_t>(base) << m));
    if (wait > cap) wait = cap;
    const std::uint64_t q = static_cast<std::uint64_t>(wait.count()) / 4;
    std::uint64_t jitter = 0;
    const auto since_epoch = clock->wall_now().time_since_epoch();
    if (q != 0 && since_epoch.count() >= 0) {
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
      const auto nanos =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole).count());
      jitter = nanos % q;
    }
    return wait + std::chrono::milliseconds(static_cast<std::int64_t>(jitter));
  }

  static SyncConfig make(std::string server) {
    SyncConfig c;
    c.server = std::move(server);
    return c;
  }
};

}  // namespace vorn::sync
