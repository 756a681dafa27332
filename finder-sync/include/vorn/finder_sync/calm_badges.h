// `CalmBadges`: the one filter every badge change of the extension passes through before it reaches
// Finder. It drops changes that would not change what Finder shows, and holds back for 3 s a change
// to `syncing` that would replace a quiet badge (none, inVorn, onThisMac, kept), so items busy only
// briefly do not flicker. A newer change for the same item always replaces a held-back one.
//
// Ownership: made shared (`make`); held-back work holds it weakly, so when the last owner lets go,
// nothing more is shown. Threads: `setBadge` and `forgetFolder` may be called from any thread.
// `lock_` guards `shown_` and `waiting_`; the sink is always called without it, on the caller's
// thread for an immediate change and on a runtime thread for a held-back one. Waits use the clock
// given at construction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "vorn/finder_sync/badge.h"
#include "vorn/runtime/clock.h"
#include "vorn/runtime/runtime.h"

namespace vorn::finder_sync {

class CalmBadges : public std::enable_shared_from_this<CalmBadges> {
  struct Private {};

 public:
  // The sink: sets (url, badge or none) in Finder.
  using Show = std::function<void(const std::string& url, std::optional<Badge>)>;
  static constexpr std::chrono::milliseconds calm_delay{3000};

  static std::shared_ptr<CalmBadges> make(Show show, std::shared_ptr<runtime::Clock> clock, boost::asio::any_io_executor ex);
  CalmBadges(Private, Show show, std::shared_ptr<runtime::Clock> clock, boost::asio::any_io_executor ex);
  ~CalmBadges();
  CalmBadges(const CalmBadges&) = delete;
  CalmBadges& operator=(const CalmBadges&) = delete;

  // Shows, holds back or drops one change. `force` (Finder asked for this item's badge) lets the
  // same badge through again.
  void setBadge(const std::string& url, std::optional<Badge> badge, bool force);
  // Forgets everything below the folder (not the folder's own entry).
  void forgetFolder(const std::string& folderUrl);

  // Held-back changes whose work has not ended yet (shown, dropped or cancelled); for tests, which
  // wait for it to reach zero before they look at what reached the sink.
  std::size_t workInFlight() const { return in_flight_.load(); }

 private:
  struct Waiting {
    std::optional<Badge> badge;
    std::uint64_t work = 0;  // which work item holds this change
    runtime::TaskHandle task;
  };
  // Under lock_: nothing (drop) or the delay before showing.
  std::optional<std::chrono::milliseconds> calmDelay(const std::string& key, std::optional<Badge> badge, bool force);
  void markShown(const std::string& key, std::optional<Badge> badge);
  static boost::asio::awaitable<void> heldBack(std::weak_ptr<CalmBadges> weak, std::shared_ptr<runtime::Clock> clock,
                                               std::string url, std::string key,
                                               std::optional<Badge> badge, std::uint64_t work);

  const Show show_;
  const std::shared_ptr<runtime::Clock> clock_;
  boost::asio::any_io_executor ex_;
  mutable std::mutex lock_;  // "calm badges": shown_, waiting_, next_work_
  std::map<std::string, Badge, std::less<>> shown_;
  std::map<std::string, Waiting, std::less<>> waiting_;
  std::uint64_t next_work_ = 1;
  std::atomic<std::size_t> in_flight_{0};
};

}  // namespace vorn::finder_sync
