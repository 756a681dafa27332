// The drive's conflicts: listing and counting conflicted copies and branches, and settling a
// branch (keep it as the file, keep the current content, or keep both side by side).
#include "vorn/engine/conflicts.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "engine/state.h"
#include "vorn/engine/engine.h"
#include "vorn/meta/rebase_names.h"

namespace vorn::engine {

namespace asio = boost::asio;
namespace names = meta::rebase::names;

namespace conflicts {

// The match is exact and case-sensitive. Listing, counting and `raised_branches` all leave these
// files out.
bool finder_file(std::string_view name) { return name == ".DS_Store" || name == ".localized"; }

bool raised_branches(const meta::Node& node) { return !node.branches.empty() && !finder_file(node.name); }

}  // namespace conflicts

namespace {

std::string_view kind_word(names::NoteKind k) {
  switch (k) {
    case names::NoteKind::ConflictedCopy: return "conflicted";
    case names::NoteKind::ConflictFrom: return "renamed";
    case names::NoteKind::RecoveredFrom: return "recovered";
  }
  return "conflicted";
}

// A copy's note, unless the name carries none or the copy is of one of Finder's own files.
std::optional<names::ConflictNote> copy_note(std::string_view name) {
  auto note = names::conflict_note(name);
  if (!note || conflicts::finder_file(note->plain_name)) return std::nullopt;
  return note;
}

// Falls back to the device's short form when the branch records no name.
std::string branch_who(const meta::Branch& b) { return b.who ? *b.who : b.device.short_form(); }

}  // namespace

// Two passes over the tree inside one `with_meta` call: first nodes whose name marks them as a
// copy, then nodes that carry branches. A node can appear in both, and gives one row for each of
// its branches. Nodes whose path can't be made are left out.
std::vector<Conflict> Engine::conflicts() {
  return s_->with_meta([&](const meta::MetaStore& s) {
    const meta::Tree& tree = s.tree();
    std::vector<Conflict> copies, branches;
    for (const meta::Node& n : tree.nodes()) {
      // The parent is dereferenced below to look for the original, so a node without one is
      // skipped here.
      if (!n.parent) continue;
      auto note = copy_note(n.name);
      if (!note) continue;
      auto path = tree.path_of(n.id);
      if (!path) continue;
      Conflict c;
      c.id = n.id;
      c.path = std::move(*path);
      c.kind = std::string(kind_word(note->kind));
      c.who = note->who;
      // The original is whatever now holds the plain name in the copy's own folder. It stays empty
      // when the lookup fails, finds nothing or finds the copy itself.
      if (auto found = tree.lookup(*n.parent, note->plain_name); found && *found && **found != n.id) {
        if (auto original = tree.path_of(**found)) c.original = std::move(*original);
      }
      c.size = n.len();
      c.modified_ms = n.modified_ms;
      copies.push_back(std::move(c));
    }
    const std::optional<meta::DeviceId>& me = s.device();
    for (const meta::Node& n : tree.nodes()) {
      if (n.branches.empty() || conflicts::finder_file(n.name)) continue;
      auto path = tree.path_of(n.id);
      if (!path) continue;
      for (const meta::Branch& b : n.branches) {
        // The path is copied, not moved, because the node's next branch needs it too. `mine` is
        // false while the store has no device id.
        branches.push_back(Conflict{.id = n.id,
                                    .path = *path,
                                    .kind = "branch",
                                    .who = branch_who(b),
                                    .original = std::nullopt,
                                    .size = b.version.manifest.len,
                                    .modified_ms = b.at_ms,
                                    .version = b.version.id,
                                    .mine = me && *me == b.device});
      }
    }
    std::vector<Conflict> all = std::move(copies);
    all.insert(all.end(), std::make_move_iterator(branches.begin()), std::make_move_iterator(branches.end()));
    // The sort is stable, so rows with equal paths keep the order built above: copies before
    // branches, and a node's branches in their stored order.
    std::stable_sort(all.begin(), all.end(), [](const Conflict& a, const Conflict& b) { return a.path < b.path; });
    return all;
  });
}

// The count is cached with the store's last sequence number and reused until that number changes.
// It can be lower than the number of rows from `conflicts`: two conflicted copies, one recovered
// copy and a file with three branches count as 5 here but list as 6.
std::uint64_t Engine::conflicted_copies() {
  return s_->with_meta([&](const meta::MetaStore& s) {
    const std::uint64_t seq = s.last_seq();
    // Taken inside the `with_meta` call and held through the count. Code that takes both must keep
    // this order, metadata first.
    std::lock_guard lock(s_->conflicted_mutex_);
    if (s_->conflicted_ && s_->conflicted_->first == seq) return s_->conflicted_->second;
    std::uint64_t count = 0;
    for (const meta::Node& n : s.tree().nodes()) {
      // A cheap substring test, so that only likely names are parsed in full.
      if (n.name.find(" (conflicted copy ") != std::string::npos) {
        auto note = copy_note(n.name);
        // Renamed and recovered copies are listed by `conflicts` but not counted here.
        if (note && note->kind == names::NoteKind::ConflictedCopy) ++count;
      }
      if (!conflicts::finder_file(n.name)) count += n.branches.size();
    }
    s_->conflicted_ = std::pair{seq, count};
    return count;
  });
}

// Fails when the file is unknown, when no branch has this version, or when the branch's content
// has failed. Content that is merely not durable yet passes.
EngineResult<void> Engine::branch_readable(const meta::NodeId& file, const meta::VersionId& version) {
  return s_->with_meta([&](const meta::MetaStore& s) -> EngineResult<void> {
    auto node = s.tree().get(file);
    if (!node) return std::unexpected(EngineError::from(node.error()));
    const auto& bs = (*node)->branches;
    auto b = std::find_if(bs.begin(), bs.end(), [&](const meta::Branch& x) { return x.version.id == version; });
    if (b == bs.end()) return std::unexpected(EngineError::from(meta::TreeError{meta::TreeError::VersionNotFound{file, version}}));
    if (b->state == model::WriteState::ContentFailed) return std::unexpected(EngineError{EngineError::NotReadable{file}});
    return {};
  });
}

asio::awaitable<EngineResult<void>> Engine::flush_if_dirty(meta::NodeId id) {
  bool dirty = false;
  if (SharedStaged cell = s_->staging_->get(id)) {
    // The lock covers only the look at the flag. `flush` leads to `finalize`, which takes this
    // same mutex, so it must be released before the wait.
    std::lock_guard lock(cell->mutex);
    dirty = cell->staged.dirty();
  }
  if (!dirty) co_return EngineResult<void>{};
  auto flushed = co_await flush(id);
  co_return flushed;
}

asio::awaitable<EngineResult<std::string>> Engine::keep_branch(meta::NodeId file, meta::VersionId version) {
  VORN_CO_TRY(ensure_writable());
  VORN_CO_TRY(branch_readable(file, version));
  // Writes still in staging are recorded as a version before the staged file is discarded below;
  // otherwise they would be lost. If the flush fails, the call ends with staging and branch
  // untouched.
  auto flushed = co_await flush_if_dirty(file);
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  auto [name, mode] = name_and_mode(file);
  discard_staging(file, name, mode);
  // Runs after the wait above, during which the branch may have gone, so the store's own answer
  // still has to be checked.
  auto kept = s_->with_meta_mut([&](meta::MetaStore& s) { return s.keep_branch(file, version); });
  if (!kept) co_return std::unexpected(EngineError::from_store(std::move(kept.error())));
  s_->changes_->attributes(file);
  nudge();
  spdlog::info("kept a branch as the file id={} version={}", file.text(), version.text());
  co_return std::move(name);
}

// There is no `branch_readable` check here, unlike in the other two ways to settle a branch, so a
// branch whose content failed can still be dropped.
EngineResult<std::string> Engine::drop_branch(const meta::NodeId& file, const meta::VersionId& version) {
  VORN_TRY(ensure_writable());
  auto dropped = s_->with_meta_mut([&](meta::MetaStore& s) { return s.drop_branch(file, version); });
  if (!dropped) return std::unexpected(EngineError::from_store(std::move(dropped.error())));
  s_->changes_->attributes(file);
  nudge();
  return name_and_mode(file).first;
}

EngineResult<std::string> Engine::branch_beside(const meta::NodeId& file, const meta::VersionId& version) {
  VORN_TRY(ensure_writable());
  VORN_TRY(branch_readable(file, version));
  auto made = s_->with_meta_mut([&](meta::MetaStore& s) { return s.branch_beside(file, version); });
  if (!made) return std::unexpected(EngineError::from_store(std::move(made.error())));
  auto [id, name] = std::move(*made);
  VORN_TRY(getattr(id));
  const meta::NodeId folder = s_->with_meta([&](const meta::MetaStore& s) {
    // Falls back to the root when the new node can't be found or has no parent.
    auto n = s.tree().get(id);
    return n && (*n)->parent ? *(*n)->parent : meta::NodeId::ROOT;
  });
  // Two announcements: the new name in its folder, then the original file, whose branches were
  // just changed.
  s_->changes_->name(folder, id, name);
  s_->changes_->attributes(file);
  nudge();
  return std::move(name);
}

}  // namespace vorn::engine
