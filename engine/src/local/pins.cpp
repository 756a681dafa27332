// The Keep Downloaded pin set: roots, what lies under them, and the keys their files need.
#include "vorn/engine/pins.h"

namespace vorn::engine {

// Keeps a set of root nodes, each with a time, and works out from a tree which nodes lie under
// them and which shard keys the covered files need. Changing the roots leaves that derived data as
// it was until refresh walks the tree and replaces it, so is_covered, file, files and progress
// answer as of the last refresh. Roots, pause reasons, covered nodes and file keys have a mutex
// each, and no method here holds two of them at once.
Pins::Pins(std::vector<std::pair<meta::NodeId, std::uint64_t>> roots) {
  for (auto& [id, at] : roots) roots_.emplace(id, at);
}

std::vector<std::pair<meta::NodeId, std::uint64_t>> Pins::roots() const {
  std::lock_guard lock(roots_mutex_);
  return {roots_.begin(), roots_.end()};
}

bool Pins::any() const {
  std::lock_guard lock(roots_mutex_);
  return !roots_.empty();
}

bool Pins::is_root(const meta::NodeId& id) const {
  std::lock_guard lock(roots_mutex_);
  return roots_.contains(id);
}

bool Pins::is_covered(const meta::NodeId& id) const {
  std::lock_guard lock(covered_mutex_);
  return covered_.contains(id);
}

bool Pins::add_root(const meta::NodeId& id, std::uint64_t at_ms) {
  std::lock_guard lock(roots_mutex_);
  // A root already present keeps its first time, and the result is false.
  return roots_.emplace(id, at_ms).second;
}

bool Pins::remove_root(const meta::NodeId& id) {
  set_paused(id, std::nullopt);
  std::lock_guard lock(roots_mutex_);
  return roots_.erase(id) != 0;
}

void Pins::set_paused(const meta::NodeId& id, std::optional<std::string> reason) {
  std::lock_guard lock(paused_mutex_);
  if (reason) {
    paused_.insert_or_assign(id, std::move(*reason));
  } else {
    paused_.erase(id);
  }
}

std::optional<std::string> Pins::paused(const meta::NodeId& id) const {
  std::lock_guard lock(paused_mutex_);
  auto it = paused_.find(id);
  if (it == paused_.end()) return std::nullopt;
  return it->second;
}

PinDelta Pins::refresh(const meta::Tree& tree) {
  std::vector<meta::NodeId> roots;
  {
    // The ids are copied so the walk runs without the lock; a root added meanwhile waits for the
    // next refresh.
    std::lock_guard lock(roots_mutex_);
    roots.reserve(roots_.size());
    for (const auto& [id, at] : roots_) roots.push_back(id);
  }

  std::unordered_set<meta::NodeId> covered;
  std::unordered_map<meta::NodeId, FileKeys> files;
  std::vector<meta::NodeId> stack;
  for (const meta::NodeId& root : roots) {
    stack.assign(1, root);
    while (!stack.empty()) {
      const meta::NodeId id = stack.back();
      stack.pop_back();
      auto found = tree.get(id);
      if (!found) continue;
      // With nested roots, the first root to reach a node claims it, so each file is recorded
      // once, under one root.
      if (!covered.insert(id).second) continue;
      const meta::Node& node = **found;
      if (node.kind.is_folder()) {
        if (auto children = tree.readdir(id)) {
          for (const auto& e : *children) stack.push_back(e.node->id);
        }
      } else if (const meta::Content* c = node.content()) {
        const model::Manifest& m = c->version.manifest;
        FileKeys fk;
        fk.root = root;
        fk.keys.reserve(m.chunk_list().size());
        for (const auto& chunk : m.chunk_list()) fk.keys.emplace_back(model::ShardKey{m.algorithm, chunk.hash}, chunk.len);
        files.insert_or_assign(id, std::move(fk));
      }
    }
  }

  // Merging keys across files keeps a shared chunk wanted: if files need {1,2} and {2,3} and the
  // first is unpinned, only 1 is reported removed.
  std::unordered_set<model::ShardKey> wanted;
  for (const auto& [id, fk] : files)
    for (const auto& [key, len] : fk.keys) wanted.insert(key);

  PinDelta delta;
  {
    // Held from the comparison through the swap, so the delta describes exactly the change from
    // the map being replaced.
    std::lock_guard lock(files_mutex_);
    std::unordered_set<model::ShardKey> had;
    for (const auto& [id, fk] : files_)
      for (const auto& [key, len] : fk.keys) had.insert(key);
    for (const auto& key : wanted)
      if (!had.contains(key)) delta.added.push_back(key);
    for (const auto& key : had)
      if (!wanted.contains(key)) delta.removed.push_back(key);
    files_ = std::move(files);
  }
  {
    std::lock_guard lock(covered_mutex_);
    covered_ = std::move(covered);
  }
  return delta;
}

std::optional<FileKeys> Pins::file(const meta::NodeId& id) const {
  std::lock_guard lock(files_mutex_);
  auto it = files_.find(id);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<meta::NodeId, FileKeys>> Pins::files() const {
  std::lock_guard lock(files_mutex_);
  return {files_.begin(), files_.end()};
}

PinProgress Pins::progress(const meta::NodeId& root, const std::function<bool(const model::ShardKey&)>& on_disk) const {
  PinProgress p;
  // on_disk runs under this lock, so a slow callback holds up refresh and other readers of the
  // file keys.
  std::lock_guard lock(files_mutex_);
  for (const auto& [id, fk] : files_) {
    if (fk.root != root) continue;
    ++p.files;
    for (const auto& [key, len] : fk.keys) {
      // Counted per chunk entry, not per distinct key: two files sharing a 4-byte chunk add 8.
      p.bytes += len;
      if (on_disk(key)) p.on_disk += len;
    }
  }
  return p;
}

}  // namespace vorn::engine
