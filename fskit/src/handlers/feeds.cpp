// What a client follows and steers: the change and state feeds, badge views of items and of a
// folder's entries, Keep Downloaded, giving back downloaded space and emptying the disk cache.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "handlers.h"
#include "vorn/base/arith.h"

namespace vorn::fskit {

namespace {

std::unexpected<WireError> failed(const engine::EngineError& e) { return std::unexpected(server::to_wire(e)); }

// A follower's request is answered within this long, so it can always keep one outstanding.
constexpr auto news_wait = std::chrono::seconds(20);

// The feed's answer to a follower: where it stands now when no cursor is given, else what came
// after the cursor, waiting (the deadline fixed once, at the start) while there is nothing yet.
// A wait ends early, answered as at its deadline, once the follower's connection has closed: a
// follower that left would otherwise hold its request task, and whoever waits for the
// connection's tasks (a shutdown), for the rest of the 20 s.
template <class Log>
boost::asio::awaitable<decltype(std::declval<Log&>().since(0))> follow(Log& log, std::optional<std::uint64_t> since,
                                                                      runtime::Event* closed) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Since = decltype(log.since(0));
  if (!since) {
    Since now;
    now.cursor = log.cursor();
    co_return now;
  }
  if (!closed) {
    auto news = co_await log.wait(*since, news_wait);
    co_return news;
  }
  auto raced = co_await (log.wait(*since, news_wait) || closed->wait());
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  Since none;
  none.cursor = *since;
  co_return none;
}

template <class Entry>
Entry view_entry(std::uint64_t id, const engine::ItemView& v) {
  Entry e;
  e.id = id;
  e.state = v.state;
  e.pin = v.pin;
  e.status = v.status;
  e.kept = v.kept;
  return e;
}

// Runs `step` for every id in order, never stopping early, and answers the first failure.
template <class Step>
std::optional<WireError> each_id(Daemon& d, const std::vector<std::uint64_t>& ids, Step step) {
  std::optional<WireError> first;
  for (const std::uint64_t id : ids) {
    auto node = d.ids().node(id);
    std::optional<WireError> err;
    if (!node) {
      err = node.error();
    } else if (auto done = step(*node); !done) {
      err = server::to_wire(done.error());
    }
    if (err && !first) first = std::move(err);
  }
  return first;
}

}  // namespace

wire::PinInfo Daemon::pin_info(const engine::PinStatus& s) {
  return wire::PinInfo{.id = ids_.id(s.node),
                       .path = s.path,
                       .files = s.files,
                       .total_bytes = s.total_bytes,
                       .on_disk_bytes = s.on_disk_bytes,
                       .hydrating = s.hydrating,
                       .paused = s.paused};
}

namespace handlers {

boost::asio::awaitable<Reply> changes(Daemon& d, ops::Changes r, runtime::Event* closed) {
  const auto log = d.engine()->changes();
  auto got = co_await follow(*log, r.since, closed);
  // Raised on both forms, also when the cursor is the one sent: the follower of the kernel's view
  // learns how far every client has been told.
  d.raise_changes_delivered(got.cursor);
  wire::Changes out{.cursor = got.cursor, .lost = got.lost, .changes = {}};
  out.changes.reserve(got.entries.size());
  for (const engine::Change& c : got.entries) {
    wire::Change w{.id = d.ids().id(c.node), .parent = std::nullopt, .name = c.name,
                   .kind = static_cast<wire::ChangeKind>(c.kind)};
    if (c.parent) w.parent = d.ids().id(*c.parent);
    out.changes.push_back(std::move(w));
  }
  co_return server::ok(out);
}

boost::asio::awaitable<Reply> state_changes(Daemon& d, ops::StateChanges r, runtime::Event* closed) {
  const auto log = d.engine()->states();
  auto got = co_await follow(*log, r.since, closed);
  wire::StateChanges out{.cursor = got.cursor, .lost = got.lost, .changes = {}};
  out.changes.reserve(got.entries.size());
  for (const engine::StateChange& c : got.entries) {
    out.changes.push_back(wire::StateChange{.id = d.ids().id(c.node),
                                            .state = c.state,
                                            .pin = c.pin,
                                            .status = c.status,
                                            .kept = c.kept,
                                            .subtree = c.subtree});
  }
  co_return server::ok(out);
}

Reply item_states(Daemon& d, const ops::ItemStates& r) {
  wire::ItemStates out;
  out.states.reserve(r.ids.size());
  for (const std::uint64_t id : r.ids) {
    VORN_TRY(auto node, d.ids().node(id));
    auto view = d.engine()->item_view(node);
    if (!view) return failed(view.error());
    out.states.push_back(view_entry<wire::ItemStateEntry>(id, *view));
  }
  return server::ok(out);
}

Reply dir_states(Daemon& d, const ops::DirStates& r) {
  VORN_TRY(auto folder, d.ids().node(r.id));
  auto listed = d.engine()->readdir(folder);
  if (!listed) return failed(listed.error());
  wire::DirStates out;
  out.entries.reserve(listed->size());
  for (const auto& [name, a] : *listed) {
    auto view = d.engine()->item_view(a.id);
    if (!view) return failed(view.error());
    out.entries.push_back(wire::DirStateEntry{.name = name,
                                              .id = d.ids().id(a.id),
                                              .kind = a.kind,
                                              .state = view->state,
                                              .pin = view->pin,
                                              .status = view->status,
                                              .kept = view->kept});
  }
  return server::ok(out);
}

Reply pin(Daemon& d, const ops::Pin& r) {
  auto first = each_id(d, r.ids, [&](const meta::NodeId& node) -> engine::EngineResult<void> {
    if (r.on) {
      auto status = d.engine()->pin(node);
      if (!status) return std::unexpected(std::move(status.error()));
      return {};
    }
    return d.engine()->unpin(node, r.evict);
  });
  if (first) return std::unexpected(std::move(*first));
  return server::ok(wire::Empty{});
}

Reply pins(Daemon& d, const ops::Pins&) {
  wire::Pins out;
  for (const auto& s : d.engine()->pins()) out.pins.push_back(d.pin_info(s));
  return server::ok(out);
}

Reply pin_status(Daemon& d, const ops::PinStatus& r) {
  VORN_TRY(auto node, d.ids().node(r.id));
  auto status = d.engine()->pin_status(node);
  if (!status) return std::unexpected(WireError::make(Errno::NoEntry, "not pinned"));
  return server::ok(d.pin_info(*status));
}

Reply free_up_space(Daemon& d, const ops::FreeUpSpace& r) {
  std::uint64_t bytes = 0;
  auto first = each_id(d, r.ids, [&](const meta::NodeId& node) -> engine::EngineResult<void> {
    auto freed = d.engine()->free_up_space(node);
    if (!freed) return std::unexpected(std::move(freed.error()));
    bytes = base::saturating_add(bytes, *freed);
    return {};
  });
  if (first) return std::unexpected(std::move(*first));
  return server::ok(wire::FreedSpace{bytes});
}

Reply clear_cache(Daemon& d, const ops::ClearCache& r) {
  d.engine()->clear_cache_with(r.include_pinned);
  return server::ok(wire::Empty{});
}

}  // namespace handlers
}  // namespace vorn::fskit
