#include "vorn/finder_sync/calm_badges.h"

#include "vorn/finder_sync/paths.h"

namespace vorn::finder_sync {

namespace {

bool isQuiet(std::optional<Badge> b) {
  return !b || *b == Badge::inVorn || *b == Badge::onThisMac || *b == Badge::kept;
}

// The key of a URL: its path without a trailing "/".
std::string keyOf(const std::string& url) {
  std::string key = url;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

std::shared_ptr<CalmBadges> CalmBadges::make(Show show, std::shared_ptr<runtime::Clock> clock,
                                             boost::asio::any_io_executor ex) {
  return std::make_shared<CalmBadges>(Private{}, std::move(show), std::move(clock), std::move(ex));
}

CalmBadges::CalmBadges(Private, Show show, std::shared_ptr<runtime::Clock> clock,
                                             boost::asio::any_io_executor ex)
    : show_(std::move(show)), clock_(clock), ex_(std::move(ex)) {}

CalmBadges::~CalmBadges() {
  for (auto& [key, w] : waiting_) w.task.cancel();
}

std::optional<std::chrono::milliseconds> CalmBadges::calmDelay(const std::string& key, std::optional<Badge> badge,
                                                               bool force) {
  const auto w = waiting_.find(key);
  if (w != waiting_.end() && w->second.badge == badge) return std::nullopt;
  const auto s = shown_.find(key);
  if (!force && w == waiting_.end()) {
    if (s != shown_.end()) {
      if (badge == s->second) return std::nullopt;
    } else if (!badge) {
      return std::nullopt;
    }
  }
  if (w != waiting_.end()) {
    w->second.task.cancel();
    waiting_.erase(w);
  }
  if (badge != Badge::syncing) return std::chrono::milliseconds{0};
  const std::optional<Badge> previous = s == shown_.end() ? std::nullopt : std::optional<Badge>(s->second);
  return isQuiet(previous) ? calm_delay : std::chrono::milliseconds{0};
}

void CalmBadges::markShown(const std::string& key, std::optional<Badge> badge) {
  waiting_.erase(key);
  if (!badge) {
    shown_.erase(key);
  } else {
    shown_[key] = *badge;
  }
}

void CalmBadges::setBadge(const std::string& url, std::optional<Badge> badge, bool force) {
  const std::string key = keyOf(url);
  std::optional<std::chrono::milliseconds> delay;
  {
    std::lock_guard g(lock_);
    delay = calmDelay(key, badge, force);
  }
  if (!delay) return;
  if (delay->count() == 0) {
    {
      std::lock_guard g(lock_);
      markShown(key, badge);
    }
    show_(url, badge);
    return;
  }
  // The decision and the registration are two holds of the lock; a change that slipped in
  // between has already registered its own work, which this one replaces (cancelling it), so a
  // path never has two held-back changes.
  std::lock_guard g(lock_);
  const std::uint64_t work = next_work_++;
  if (auto w = waiting_.find(key); w != waiting_.end()) w->second.task.cancel();
  ++in_flight_;
  auto task = runtime::spawn_task(boost::asio::make_strand(ex_), heldBack(weak_from_this(), clock_, url, key, badge, work),
                                  "calm badge");
  waiting_[key] = Waiting{badge, work, std::move(task)};
}

boost::asio::awaitable<void> CalmBadges::heldBack(std::weak_ptr<CalmBadges> weak, std::shared_ptr<runtime::Clock> clock,
                                                  std::string url, std::string key, std::optional<Badge> badge,
                                                  std::uint64_t work) {
  // Started under the filter's lock, and the start may run this inline up to its first
  // suspension: that suspension is the sleep, which never takes the filter's lock.
  try {
    co_await clock->sleep(calm_delay);
  } catch (...) {
    if (auto self = weak.lock()) --self->in_flight_;
    throw;
  }
  auto self = weak.lock();
  if (!self) co_return;
  bool current = false;
  {
    std::lock_guard g(self->lock_);
    const auto w = self->waiting_.find(key);
    // Only the work that still holds the path's change may show it: a cancelled one that had
    // already woken finds another (or none) and stays quiet.
    current = w != self->waiting_.end() && w->second.work == work;
    if (current) self->markShown(key, badge);
  }
  if (current) self->show_(url, badge);
  --self->in_flight_;
}

void CalmBadges::forgetFolder(const std::string& folderUrl) {
  std::string prefix = standardizedPath(folderUrl);
  if (prefix.back() != '/') prefix.push_back('/');
  std::lock_guard g(lock_);
  std::erase_if(shown_, [&](const auto& e) { return e.first.starts_with(prefix); });
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->first.starts_with(prefix)) {
      it->second.task.cancel();
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vorn::finder_sync
