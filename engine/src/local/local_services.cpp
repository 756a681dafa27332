// The local services the core calls: keeping the unsent bytes of a file that left the tree, Keep
// Downloaded roots and the chunks they hold on disk, and badge views.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <unordered_set>
#include <variant>

#include "engine/state.h"
#include "vorn/base/try.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The key holds only the algorithm and the hash, so the same chunk in two files has one key and
// one place on disk.
model::ShardKey key_of(const model::Manifest& m, const model::ChunkRef& c) {
  return model::ShardKey{m.algorithm, c.hash};
}

// A name a file may take inside the Trash folder: the tree's own, unless it could reach outside.
std::string trash_name(const meta::NodeId& node, std::string_view name) {
  // A slash would make the name a path, "." and ".." name folders, and a zero byte would cut the
  // name short in the C calls. Such names are replaced by one made from the node's id.
  const bool unsafe = name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
                      name.find('\0') != std::string_view::npos;
  if (!unsafe) return std::string(name);
  return recovered_name(node);
}

// The first of "name", "name 2", "name 3", ... (the number before the extension) that nothing in
// `dir` holds; a place that cannot be looked at is handed out, and the move into it reports why.
fs::path free_place(const fs::path& dir, const std::string& name) {
  const auto dot = name.rfind('.');
  // A dot at the start is no extension: ".profile" becomes ".profile 2". Only the last dot counts,
  // so "a.tar.gz" becomes "a.tar 2.gz".
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  for (std::uint64_t n = 1;; ++n) {
    fs::path p = dir / (n == 1 ? name : stem + " " + std::to_string(n) + ext);
    struct stat st {};
    // `lstat` also sees a link whose target is gone, so that name counts as taken.
    if (::lstat(p.c_str(), &st) != 0) return p;
  }
}

}  // namespace

// ---- Files leaving the tree -------------------------------------------------------------------

EngineResult<std::optional<fs::path>> Engine::State::keep_unsent(const meta::NodeId& node, std::string_view name,
                                                                 std::uint32_t mode) {
  // Bytes the store never took are never dropped: without a local Trash the staging stays (the
  // caller logs why), and this user's Trash folder is made when it is not there yet.
  if (!trash_) return std::unexpected(EngineError::io_other("this volume has no local Trash to keep them in"));
  if (!trash_->exists()) {
    auto made = trash_->make_uid_dir();
    if (made) {
      changes_->name(trashes_id(), trash::uid_dir_id(), trash::uid_name());
    } else if (!std::holds_alternative<EngineError::Exists>(made.error().v)) {
      return std::unexpected(std::move(made.error()));
    }
  }
  const fs::path dest = free_place(trash_->dir(), trash_name(node, name));
  auto kept = staging_->remove_keeping(node, dest.string());
  if (!kept) return std::unexpected(std::move(kept.error()));
  // None means no file was placed in the Trash, so there is nothing to dress up or announce.
  if (!*kept) return std::nullopt;

  // The kept file shows as the file it was: its permission bits and its last change.
  ::chmod(dest.c_str(), static_cast<mode_t>(mode & 0777));
  // The change time comes back in milliseconds: 1500 becomes 1 second and 500000000 nanoseconds.
  // The access time is set to now.
  const std::uint64_t ms = **kept;
  const struct timespec times[2] = {
      {0, UTIME_NOW},
      {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)},
  };
  ::utimensat(AT_FDCWD, dest.c_str(), times, 0);
  // Looking it up gives the kept file its id in the Trash, so it shows up under its name at once.
  const std::string placed = dest.filename().string();
  auto id = trash_->lookup(trash::uid_dir_id(), placed);
  if (id && *id) {
    changes_->name(trash::uid_dir_id(), **id, placed);
  } else {
    // Without an id the file cannot be announced by name, so the Trash folder is reported as
    // changed instead.
    changes_->attributes(trash::uid_dir_id());
  }
  return dest;
}

// Has three outcomes: a failure is logged as a warning, a kept file is logged with its path, and a
// file with nothing to keep passes silently.
void Engine::discard_staging(const meta::NodeId& node, std::string_view name, std::uint32_t mode) {
  auto kept = s_->keep_unsent(node, name, mode);
  if (!kept) {
    spdlog::warn("could not remove staging for a file leaving the tree id={} error={}", node.text(),
                 kept.error().text());
  } else if (*kept) {
    spdlog::info("bytes the store never took kept in the Trash, not dropped id={} path={}", node.text(), (*kept)->string());
  }
}

// ---- Keep Downloaded ----------------------------------------------------------------------------

