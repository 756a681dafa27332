/*
 * Turns a CHANGE_NOTIFY into an entry in the connection's pending table plus a detached watcher
 * task. The entry holds the sending end of a one-shot and the watcher the receiving end, so a
 * CANCEL, a closed open or an ending connection can finish the request from outside. The watcher
 * races that one-shot against the open's change subscription, and removal from the table settles
 * who won. The order matters: the entry is registered first, then the interim reply is sent, and
 * only then does the watcher start, so a final reply cannot overtake the interim one.
 */
#include "handlers/notify.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "dispatch.h"
#include "handlers/create.h"
#include "vorn/base/check.h"
#include "vorn/runtime/clock.h"

namespace vorn::smb_server::notify {

namespace {

// The next matching value: true; false when the broadcast closed. A lag counts as a match.
asio::awaitable<bool> next_match(ChangeSubscription& sub, std::uint64_t watched, bool tree) {
  for (;;) {
    auto v = co_await sub.recv();
    // After a lag the lost values may have included a match. Counting it as one costs the client
    // at most a needless listing of the folder, while ignoring it could hide a change.
    if (!v) co_return v.error().lagged();
    if (matches(*v, watched, tree)) co_return true;
  }
}

// Waits for a matching change, then for the burst to settle.
asio::awaitable<void> change_wait(std::shared_ptr<WatchSlot> slot, std::uint64_t watched,
                                  bool tree, std::shared_ptr<runtime::Clock> clock) {
  // Held through the settling phase too, so a queued watcher cannot take values out of the middle
  // of this one's burst.
  auto guard = co_await slot->mutex.lock();
  const bool matched = co_await next_match(slot->subscription, watched, tree);
  if (!matched) {
    // A closed broadcast never matches: the request waits until it is ended another way.
    runtime::Event never;
    // Nothing sets this event. The wait ends when the other side of the race in run_watcher wins
    // and cancels it.
    co_await never.wait();
  }
  // Fixed once at the first match, so a steady stream of changes cannot postpone the reply for
  // longer than settle_limit.
  const auto deadline = clock->now() + settle_limit;
  for (;;) {
    // Each further match restarts the quiet time, capped by the deadline. A lone change is
    // reported 100 ms later; with a match 950 ms in, the wait would run to 1050 ms but is cut at
    // 1000 ms.
    const auto until = std::min(deadline, clock->now() + quiet_time);
    auto next = next_match(slot->subscription, watched, tree);
    auto more = co_await runtime::with_deadline(*clock, until, std::move(next));
    // Silence until the time limit and a closed broadcast both end the settling; the match already
    // found still stands.
    if (!more || !*more) break;
  }
}

// Everything the detached task needs, held by value because the handler's frame is gone while it
// waits. The exception is `conn`, a plain pointer that `keep` holds alive when the connection is
// shared-owned.
struct Watcher {
  std::shared_ptr<Connection> keep;  // empty when the connection is not shared-owned (tests)
  Connection* conn;
  Smb2Header header;
  std::uint64_t async_id;
  std::uint64_t watched;
  bool tree;
  runtime::OneShotReceiver<std::uint32_t> outcome;
  std::shared_ptr<WatchSlot> slot;
  std::shared_ptr<runtime::Clock> clock;
};

asio::awaitable<void> run_watcher(Watcher w) {
  using namespace asio::experimental::awaitable_operators;
  // Both named before the race: g++ 12 may destroy twice a temporary made inside a co_await
  // (here the copies of the slot and clock pointers), freeing the slot under its waiters.
  auto ended = w.outcome.wait();
  auto changed = change_wait(w.slot, w.watched, w.tree, w.clock);
  auto first = co_await (std::move(ended) || std::move(changed));
  std::uint32_t status = STATUS_CANCELLED;
  if (first.index() == 0) {
    // A one-shot that ends without a value is reported as STATUS_CANCELLED.
    status = std::get<0>(first).value_or(STATUS_CANCELLED);
  } else {
    bool mine = false;
    {
      std::lock_guard lock(w.conn->pending_notifies_mutex);
      // One erased entry means the change got there first. Zero means another path had already
      // removed it, and then that path's status is taken from the one-shot instead of reporting
      // the change.
      mine = w.conn->pending_notifies.erase(w.async_id) == 1;
    }
    status = mine ? STATUS_NOTIFY_ENUM_DIR : w.outcome.try_take().value_or(STATUS_CANCELLED);
  }
  HandlerResponse response;
  response.status = status;
  response.async_id = w.async_id;
  response.body = finish_body(status);
  co_await finish_async(*w.conn, w.header, std::move(response));
}

}  // namespace

// Ids are compared from the front: the first is the folder changed directly, the rest count only
// for a tree watch. With ids 30, 20, 10 a watch on 30 always matches, one on 10 only with `tree`,
// one on 40 never. A value that is not a folder list matches every watch, and an empty list
// matches none.
bool matches(const Changed& change, std::uint64_t watched, bool tree) {
  const auto* folders = std::get_if<Changed::Folders>(&change.v);
  if (folders == nullptr) return true;
  if (folders->ids.empty()) return false;
  if (folders->ids.front() == watched) return true;
  if (!tree) return false;
  return std::find(folders->ids.begin(), folders->ids.end(), watched) != folders->ids.end();
}

Bytes finish_body(std::uint32_t status) {
  Bytes out;
  if (status == STATUS_CANCELLED) {
    ErrorResponse{}.write_to(out);
  } else {
    ChangeNotifyResponse{}.write_to(out);
  }
  return out;
}

asio::awaitable<HandlerResponse> handle_change_notify(ServerState& state, Connection& conn,
                                                      const Smb2Header& header, ByteView body) {
  auto req = ChangeNotifyRequest::parse(body);
  if (!req) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  auto found = co_await find_open(conn, header, req->file_id);
  if (!found) co_return HandlerResponse::err(found.error());
  auto& [tree, open] = *found;
  std::shared_ptr<ShareBackend> backend;
  {
    // The backend pointer is copied out so that the tree's lock is not held across the waits
    // below.
    auto guard = co_await tree->lock.read();
    backend = tree->share->backend;
  }
  const std::uint64_t async_id = conn.new_async_id();
  auto [tx_outcome, rx_outcome] = runtime::make_oneshot<std::uint32_t>();
  std::uint64_t watched = 0;
  std::shared_ptr<WatchSlot> slot;
  {
    // The write lock spans the checks, the making of the slot and the registration, so two first
    // requests on one open cannot each create a subscription.
    auto guard = co_await open->lock.write();
    if (!open->is_directory) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
    if (!open->handle) co_return HandlerResponse::err(STATUS_FILE_CLOSED);
    // The backend's file id is what `matches` compares with the folder ids of a change, hence the
    // stat before the wait.
    auto info = co_await open->handle->stat();
    if (!info) co_return HandlerResponse::err(info.error().to_nt_status());
    watched = info->file_id;
    if (!open->watch) {
      auto sub = backend->watch();
      if (!sub) co_return HandlerResponse::err(STATUS_NOT_SUPPORTED);
      open->watch = std::make_shared<WatchSlot>(std::move(*sub));
    }
    slot = open->watch;
    // Table lock first, then the early-cancel lock, the same order as in `cancel`; reversing one
    // of them could deadlock. Holding both means a CANCEL by MessageId either finds the entry or
    // has already left its id in the list searched here.
    std::lock_guard table(conn.pending_notifies_mutex);
    std::lock_guard early(conn.early_cancels_mutex);
    auto it = std::find(conn.early_cancels.begin(), conn.early_cancels.end(), header.message_id);
    if (it != conn.early_cancels.end()) {
      conn.early_cancels.erase(it);
      co_return HandlerResponse::err(STATUS_CANCELLED);
    }
    if (conn.pending_notifies.size() >= max_pending_per_connection &&
        !conn.pending_notifies.contains(async_id)) {
      co_return HandlerResponse::err(STATUS_INSUFFICIENT_RESOURCES);
    }
    conn.pending_notifies.insert_or_assign(
        async_id, PendingNotify{open, header.message_id, std::move(tx_outcome)});
  }
  std::optional<WriterSender> tx;
  {
    std::lock_guard lock(conn.async_tx_mutex);
    tx = conn.async_tx;
  }
  // Without a writer neither the interim nor a final reply could be sent, so the entry is taken
  // back and no watcher starts.
  if (!tx) {
    std::lock_guard lock(conn.pending_notifies_mutex);
    conn.pending_notifies.erase(async_id);
    co_return HandlerResponse::err(STATUS_NOTIFY_CLEANUP);
  }
  // A CANCEL may already remove the entry while this is being sent; its status then waits in the
  // one-shot until the watcher starts.
  auto interim = co_await build_response_bytes(HandlerResponse::pending(async_id), conn, header);
  if (interim) {
    conn.hold_reply(interim->size());
    (void)co_await tx->send(std::move(*interim));
  }
  Watcher w{conn.weak_from_this().lock(), &conn, header, async_id, watched,
            (req->flags & watch_tree) != 0, std::move(rx_outcome), std::move(slot), state.clock};
  // The watcher races its outcome against the change wait (and that wait against its deadline);
  // the loser is cancelled from the winner's thread. Asio's cancellation slots are not thread
  // safe, so on the frame tasks' many-threaded executor a loser completing at that moment on
  // another thread frees the slot handler under the emit. A strand of its own serialises both.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  asio::co_spawn(strand, run_watcher(std::move(w)), asio::detached);
  HandlerResponse r;
  // The interim reply went out through the writer above, so a second one from dispatch would be a
  // duplicate.
  r.no_reply = true;
  co_return r;
}

void cancel(Connection& c, const Smb2Header& cancel_header) {
  std::lock_guard table(c.pending_notifies_mutex);
  if (const auto* a = std::get_if<AsyncIds>(&cancel_header.ids)) {
    auto it = c.pending_notifies.find(a->async_id);
    // An unknown AsyncId is not remembered. The client learns the id from the interim reply, which
    // is sent after registration, so a miss means the request has already ended.
    if (it == c.pending_notifies.end()) return;
    PendingNotify entry = std::move(it->second);
    c.pending_notifies.erase(it);
    (void)entry.complete.send(STATUS_CANCELLED);
    return;
  }
  for (auto it = c.pending_notifies.begin(); it != c.pending_notifies.end(); ++it) {
    if (it->second.message_id != cancel_header.message_id) continue;
    PendingNotify entry = std::move(it->second);
    c.pending_notifies.erase(it);
    (void)entry.complete.send(STATUS_CANCELLED);
    return;
  }
  std::lock_guard early(c.early_cancels_mutex);
  // With eight ids kept, a ninth pushes out the oldest.
  if (c.early_cancels.size() >= early_cancels_kept) c.early_cancels.pop_front();
  c.early_cancels.push_back(cancel_header.message_id);
}

void closed(Connection& c, const Open& open) {
  std::lock_guard table(c.pending_notifies_mutex);
  for (auto it = c.pending_notifies.begin(); it != c.pending_notifies.end();) {
    // An expired pointer yields null and never equals `open`, so this must be called while the
    // open is still owned by a shared pointer, or its entries are passed over.
    auto target = it->second.open.lock();
    if (target.get() != &open) {
      ++it;
      continue;
    }
    PendingNotify entry = std::move(it->second);
    // Erasing returns the next entry, which keeps the loop valid; one open may have several
    // requests waiting.
    it = c.pending_notifies.erase(it);
    (void)entry.complete.send(STATUS_NOTIFY_CLEANUP);
  }
}

void end_all(Connection& c) {
  std::map<std::uint64_t, PendingNotify> all;
  {
    std::lock_guard table(c.pending_notifies_mutex);
    // The swap empties the table in one step, so a CANCEL arriving later finds no entry and cannot
    // finish the same request again.
    all.swap(c.pending_notifies);
  }
  for (auto& [id, entry] : all) (void)entry.complete.send(STATUS_NOTIFY_CLEANUP);
}

}  // namespace vorn::smb_server::notify
