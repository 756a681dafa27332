// Upload slots, sent keys and kept writes: every chunk the engine sends passes here.
#include <spdlog/spdlog.h>

#include "vorn/engine/sent_keys.h"

namespace vorn::engine {

namespace asio = boost::asio;

Claim::~Claim() {
  if (sent_) sent_->release(key_);
}

bool SentKeys::recent_locked(const model::ShardKey& key, runtime::Clock::Instant now) const {
  auto it = recent_.find(key);
  // Whole seconds of age: a key noted 599.9 s ago still counts as sent.
  return it != recent_.end() && std::chrono::duration_cast<std::chrono::seconds>(now - it->second.at) < keep;
}

bool SentKeys::contains(const model::ShardKey& key) const {
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  return recent_locked(key, now);
}

void SentKeys::note(const model::ShardKey& key) {
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  const Noted noted{now, ++serial_};
  recent_[key] = noted;
  order_.emplace_back(key, noted);
  while (!order_.empty()) {
    const auto& [k, front] = order_.front();
    const bool old = std::chrono::duration_cast<std::chrono::seconds>(now - front.at) >= keep;
    if (!old && order_.size() <= order_cap) break;
    // A key noted again later keeps its newer entry.
    if (auto it = recent_.find(k); it != recent_.end() && it->second.serial == front.serial) recent_.erase(it);
    order_.pop_front();
  }
}

asio::awaitable<std::optional<Claim>> SentKeys::wait_then(model::ShardKey key, Taking taking) {
  for (;;) {
    std::shared_ptr<runtime::Event> busy;
    {
      const auto now = clock_->now();
      std::lock_guard lock(mutex_);
      // A put of a key sent lately has nothing to do.
      if (taking == Taking::Put && recent_locked(key, now)) co_return std::nullopt;
      auto it = claims_.find(key);
      if (it == claims_.end()) {
        if (taking == Taking::Nothing) co_return std::nullopt;
        claims_.emplace(key, std::make_shared<runtime::Event>());
        // A removal makes the key unsent; its queue entries stay until trimmed, and trimming
        // finds their serial gone.
        if (taking == Taking::Removal) recent_.erase(key);
        co_return std::optional<Claim>(std::in_place, shared_from_this(), key);
      }
      busy = it->second;
    }
    co_await busy->wait();
  }
}

asio::awaitable<std::optional<Claim>> SentKeys::claim(model::ShardKey key) {
  co_return co_await wait_then(std::move(key), Taking::Put);
}

asio::awaitable<Claim> SentKeys::claim_for_delete(model::ShardKey key) {
  auto claim = co_await wait_then(std::move(key), Taking::Removal);
  co_return std::move(*claim);
}

asio::awaitable<void> SentKeys::wait_unclaimed(model::ShardKey key) {
  (void)co_await wait_then(std::move(key), Taking::Nothing);
}

void SentKeys::release(const model::ShardKey& key) {
  std::shared_ptr<runtime::Event> done;
  {
    std::lock_guard lock(mutex_);
    auto it = claims_.find(key);
    if (it == claims_.end()) return;
    done = std::move(it->second);
    claims_.erase(it);
  }
  done->set();
}

std::size_t SentKeys::order_len() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

bool SentKeys::claimed(const model::ShardKey& key) const {
  std::lock_guard lock(mutex_);
  return claims_.contains(key);
}

storage::Task<void> Sends::put(model::ShardKey key, storage::SharedBytes bytes) {
  auto claim = co_await sent_->claim(key);
  if (!claim) co_return storage::Result<void>{};
  auto slot = co_await slots_->acquire();
  auto put = co_await inner_->put(key, std::move(bytes));
  // Noted before the slot and the claim go, so every put woken by the claim finds the key sent.
  if (put) sent_->note(key);
  slot.release();
  claim.reset();
  co_return put;
}

storage::Task<std::optional<std::uint64_t>> Sends::head_origin(model::ShardKey key) {
  co_await sent_->wait_unclaimed(key);
  co_return co_await inner_->head_origin(std::move(key));
}

storage::Task<storage::SharedBytes> Sends::get_origin(model::ShardKey key) {
  co_await sent_->wait_unclaimed(key);
  co_return co_await inner_->get_origin(std::move(key));
}

storage::Task<void> KeptWrites::put(model::ShardKey key, storage::SharedBytes bytes) {
  auto put = co_await inner_->put(key, bytes);
  if (!put) co_return put;
  co_await cache_->populate_l2(std::move(key), std::move(bytes), true);
  co_return put;
}

}  // namespace vorn::engine