EngineResult<PinStatus> Engine::pin(const meta::NodeId& node) {
  // Pinning something that is already a root is no error: the record is left alone, but the
  // refresh, the badge and the wake-up still happen.
  const bool exists = s_->with_meta([&](const meta::MetaStore& m) { return m.tree().get(node).has_value(); });
  if (!exists) return std::unexpected(EngineError{EngineError::NotFound{node}});
  if (!s_->pins_->is_root(node)) {
    const std::uint64_t at = s_->now_ms();
    {
      std::lock_guard lock(s_->local_mutex_);
      // The stored record comes first. If it fails, the pins in memory are untouched and the two
      // still agree.
      if (auto r = s_->local_->add_pin(node, at); !r) return std::unexpected(EngineError::io_other(r.error().text()));
    }
    if (s_->pins_->add_root(node, at)) spdlog::info("pinned: kept on this Mac id={}", node.text());
  }
  refresh_pins();
  if (auto v = item_view(node)) s_->states_->push(node, *v, true);
  // Wakes `pinner_task`, which does the downloading; this call returns without waiting for it.
  s_->pins_changed_->notify_one();
  auto status = pin_status(node);
  if (!status) return std::unexpected(EngineError{EngineError::Invalid{"pin vanished"}});
  return std::move(*status);
}

// A node that is not a root is left alone and counts as success, even when something above it is
// pinned. `drop` is handed on to the cache along with the keys no pin needs any more.
EngineResult<void> Engine::unpin(const meta::NodeId& node, bool drop) {
  if (!s_->pins_->is_root(node)) return {};
  {
    std::lock_guard lock(s_->local_mutex_);
    if (auto r = s_->local_->remove_pin(node); !r) return std::unexpected(EngineError::io_other(r.error().text()));
  }
  // The root must be gone before the refresh, which works out the released chunks from the roots
  // that remain.
  s_->pins_->remove_root(node);
  s_->refresh_pins_with(drop);
  if (auto v = item_view(node)) s_->states_->push(node, *v, true);
  spdlog::info("unpinned id={}", node.text());
  return {};
}

PinStatus Engine::State::pin_status_of(const meta::NodeId& root, std::uint64_t) const {
  PinStatus st;
  st.node = root;
  const PinProgress p = pins_->progress(root, [this](const model::ShardKey& k) { return on_disk(k); });
  st.files = p.files;
  st.total_bytes = p.bytes;
  st.on_disk_bytes = p.on_disk;
  // A root with no content has 0 of 0 bytes and so does not count as hydrating.
  st.hydrating = p.on_disk < p.bytes;
  st.paused = pins_->paused(root);
  with_meta([&](const meta::MetaStore& m) {
    if (auto path = m.tree().path_of(root)) st.path = std::move(*path);
  });
  return st;
}

std::optional<PinStatus> Engine::pin_status(const meta::NodeId& node) const {
  for (const auto& [id, at] : s_->pins_->roots()) {
    if (id == node) return s_->pin_status_of(id, at);
  }
  return std::nullopt;
}

std::vector<PinStatus> Engine::pins() const {
  std::vector<PinStatus> out;
  for (const auto& [id, at] : s_->pins_->roots()) out.push_back(s_->pin_status_of(id, at));
  return out;
}

PinTotals Engine::pin_totals() const {
  PinTotals t;
  // Sums what `pin_status_of` gives for each root; `hydrating` counts roots, not files.
  for (const PinStatus& st : pins()) {
    ++t.roots;
    t.files += st.files;
    t.total_bytes += st.total_bytes;
    t.on_disk_bytes += st.on_disk_bytes;
    if (st.hydrating) ++t.hydrating;
  }
  return t;
}

// Climbs from the node through its parents until it meets a pinned or covered one. An item that
// the last refresh has not yet covered is thus still found through the folder it sits in.
bool Engine::under_pin(const meta::NodeId& node) const {
  if (!s_->pins_->any()) return false;
  return s_->with_meta([&](const meta::MetaStore& m) {
    const meta::Tree& tree = m.tree();
    meta::NodeId at = node;
    // Bounded by the tree's size, so a damaged parent chain cannot loop forever.
    for (std::size_t steps = 0, most = tree.node_count() + 1; steps <= most; ++steps) {
      if (s_->pins_->is_root(at) || s_->pins_->is_covered(at)) return true;
      auto n = tree.get(at);
      if (!n || !(*n)->parent) return false;
      at = *(*n)->parent;
    }
    return false;
  });
}

