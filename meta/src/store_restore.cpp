// Restore plans and the restores that commit them, and bringing one manifest back as a file.
#include "vorn/meta/store_restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "store_shared.h"
#include "vorn/base/overloaded.h"

namespace vorn::meta {

namespace {

template <class T>
StoreResult<T> fail(StoreError e) {
  return std::unexpected(std::move(e));
}

bool same_kind(NameKind kind, const Node& node) {
  switch (kind) {
    case NameKind::Folder:
      return node.kind.is_folder();
    case NameKind::Symlink:
      return node.kind.is_symlink();
    case NameKind::File:
      return node.kind.is_file();
  }
  return false;
}

std::string problem(std::string_view text, std::string_view name) { return fmt::format(fmt::runtime(text), name); }

// The number of ancestors of `id` up to the drive's root. The tree holds no cycles, so the walk
// ends; the bound only guards against a node that is not in the tree at all.
std::size_t depth_of(const Tree& tree, const NodeId& id) {
  std::size_t depth = 0;
  NodeId at = id;
  const std::size_t bound = tree.node_count();
  while (depth <= bound) {
    auto n = tree.get(at);
    if (!n || !(*n)->parent) break;
    at = *(*n)->parent;
    ++depth;
  }
  return depth;
}

// Whether `id` is `root` or lies below it in the tree. A node's old folder counts as inside when
// it is the root itself, too: moving there would not take the node out.
bool within(const Tree& tree, const NodeId& root, const NodeId& id) {
  NodeId at = id;
  const std::size_t bound = tree.node_count();
  for (std::size_t steps = 0; steps <= bound; ++steps) {
    if (at == root) return true;
    auto n = tree.get(at);
    if (!n || !(*n)->parent) return false;
    at = *(*n)->parent;
  }
  return false;
}

// Every node below `root` (the root excluded): each folder's entries in listing order, the
// folder found last listed next.
std::vector<NodeId> below(const Tree& tree, const NodeId& root) {
  std::vector<NodeId> out;
  std::vector<NodeId> folders{root};
  while (!folders.empty()) {
    const NodeId folder = folders.back();
    folders.pop_back();
    auto entries = tree.readdir(folder);
    if (!entries) continue;
    for (const Tree::Entry& e : *entries) {
      out.push_back(e.node->id);
      if (e.node->kind.is_folder()) folders.push_back(e.node->id);
    }
  }
  return out;
}

}  // namespace

RestorePlan plan(const Tree& tree, const NodeId& root, const SubtreeAt& past,
                 const std::map<NodeId, Position>& positions, const NodeIdMaker& make_id) {
  using Plan = RestorePlan;
  Plan out;
  out.approximate_names = past.approximate_names;

  std::set<NodeId> past_ids;
  for (const PastNode& p : past.nodes) past_ids.insert(p.id);
  std::map<NodeId, NodeId> match;
  std::set<NodeId> claimed;
  auto parent_now = [&](const PastNode& p) {
    auto it = match.find(p.parent);
    return it != match.end() ? it->second : p.parent;
  };

  // 1. Who stands for each past node now; vanished folders are made again.
  std::vector<Plan::Step> folder_steps;
  for (const PastNode& p : past.nodes) {
    if (tree.get(p.id)) {
      match.insert_or_assign(p.id, p.id);
      claimed.insert(p.id);
      continue;
    }
    const NodeId parent = parent_now(p);
    if (auto found = tree.lookup(parent, p.name); found && *found) {
      const NodeId c = **found;
      auto node = tree.get(c);
      if (!claimed.contains(c) && !past_ids.contains(c) && node && same_kind(p.kind, **node)) {
        match.insert_or_assign(p.id, c);
        claimed.insert(c);
        continue;
      }
    }
    if (p.kind == NameKind::Folder) {
      const NodeId n = make_id();
      match.insert_or_assign(p.id, n);
      folder_steps.push_back({Plan::RecreateFolder{p.name, n, parent}});
    }
  }

  // 2. What does not belong below the root goes back to where it stood, or goes; deepest first,
  // so a folder is emptied before it is removed.
  struct Extra {
    NodeId id;
    std::size_t depth;
  };
  std::vector<Extra> extras;
  for (const NodeId& id : below(tree, root))
    if (!past_ids.contains(id) && !claimed.contains(id)) extras.push_back({id, depth_of(tree, id)});
  std::stable_sort(extras.begin(), extras.end(), [](const Extra& a, const Extra& b) { return a.depth > b.depth; });
  for (const Extra& e : extras) {
    auto pos = positions.find(e.id);
    if (pos != positions.end()) {
      const Position& was = pos->second;
      auto folder = tree.get(was.parent);
      if (folder && (*folder)->kind.is_folder() && !within(tree, root, was.parent)) {
        out.steps.push_back({Plan::MoveOut{was.name, e.id, was.parent}});
        continue;
      }
    }
    out.steps.push_back({Plan::Remove{e.id}});
  }

  // 3. Folders made again, parents first.
  for (Plan::Step& s : folder_steps) out.steps.push_back(std::move(s));

  // 4. Nodes that still exist go back to their folder and name.
  for (const PastNode& p : past.nodes) {
    auto it = match.find(p.id);
    if (it == match.end() || it->second != p.id) continue;
    auto node = tree.get(p.id);
    if (!node) continue;
    const NodeId parent = parent_now(p);
    if ((*node)->parent != std::optional<NodeId>(parent) || (*node)->name != p.name)
      out.steps.push_back({Plan::MoveBack{p.name, p.id, parent}});
  }

  // 5. Content, and what cannot come back.
  for (const PastNode& p : past.nodes) {
    if (p.kind == NameKind::Folder) continue;
    auto it = match.find(p.id);
    const Node* now = nullptr;
    if (it != match.end())
      if (auto n = tree.get(it->second)) now = *n;
    if (p.kind == NameKind::Symlink) {
      // A symlink's target is not in the ledger, so a vanished one cannot be made again.
      if (!now) out.problems.emplace_back(p.id, problem(restore_problems::symlink, p.name));
      continue;
    }
    if (now) {
      if (!p.version) {
        if (p.unrecorded) out.problems.emplace_back(p.id, problem(restore_problems::unrecorded, p.name));
        continue;
      }
      const Content* c = now->content();
      const bool differs = !now->kind.is_file() || !c || c->version.id != p.version->version.id;
      if (!differs) continue;
      if (p.unstored) out.problems.emplace_back(p.id, problem(restore_problems::gone, p.name));
      else if (p.version->content_failed) out.problems.emplace_back(p.id, problem(restore_problems::unsent, p.name));
      else out.steps.push_back({Plan::RestoreContent{now->id, p.version->version.id}});
      continue;
    }
    const NodeId parent = parent_now(p);
    if (!p.version) {
      if (p.unrecorded) out.problems.emplace_back(p.id, problem(restore_problems::unrecorded, p.name));
      else out.steps.push_back({Plan::RecreateEmpty{p.name, make_id(), parent}});
    } else if (p.unstored) {
      out.problems.emplace_back(p.id, problem(restore_problems::gone, p.name));
    } else if (p.version->content_failed) {
      out.problems.emplace_back(p.id, problem(restore_problems::unsent, p.name));
    } else {
      out.steps.push_back({Plan::RecreateFile{p.name, make_id(), parent, p.version->version.id}});
    }
  }
  return out;
}

StoreResult<RestorePlan> MetaStore::restore_at_without(const NodeId& root, std::uint64_t at, bool dry_run,
                                                       const std::set<VersionId>& without) {
  using Plan = RestorePlan;
  {
    auto node = tree().get(root);
    if (!node) return fail<Plan>(StoreError::tree(std::move(node.error())));
    if (!(*node)->kind.is_folder()) return fail<Plan>(StoreError::tree({TreeError::NotAFolder{root}}));
  }
  auto past = subtree_at(root, at);
  if (!past) return fail<Plan>(std::move(past.error()));
  for (PastNode& p : past->nodes) p.unstored = p.version && without.contains(p.version->version.id);
  auto positions = positions_at(at);
  if (!positions) return fail<Plan>(std::move(positions.error()));

  Plan made = plan(tree(), root, *past, *positions, [] { return NodeId::make(); });
  if (dry_run) return made;

  std::map<VersionId, const VersionEntry*> rows;
  for (const PastNode& p : past->nodes)
    if (p.version) rows.emplace(p.version->version.id, &*p.version);
  // Every version a step needs must be at hand before the first record is committed, so a plan
  // that cannot be carried out leaves the tree as it was.
  for (const Plan::Step& s : made.steps) {
    std::optional<StoreError> missing = std::visit(
        Overloaded{
            [&](const Plan::RecreateFile& r) -> std::optional<StoreError> {
              if (rows.contains(r.version)) return std::nullopt;
              return StoreError{StoreError::NoSuchVersion{r.id, r.version}};
            },
            [&](const Plan::RestoreContent& r) -> std::optional<StoreError> {
              if (rows.contains(r.version)) return std::nullopt;
              return StoreError{StoreError::NoSuchVersion{r.id, r.version}};
            },
            [](const auto&) -> std::optional<StoreError> { return std::nullopt; },
        },
        s.v);
    if (missing) return fail<Plan>(std::move(*missing));
  }

  const std::uint64_t at_ms = now();
  // What comes back is what was applied: a step the tree refuses leaves the steps and joins the
  // problems, with the refusal's words, so nobody is told of a change that was not made.
  Plan applied;
  applied.problems = std::move(made.problems);
  applied.approximate_names = made.approximate_names;
  for (const Plan::Step& s : made.steps) {
    // Names are made free against the tree as the steps before left it.
    const WalRecord record = std::visit(
        Overloaded{
            [&](const Plan::MoveOut& m) -> WalRecord {
              return {WalRecord::Rename{m.id, m.parent, free_name(m.parent, m.name, m.id), at_ms}};
            },
            [&](const Plan::Remove& r) -> WalRecord { return {WalRecord::Unlink{r.id, at_ms}}; },
            [&](const Plan::RecreateFolder& f) -> WalRecord {
              return {WalRecord::CreateFolder{f.id, f.parent, free_name(f.parent, f.name), at_ms}};
            },
            [&](const Plan::MoveBack& m) -> WalRecord {
              return {WalRecord::Rename{m.id, m.parent, free_name(m.parent, m.name, m.id), at_ms}};
            },
            [&](const Plan::RecreateFile& f) -> WalRecord {
              return {WalRecord::Restore{f.id, f.parent, free_name(f.parent, f.name), rows.at(f.version)->version,
                                         model::WriteState::ContentDurable, at_ms, {}}};
            },
            [&](const Plan::RecreateEmpty& f) -> WalRecord {
              return {WalRecord::CreateFile{f.id, f.parent, free_name(f.parent, f.name), at_ms}};
            },
            [&](const Plan::RestoreContent& c) -> WalRecord {
              return {WalRecord::SetContent{c.id, rows.at(c.version)->version, model::WriteState::ContentDurable,
                                            at_ms, Base::unknown()}};
            },
        },
        s.v);
    // A step the tree refuses (a folder that is not empty, a parent that could not be made)
    // is left out; the rest of the plan still applies.
    if (auto refused = tree().check(record); !refused) {
      const NodeId id = std::visit([](const auto& step) { return step.id; }, s.v);
      std::string name = std::visit(
          [&](const auto& step) -> std::string {
            if constexpr (requires { step.name; }) {
              return step.name;
            } else {
              auto n = tree().get(step.id);
              return n ? (*n)->name : step.id.text();
            }
          },
          s.v);
      applied.problems.emplace_back(id, std::move(name) + ": " + refused.error().text());
      continue;
    }
    if (auto c = commit(record); !c) return fail<Plan>(std::move(c.error()));
    applied.steps.push_back(s);
  }
  return applied;
}

StoreResult<std::pair<NodeId, VersionId>> MetaStore::restore_as(const NodeId& parent, std::string_view name,
                                                                model::Manifest manifest, model::WriteState state,
                                                                bool keep_name) {
  const std::uint64_t at = now();
  FileVersion version{VersionId::make(), std::move(manifest), model::TxnKey::make(), at};
  const VersionId version_id = version.id;
  const NodeId id = NodeId::make();
  NodeId folder = NodeId::ROOT;
  if (auto n = tree().get(parent); n && (*n)->kind.is_folder()) folder = parent;
  std::string wanted = keep_name ? std::string(name)
                       : device_ ? rebase::names::recovered_name(name, author())
                                 : rebase::names::noted(name, "recovered");
  std::string used = free_name(folder, wanted);
  if (auto c = commit({WalRecord::Restore{id, folder, std::move(used), std::move(version), state, at, {}}}); !c)
    return fail<std::pair<NodeId, VersionId>>(std::move(c.error()));
  return std::pair{id, version_id};
}

StoreResult<std::pair<NodeId, VersionId>> MetaStore::restore(const NodeId& parent, std::string_view name,
                                                             model::Manifest manifest, model::WriteState state) {
  return restore_as(parent, name, std::move(manifest), state, false);
}

}  // namespace vorn::meta
