// The local services the core calls: keeping the unsent bytes of a file that left the tree, Keep
// Downloaded roots and the chunks they hold on disk, and badge views.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <variant>

#include "engine/state.h"
#include "vorn/base/try.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

namespace {

namespace fs = std::filesystem;

model::ShardKey key_of(const model::Manifest& m, const model::ChunkRef& c) {
  return model::ShardKey{m.algorithm, c.hash};
}

// A name a file may take inside the Trash folder: the tree's own, unless it could reach outside.
std::string trash_name(const meta::NodeId& node, std::string_view name) {
  const bool unsafe = name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
                      name.find('\0') != std::string_view::npos;
  if (!unsafe) return std::string(name);
  return recovered_name(node);
}

// The first of "name", "name 2", "name 3", ... (the number before the extension) that nothing in
// `dir` holds; a place that cannot be looked at is handed out, and the move into it reports why.
fs::path free_place(const fs::path& dir, const std::string& name) {
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  for (std::uint64_t n = 1;; ++n) {
    fs::path p = dir / (n == 1 ? name : stem + " " + std::to_string(n) + ext);
    struct stat st {};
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
  if (!*kept) return std::nullopt;

  // The kept file shows as the file it was: its permission bits and its last change.
  ::chmod(dest.c_str(), static_cast<mode_t>(mode & 0777));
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
    changes_->attributes(trash::uid_dir_id());
  }
  return dest;
}

void Engine::discard_staging(const meta::NodeId& node, std::string_view name, std::uint32_t mode) {
  auto kept = s_->keep_unsent(node, name, mode);
  if (!kept) {
    spdlog::warn("could not remove staging for a file leaving the tree id={} error={}", node.text(),
                 kept.error().text());
  } else if (*kept) {
    spdlog::info("kept a file's unsent change in the Trash id={} path={}", node.text(), (*kept)->string());
  }
}

// ---- Keep Downloaded ----------------------------------------------------------------------------

EngineResult<void> Engine::pin(const meta::NodeId& node) {
  const bool exists = s_->with_meta([&](const meta::MetaStore& m) { return m.tree().get(node).has_value(); });
  if (!exists) return std::unexpected(EngineError{EngineError::NotFound{node}});
  if (s_->pins_->is_root(node)) return {};
  const std::uint64_t at = s_->now_ms();
  {
    std::lock_guard lock(s_->local_mutex_);
    if (auto r = s_->local_->add_pin(node, at); !r) return std::unexpected(EngineError::io_other(r.error().text()));
  }
  s_->pins_->add_root(node, at);
  refresh_pins();
  s_->pins_changed_->notify_one();
  if (auto v = item_view(node)) s_->states_->push(node, *v, true);
  return {};
}

EngineResult<void> Engine::unpin(const meta::NodeId& node, bool drop) {
  if (!s_->pins_->is_root(node)) return {};
  {
    std::lock_guard lock(s_->local_mutex_);
    if (auto r = s_->local_->remove_pin(node); !r) return std::unexpected(EngineError::io_other(r.error().text()));
  }
  s_->pins_->remove_root(node);
  s_->refresh_pins_with(drop);
  if (auto v = item_view(node)) s_->states_->push(node, *v, true);
  return {};
}

bool Engine::under_pin(const meta::NodeId& node) const {
  if (!s_->pins_->any()) return false;
  return s_->with_meta([&](const meta::MetaStore& m) {
    const meta::Tree& tree = m.tree();
    meta::NodeId at = node;
    // Bounded by the tree's size, so a damaged parent chain cannot loop forever.
    for (std::size_t steps = 0, most = tree.node_count() + 1; steps <= most; ++steps) {
      if (s_->pins_->is_covered(at)) return true;
      auto n = tree.get(at);
      if (!n || !(*n)->parent) return false;
      at = *(*n)->parent;
    }
    return false;
  });
}

std::map<std::string, model::ShardKey> Engine::State::pinned_chunks(std::set<meta::NodeId>& covered) const {
  std::map<std::string, model::ShardKey> keys;
  const auto roots = pins_->roots();
  with_meta([&](const meta::MetaStore& m) {
    const meta::Tree& tree = m.tree();
    std::vector<meta::NodeId> todo(roots.begin(), roots.end());
    while (!todo.empty()) {
      const meta::NodeId id = todo.back();
      todo.pop_back();
      auto n = tree.get(id);
      if (!n || !covered.insert(id).second) continue;
      const meta::Node& node = **n;
      if (const meta::Content* c = node.content()) {
        const model::Manifest& manifest = c->version.manifest;
        for (const auto& chunk : manifest.chunk_list()) {
          auto key = key_of(manifest, chunk);
          keys.emplace(key.path(), key);
        }
      } else if (node.kind.is_folder()) {
        if (auto children = tree.readdir(id)) {
          for (const auto& e : *children) todo.push_back(e.node->id);
        }
      }
    }
  });
  return keys;
}

void Engine::refresh_pins() { s_->refresh_pins_with(false); }

void Engine::State::refresh_pins_with(bool drop) {
  std::set<meta::NodeId> covered;
  auto keys = pinned_chunks(covered);
  pins_->set_covered(std::move(covered));
  if (!cache_) return;
  // Held across the cache's calls so that two refreshes reach the cache in the order they
  // computed their sets; the cache never calls back into the engine.
  std::lock_guard lock(pinned_keys_mutex_);
  std::vector<model::ShardKey> add, release;
  for (const auto& [path, key] : keys) {
    if (!pinned_keys_.contains(path)) add.push_back(key);
  }
  for (const auto& [path, key] : pinned_keys_) {
    if (!keys.contains(path)) release.push_back(key);
  }
  pinned_keys_ = std::move(keys);
  if (!add.empty()) cache_->pin_keys(add);
  if (!release.empty()) cache_->unpin_keys(release, drop);
}

// ---- Badge views ----------------------------------------------------------------------------------

ItemState Engine::State::state_of(const meta::NodeId& node) const {
  SharedStaged cell = staging_->get(node);
  if (!cell) return ItemState::Synced;
  std::lock_guard lock(cell->mutex);
  const Staged& s = cell->staged;
  if (s.retired || !s.dirty()) return ItemState::Synced;
  if (s.parked) return s.parked->permanent ? ItemState::Problem : ItemState::Retrying;
  if (s.upload_state != 0) return ItemState::Uploading;
  if (s.failures > 0) return ItemState::Retrying;
  return ItemState::Pending;
}

EngineResult<ItemView> Engine::item_view(const meta::NodeId& node) {
  if (s_->trash_ && s_->trash_->is_local(node)) return ItemView::of(ItemState::Local, PinState::None, ItemFacts{});

  struct Looked {
    bool folder = false;
    bool raised = false;
    std::vector<model::ShardKey> chunks;
  };
  auto looked = s_->with_meta([&](const meta::MetaStore& m) -> EngineResult<Looked> {
    auto n = m.tree().get(node);
    if (!n) return std::unexpected(EngineError::from(n.error()));
    Looked l;
    l.folder = (*n)->kind.is_folder();
    l.raised = !(*n)->branches.empty();
    if (const meta::Content* c = (*n)->content()) {
      for (const auto& chunk : c->version.manifest.chunk_list()) l.chunks.push_back(key_of(c->version.manifest, chunk));
    }
    return l;
  });
  if (!looked) return std::unexpected(std::move(looked.error()));

  ItemFacts facts;
  facts.offline = s_->offline_.load(std::memory_order_relaxed);
  facts.raised = looked->raised;
  bool on_disk = true;
  for (const auto& key : looked->chunks) {
    if (!s_->cache_ || !s_->cache_->is_on_disk(key)) {
      on_disk = false;
      break;
    }
  }
  if (!looked->folder) facts.on_disk = on_disk;

  PinState pin = PinState::None;
  if (under_pin(node)) pin = on_disk ? PinState::Pinned : PinState::Hydrating;
  return ItemView::of(s_->state_of(node), pin, facts);
}

void Engine::note_state(const meta::NodeId& node) {
  if (auto v = item_view(node)) s_->states_->push(node, *v, false);
}

}  // namespace vorn::engine