std::optional<meta::NodeId> Engine::State::covering_root(const meta::NodeId& node) const {
  if (!pins_->any()) return std::nullopt;
  // A file with content has its root recorded by the walk, so no climb is needed.
  if (auto f = pins_->file(node)) return f->root;
  if (!pins_->is_covered(node) && !pins_->is_root(node)) return std::nullopt;
  // A folder or a file without content: the nearest root above it that the walk came from.
  return with_meta([&](const meta::MetaStore& m) -> std::optional<meta::NodeId> {
    const meta::Tree& tree = m.tree();
    std::optional<meta::NodeId> found;
    meta::NodeId at = node;
    for (std::size_t steps = 0, most = tree.node_count() + 1; steps <= most; ++steps) {
      // The outermost root with the smallest id wins a node reachable from two; the nearest
      // root is the right answer for the nesting the walk keeps.
      if (pins_->is_root(at)) {
        found = at;
        break;
      }
      auto n = tree.get(at);
      if (!n || !(*n)->parent) break;
      at = *(*n)->parent;
    }
    return found;
  });
}

void Engine::refresh_pins() { s_->refresh_pins_with(false); }

void Engine::State::refresh_pins_with(bool drop) {
  // Held until the cache has the result, so that deltas reach it in the order they were worked
  // out. Otherwise a late removal from an older refresh could unpin chunks a newer one had just
  // added.
  std::lock_guard lock(pins_refresh_mutex_);
  PinDelta delta = with_meta([&](const meta::MetaStore& m) { return pins_->refresh(m.tree()); });
  // Without a cache the pins themselves are still brought up to date; only the chunk marks are
  // skipped.
  if (!cache_) return;
  if (!delta.added.empty()) cache_->pin_keys(delta.added);
  if (!delta.removed.empty()) cache_->unpin_keys(delta.removed, drop);
}

// Brings the chunks of each root to disk, one root after another. A lack of room or a failed fetch
// stops that root alone and becomes its pause reason; the next root still gets its turn, and the
// stopped one is tried again when the task next wakes.
asio::awaitable<void> Engine::hydrate_pins() {
  if (!s_->cache_ || !s_->pins_->any()) co_return;
  refresh_pins();
  const auto files = s_->pins_->files();
  std::map<meta::NodeId, std::vector<std::pair<model::ShardKey, std::uint64_t>>> by_root;
  for (const auto& [id, fk] : files) {
    // Each file names the one root it is counted under, so its chunks are fetched in that root's
    // turn.
    auto& keys = by_root[fk.root];
    keys.insert(keys.end(), fk.keys.begin(), fk.keys.end());
  }
  for (const auto& [root, at] : s_->pins_->roots()) {
    auto it = by_root.find(root);
    std::optional<std::string> reason;
    if (it != by_root.end()) {
      std::unordered_set<model::ShardKey> seen;
      for (const auto& [key, len] : it->second) {
        // Two files under one root may share a chunk; the second sight of it is skipped, as is one
        // already on disk.
        if (!seen.insert(key).second || s_->cache_->is_on_disk(key)) continue;
        if (s_->cache_->has_room_for(len) == storage::Room::No) {
          reason = std::string(Pins::reserve_reason);
          break;
        }
        // Bytes still in memory are written to disk directly, which saves a download.
        if (auto bytes = s_->cache_->l1_get(key)) {
          co_await s_->cache_->populate_l2(key, *bytes, true);
          continue;
        }
        auto fetched = co_await s_->store_->prefetch(key);
        if (!fetched) {
          reason = fetched.error().text();
          break;
        }
      }
    }
    // Read before `set_paused` overwrites it, since the badge must also be renewed when a pause
    // has just ended.
    const bool was_paused = s_->pins_->paused(root).has_value();
    if (reason) {
      spdlog::warn("keeping downloaded paused id={} reason={}", root.text(), *reason);
    }
    // An empty reason clears the pause left by an earlier run.
    s_->pins_->set_paused(root, reason);
    if (reason || was_paused) note_state(root);
  }
}

asio::awaitable<void> Engine::State::pinner_task(std::weak_ptr<Engine> weak, std::shared_ptr<runtime::Notify> wake) {
  for (;;) {
    {
      auto e = weak.lock();
      if (!e) co_return;
      co_await e->hydrate_pins();
    }
    co_await wake->wait();
  }
}

