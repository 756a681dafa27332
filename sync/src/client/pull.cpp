// The pull: the server's head, the checks that its log still holds what this Mac read, what the
// head says of this device and the server, then the pages after the cursor, each applied to the
// store under one hold of its write lock.
#include <algorithm>
#include <string>

#include "client/inner.h"
#include "client/outbox.h"
#include "vorn/runtime/log.h"

namespace vorn::sync::client {

namespace {

spdlog::logger& log() {
  static spdlog::logger& l = runtime::log::target("sync::client::pull");
  return l;
}

}  // namespace

// Runs the steps in a fixed order: the head is fetched and its facts stored before any page is
// asked for, since `apply` compares records with the device that `adopt` sets. Each hold of the
// store's lock ends before the next co_await, so no lock is kept while a request is under way. The
// result counts records that `apply` reports as pulled, not echoes of this device's own.
boost::asio::awaitable<std::expected<std::uint64_t, SyncError>> Inner::pull(bool reconcile) {
  counters_.heads.fetch_add(1);
  std::optional<std::string> followed;
  {
    std::shared_lock lock(store_->mutex);
    auto f = store_->store.followed_incarnation();
    if (!f) co_return std::unexpected(SyncError::store(std::move(f.error())));
    followed = std::move(*f);
  }
  std::string query;
  if (followed) query = "incarnation=" + form_encode(*followed);
  VORN_CO_TRY(wire::Head head,
              co_await get<wire::Head>(wire::endpoint_head, std::move(query), wire::max_small_answer_bytes));

  bool switched = false;
  {
    std::unique_lock lock(store_->mutex);
    auto b = store_->store.set_branches(head.has(wire::feature_branch));
    if (!b) co_return std::unexpected(SyncError::store(std::move(b.error())));
    switched = *b;
  }
  // Told after the block above has released the write lock.
  if (switched) {
    if (auto o = inner_observer()) o->changed(RemoteChange::everything());
  }
  set_features(head.features);
  if (head.device) adopt(*head.device, head.device_name);
  if (head.last_local) raise_last_local(*head.last_local);

  const std::uint64_t c = cursor();
  const std::uint64_t g = head.gseq;
  // A log with a new incarnation is followed when the cursor lies within the part that still
  // holds. With none followed yet that bound is min(g, c): cursor 40 and head 50 give 40 and pass,
  // while head 30 gives 30 and fails as rolled back. With another one followed, the bound is the
  // head's `trusted_through`, and when that is absent it is 0, so a cursor above 0 fails.
  if (head.incarnation && head.incarnation != followed) {
    const std::uint64_t t = !followed ? std::min(g, c) : head.trusted_through.value_or(0);
    if (c > t) co_return std::unexpected(SyncError::rolled_back(c, t));
    std::unique_lock lock(store_->mutex);
    if (auto f = store_->store.follow_incarnation(*head.incarnation); !f)
      co_return std::unexpected(SyncError::store(std::move(f.error())));
  } else if (g < c) {
    co_return std::unexpected(SyncError::rolled_back(c, g));
  }

  EchoMap echoes;
  if (reconcile && head.last_local) {
    const std::uint64_t l = *head.last_local;
    std::unique_lock lock(store_->mutex);
    meta::MetaStore& s = store_->store;
    // Copied before the reservation, because `pending()` is read again afterwards and the two
    // lists are paired by position: old number to new number and the record as it was. With
    // pending 5, 6, 9 and a last local number of 7, the copy holds 5 and 6. Stopping at the first
    // higher number relies on ascending order.
    std::vector<std::pair<std::uint64_t, meta::WalRecord>> copied;
    for (const auto& p : s.pending()) {
      if (p.first > l) break;
      copied.push_back(p);
    }
    if (auto r = s.reserve_local_seq_through(l); !r) co_return std::unexpected(SyncError::store(std::move(r.error())));
    const auto& now = s.pending();
    for (std::size_t i = 0; i < copied.size() && i < now.size(); ++i)
      echoes.emplace(copied[i].first, std::pair{now[i].first, std::move(copied[i].second)});
  }

  std::uint64_t total = 0;
  for (;;) {
    // `g` stays as the head gave it, so a log that keeps growing does not keep this loop going.
    // The cursor is read again on each turn, and an empty page also ends the loop.
    if (cursor() >= g) co_return total;
    counters_.pages.fetch_add(1);
    std::string page_query = "since=" + std::to_string(cursor()) + "&limit=" + std::to_string(config_.page_limit);
    VORN_CO_TRY(Page page, co_await get<Page>(wire::endpoint_records, std::move(page_query),
                                             wire::max_page_bytes(config_.page_limit)));
    // Compared with the head of this same pull, so pages of two different logs are not mixed. A
    // page that names no incarnation passes.
    if (page.incarnation && page.incarnation != head.incarnation) co_return std::unexpected(SyncError::log_changed());
    if (page.records.empty()) co_return total;
    VORN_CO_TRY(const std::uint64_t applied, apply(std::move(page.records), echoes));
    total += applied;
  }
}

void Inner::adopt(const meta::DeviceId& device, const std::optional<std::string>& name) {
  std::unique_lock lock(store_->mutex);
  meta::MetaStore& s = store_->store;
  // The name is kept before the early return below, so a new name is stored even when the device
  // is unchanged. A failure here or in the adoption is logged and does not stop the pull.
  if (name) {
    if (auto r = s.name_device(*name); !r) log().warn("could not keep this device's name error={}", r.error().text());
  }
  if (s.device() == device) return;
  if (auto r = s.adopt_device(device); r)
    log().info("this device is what the server calls it device={}", device.text());
  else
    log().warn("the server names this device differently error={} device={}", r.error().text(), device.text());
}

std::expected<std::uint64_t, SyncError> Inner::apply(std::vector<meta::GlobalRecord> records, const EchoMap& echoes) {
  std::unique_lock lock(store_->mutex);
  meta::MetaStore& s = store_->store;
  const std::shared_ptr<ChangeObserver> observer = inner_observer();
  const std::optional<meta::DeviceId> device = s.device();
  if (!echoes.empty() && device) {
    for (auto& g : records) {
      auto at = echoes.find(g.local_seq);
      // Number, device and content must all match before the number is replaced. If pending record
      // 5 became 8, the server's record 5 from this device is handed to the store as 8; a
      // different record under 5 keeps its number.
      if (at != echoes.end() && g.device == *device && g.record == at->second.second) g.local_seq = at->second.first;
    }
  }
  // The changes are named against the mirror before each record, as the store applies them.
  std::vector<std::vector<RemoteChange>> lists;
  meta::PageCallback named;
  if (observer) {
    lists.reserve(records.size());
    // Collects without telling anyone, so a failed commit returns below before the observer hears
    // of changes. `lists[i]` is later read as the changes of `applied[i]`, so both must keep the
    // same order.
    named = [&lists](const meta::Tree& mirror, const meta::GlobalRecord& g) {
      lists.push_back(observer::changes_of(mirror, g));
    };
  }
  auto page = s.commit_remote_page(records, named);
  if (!page) return std::unexpected(SyncError::store(std::move(page.error())));

  std::uint64_t applied = 0;
  for (std::size_t i = 0; i < page->applied.size(); ++i) {
    const meta::Applied& a = page->applied[i];
    if (std::holds_alternative<meta::Applied::Pulled>(a.v)) {
      counters_.remote_applied.fetch_add(1);
      ++applied;
      if (observer && i < lists.size())
        for (const RemoteChange& c : lists[i]) observer->changed(c);
    } else if (std::holds_alternative<meta::Applied::Echo>(a.v)) {
      counters_.echoes.fetch_add(1);
    }
  }
  // The counts are joined bit by bit, which is nonzero as soon as one of them is: 2 renamed and 1
  // dropped give 3.
  if (const auto& r = page->rebased;
      r && (r->renamed | r->reparented | r->resurrected | r->conflicted | r->branched | r->dropped) != 0) {
    counters_.rebases.fetch_add(1);
    counters_.conflicts.fetch_add(r->branched + r->conflicted);
    counters_.dropped.fetch_add(r->dropped);
    log().info("rebased pending records over remote changes report={}", r->debug());
    if (observer) {
      // `pending()` is read after the commit, so the places named here are those the records have
      // now.
      for (const auto& [seq, rec] : s.pending())
        if (auto p = outbox::place_of(rec); p && !rec.as<meta::WalRecord::Rename>())
          observer->changed(RemoteChange::named(p->name, p->parent, outbox::node_of(rec)));
      observer->changed(RemoteChange::everything());
    }
  }
  return applied;
}

}  // namespace vorn::sync::client