EngineResult<std::uint64_t> Engine::free_up_space(const meta::NodeId& node) {
  auto found = s_->with_meta([&](const meta::MetaStore& m) { return m.tree().get(node).has_value(); });
  if (!found) return std::unexpected(EngineError{EngineError::NotFound{node}});
  // `drop` is false because the eviction below removes the chunks and reports how many bytes that
  // freed.
  if (s_->pins_->is_root(node)) VORN_TRY(unpin(node, false));
  if (!s_->cache_) return 0;
  std::vector<model::ShardKey> keys;
  s_->with_meta([&](const meta::MetaStore& m) {
    const meta::Tree& tree = m.tree();
    // Walks the subtree with its own stack rather than by recursion. `seen` makes each node count
    // once, which also ends the walk if damaged folders contain each other.
    std::vector<meta::NodeId> stack{node};
    std::unordered_set<meta::NodeId> seen;
    while (!stack.empty()) {
      const meta::NodeId id = stack.back();
      stack.pop_back();
      auto n = tree.get(id);
      if (!n || !seen.insert(id).second) continue;
      if ((*n)->kind.is_folder()) {
        if (auto children = tree.readdir(id)) {
          for (const auto& c : *children) stack.push_back(c.node->id);
        }
      } else if (const meta::Content* c = (*n)->content()) {
        for (const auto& chunk : c->version.manifest.chunk_list()) keys.push_back(key_of(c->version.manifest, chunk));
      }
    }
  });
  // What another root still keeps stays on disk.
  std::vector<model::ShardKey> drop;
  for (const auto& k : keys) {
    // Relies on `unpin` having refreshed the pin marks already. A folder inside a pinned one
    // therefore frees nothing that the outer pin holds.
    if (s_->cache_->is_on_disk(k) && !s_->cache_->l2().is_pinned(k)) drop.push_back(k);
  }
  const std::uint64_t freed = s_->cache_->evict_keys(drop);
  if (auto v = item_view(node)) s_->states_->push(node, *v, true);
  spdlog::info("freed up space id={} bytes={}", node.text(), freed);
  return freed;
}

// ---- Badge views ----------------------------------------------------------------------------------

std::optional<ItemState> Engine::State::staged_state_of(const meta::NodeId& node) const {
  SharedStaged cell = staging_->get(node);
  if (!cell) return std::nullopt;
  // The cell has its own lock, because the staged copy can change while the badge is being worked
  // out.
  std::lock_guard lock(cell->mutex);
  return staged_state(cell->staged);
}

std::shared_ptr<const Unsent> Engine::State::build_unsent() const {
  if (!sync_) return std::make_shared<const Unsent>();
  // Asked for before the metadata is entered, so the sync side is not called from inside it.
  const sync::Stuck stuck = sync_->stuck();
  return with_meta([&](const meta::MetaStore& m) {
    return std::make_shared<const Unsent>(Unsent::build(m.pending(), stuck.parked, stuck.held));
  });
}

// Serves the kept answer while it is under a second old and the number of pending records is the
// same. A change that leaves the number alone, such as one record replaced by another, can thus
// show up to a second late unless `note_outbox` clears the kept answer first.
std::shared_ptr<const Unsent> Engine::unsent() {
  if (!s_->sync_) return std::make_shared<const Unsent>();
  const std::size_t pending = s_->with_meta([](const meta::MetaStore& m) { return m.pending().size(); });
  const auto now = s_->clock_->now();
  {
    std::lock_guard lock(s_->unsent_mutex_);
    if (s_->unsent_ && s_->unsent_->pending == pending && now - s_->unsent_->at < std::chrono::seconds(1)) {
      return s_->unsent_->unsent;
    }
  }
  // Built without holding `unsent_mutex_`, so the metadata is not entered under that lock. Two
  // callers may both build; the later one to store wins.
  auto fresh = s_->build_unsent();
  std::lock_guard lock(s_->unsent_mutex_);
  s_->unsent_ = State::KeptUnsent{fresh, now, pending};
  return fresh;
}

// Works out a badge in three steps: what is unsent, from staging and the outbox; whether the
// chunks are on disk; and how a covering pin stands. The disk checks come after the metadata is
// released, working on keys copied out of it.
EngineResult<ItemView> Engine::item_view(const meta::NodeId& node) {
  // The root lists the virtual .Trashes folder: like the Trash inside it, it lives on this Mac alone.
  if (node == trashes_id() || (s_->trash_ && s_->trash_->is_local(node)))
    return ItemView::of(ItemState::Local, PinState::None, ItemFacts{});

  // The staged states first, outside "meta"; then the marks under it.
  const auto unsent = this->unsent();
  std::vector<std::pair<meta::NodeId, ItemState>> staged;
  for (const auto& id : s_->staging_->dirty()) {
    if (auto st = s_->staged_state_of(id)) staged.emplace_back(id, *st);
  }
  const std::optional<ItemState> own_staged = s_->staged_state_of(node);

  struct Looked {
    bool folder = false;
    bool raised = false;
    std::vector<model::ShardKey> chunks;
    ItemState state = ItemState::Synced;
    bool held = false;
  };
  auto looked = s_->with_meta([&](const meta::MetaStore& m) -> EngineResult<Looked> {
    const meta::Tree& tree = m.tree();
    auto n = tree.get(node);
    if (!n) return std::unexpected(EngineError::from(n.error()));
    Looked l;
    l.folder = (*n)->kind.is_folder();
    l.raised = conflicts::raised_branches(**n);  // Finder's own files never show a conflict
    if (const meta::Content* c = (*n)->content()) {
      for (const auto& chunk : c->version.manifest.chunk_list()) l.chunks.push_back(key_of(c->version.manifest, chunk));
    }
    if (l.folder) {
      Under under;
      for (const auto& [id, st] : staged) {
        auto f = tree.get(id);
        // The staged list was taken earlier, so a file may have left the tree since; it then marks
        // nothing.
        if (!f) continue;
        // A staged file marks from its parent upwards, while a pending record below marks from its
        // own id, because the record may belong to a folder itself.
        std::optional<meta::NodeId> start = (*f)->parent;
        under.mark(tree, start, st, false);
      }
      for (const auto& [id, st] : unsent->states()) {
        std::optional<meta::NodeId> start = id;
        under.mark(tree, start, st, unsent->held.contains(id));
      }
      if (auto it = under.states.find(node); it != under.states.end()) l.state = it->second;
      l.held = under.held_below.contains(node);
    } else {
      // A file: its staged copy and its own records, the more urgent of the two.
      ItemState st = own_staged.value_or(ItemState::Synced);
      // On equal urgency the staged state stays.
      if (auto u = unsent->state_of(node); u && urgency(*u) > urgency(st)) st = *u;
      l.state = st;
      l.held = unsent->held.contains(node);
    }
    return l;
  });
  if (!looked) return std::unexpected(std::move(looked.error()));

  ItemFacts facts;
  facts.offline = s_->offline_.load(std::memory_order_relaxed);
  facts.raised = looked->raised;
  facts.held = looked->held;
  // An item without chunks, such as an empty file, counts as on disk. The first missing chunk
  // settles the matter.
  bool on_disk = true;
  for (const auto& key : looked->chunks) {
    if (!s_->on_disk(key)) {
      on_disk = false;
      break;
    }
  }
  // Left unset for a folder, since the check above does not look at the files inside it.
  if (!looked->folder) facts.on_disk = on_disk;

  PinState pin = PinState::None;
  if (auto root = s_->covering_root(node)) {
    auto reason = s_->pins_->paused(*root);
    if (reason) {
      pin = PinState::Paused;
      // `hydrate_pins` stores this same text when room runs out, which sets a full disk apart from
      // a failed download.
      facts.paused_for_space = *reason == Pins::reserve_reason;
    } else {
      pin = on_disk ? PinState::Pinned : PinState::Hydrating;
    }
  }
  return ItemView::of(looked->state, pin, facts);
}

void Engine::note_state(const meta::NodeId& node) {
  // A node that is no longer in the tree has no view, and nothing is pushed.
  if (auto v = item_view(node)) s_->states_->push(node, *v, false);
}

// Compares the outbox with the one last published and renews the badge of each item whose state
// differs.
void Engine::note_outbox() {
  auto now = s_->build_unsent();
  std::shared_ptr<const Unsent> before;
  {
    std::lock_guard lock(s_->published_mutex_);
    // Swapped under the lock, so that two calls at once each compare with a different predecessor
    // and no step between them is lost.
    before = std::exchange(s_->published_unsent_, now);
  }
  {
    std::lock_guard lock(s_->unsent_mutex_);
    // Must come before the `note_state` calls below: these read through `unsent`, which could
    // otherwise answer from the old copy for up to a second.
    s_->unsent_.reset();
  }
  std::unordered_set<meta::NodeId> changed;
  auto compare = [&](const Unsent& a, const Unsent& b) {
    for (const auto* set : {&a.queued, &a.held, &a.parked}) {
      for (const auto& id : *set) {
        if (a.state_of(id) != b.state_of(id)) changed.insert(id);
      }
    }
  };
  // Both directions are needed. An item just sent is only in the old sets, and one just queued
  // only in the new. An id found by both is kept once.
  compare(*before, *now);
  compare(*now, *before);
  for (const auto& id : changed) note_state(id);
}

}  // namespace vorn::engine
