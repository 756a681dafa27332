// Versions and history: listing a file's versions and the deleted files the ledger remembers,
// making a past version current again, and bringing a file or folder back to a past time.
#include "vorn/engine/history.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>

#include "engine/state.h"
#include "vorn/base/overloaded.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

namespace asio = boost::asio;
using Plan = meta::RestorePlan;

namespace history {

// Turns milliseconds since the Unix epoch into a UTC time, dropping the fraction of a second. For
// example, 951'782'400'000 is day 11'016 with 0 seconds left over, and gives 2000-02-29T00:00:00Z.
std::string stamp(std::uint64_t ms) {
  const std::uint64_t days = ms / 86'400'000;
  const std::uint64_t secs = (ms / 1000) % 86'400;
  // Days to the civil date, proleptic Gregorian, in eras of 400 years starting on 1 March.
  const std::int64_t z = static_cast<std::int64_t>(days) + 719'468;
  const std::int64_t era = z / 146'097;
  const std::int64_t doe = z - era * 146'097;
  // The divisions take out the leap days so that 365 divides evenly. The last term keeps the final
  // day of an era in year 399: for 2000-02-29, doe is 146'096 and (146'096 - 100 + 4 - 1) / 365 is
  // 399, not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day at the very end of the year. Day 365
  // gives mp 11, which is February, and day 29.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February fall at the end of a year that began in March, so they belong to the next
  // civil year.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, secs / 3600, secs / 60 % 60, secs % 60);
}

}  // namespace history

namespace {

// A row retired in some way other than Dropped still counts as readable; restore_version then asks
// separately whether its chunks are stored.
bool readable_row(const meta::VersionEntry& e) {
  return !e.content_failed && !(e.retired && std::holds_alternative<meta::Retired::Dropped>(e.retired->v));
}

// A node's own mode, else the usual one for its kind.
std::uint32_t mode_of(const meta::Node& n) {
  if (n.mode) return *n.mode;
  if (n.kind.is_file()) return 0644;
  // A folder without a parent falls through to 0777, as does a node that is neither file nor
  // folder.
  if (n.kind.is_folder() && n.parent) return 0755;
  return 0777;
}

// Where a node stood before a restore moved or removed it. It has to be noted before the plan is
// applied, since the tree shows the new state afterwards.
struct Place {
  meta::NodeId parent;
  std::string name;
  std::uint32_t mode = 0;
};

// Paths here carry no leading slash: "/" and "a" give "a", and "a" and "b" give "a/b".
std::string join(const std::string& parent, std::string_view name) {
  if (parent == "/") return std::string(name);
  return parent + "/" + std::string(name);
}

}  // namespace

EngineResult<std::vector<meta::VersionEntry>> Engine::history(const meta::NodeId& file) {
  auto rows = s_->with_meta([&](const meta::MetaStore& s) { return s.history(file); });
  if (!rows) return std::unexpected(EngineError::from_store(std::move(rows.error())));
  return std::move(*rows);
}

EngineResult<std::vector<meta::VersionEntry>> Engine::trash() {
  auto rows = s_->with_meta([&](const meta::MetaStore& s) { return s.trash(); });
  if (!rows) return std::unexpected(EngineError::from_store(std::move(rows.error())));
  return std::move(*rows);
}

// The result has one slot for each row, in the same order, so callers can pair them by index. A
// slot is empty when the store names no folder for the row or the folder has no path. One metadata
// call covers all rows, so the answers describe one state of the tree.
std::vector<std::optional<std::string>> Engine::put_back_paths(const std::vector<meta::VersionEntry>& rows) {
  return s_->with_meta([&](const meta::MetaStore& s) {
    std::vector<std::optional<std::string>> paths;
    paths.reserve(rows.size());
    for (const auto& e : rows) {
      std::optional<std::string> path;
      if (auto folder = s.put_back_folder(e)) {
        if (auto p = s.tree().path_of(*folder)) path = std::move(*p);
      }
      paths.push_back(std::move(path));
    }
    return paths;
  });
}

EngineResult<meta::VersionEntry> Engine::version_entry(const meta::NodeId& file, const meta::VersionId& version) {
  auto row = s_->with_meta([&](const meta::MetaStore& s) { return s.version(file, version); });
  if (!row) return std::unexpected(EngineError::from_store(std::move(row.error())));
  return std::move(*row);
}

EngineResult<meta::NodeId> Engine::undelete(const meta::VersionEntry& row) {
  struct Back {
    meta::NodeId node;
    meta::NodeId parent;
    std::string name;
  };
  auto back = s_->with_meta_mut([&](meta::MetaStore& s) -> EngineResult<Back> {
    auto made = s.undelete(row);
    if (!made) return std::unexpected(EngineError::from_store(std::move(made.error())));
    // The node is read back within the same write call, so the parent and name announced below are
    // the ones the store really gave it.
    auto node = s.tree().get(made->first);
    if (!node) return std::unexpected(EngineError::from(node.error()));
    return Back{made->first, (*node)->parent.value_or(meta::NodeId::ROOT), (*node)->name};
  });
  if (!back) return std::unexpected(std::move(back.error()));
  s_->changes_->name(back->parent, back->node, back->name);
  nudge();
  return back->node;
}

// A past version becomes current by writing its manifest as the file's content again. A version
// that is a branch of the file goes to keep_branch instead, and one that is already current
// changes nothing. Every check that can refuse comes before the staged bytes are touched.
asio::awaitable<EngineResult<Attr>> Engine::restore_version(meta::NodeId file, meta::VersionId version) {
  VORN_CO_TRY(ensure_writable());
  const bool is_branch = s_->with_meta([&](const meta::MetaStore& s) {
    auto n = s.tree().get(file);
    if (!n) return false;
    const auto& bs = (*n)->branches;
    return std::any_of(bs.begin(), bs.end(), [&](const meta::Branch& b) { return b.version.id == version; });
  });
  if (is_branch) {
    auto kept = co_await keep_branch(file, version);
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    co_return getattr(file);
  }
  struct Found {
    meta::VersionEntry row;
    bool current = false;
  };
  // The row and the answer to whether it is current are read in one metadata call, so they agree
  // with each other.
  auto found = s_->with_meta([&](const meta::MetaStore& s) -> EngineResult<Found> {
    auto row = s.version(file, version);
    if (!row) return std::unexpected(EngineError::from_store(std::move(row.error())));
    bool current = false;
    if (auto n = s.tree().get(file); n && (*n)->kind.is_file()) {
      const meta::Content* c = (*n)->content();
      current = c && c->version.id == version;
    }
    return Found{std::move(*row), current};
  });
  if (!found) co_return std::unexpected(std::move(found.error()));
  // This returns before the flush and the discard, so writes still staged over the current version
  // stay as they are.
  if (found->current) co_return getattr(file);
  if (!readable_row(found->row)) co_return std::unexpected(EngineError{EngineError::NotReadable{file}});

  // Asked before anything is flushed or discarded, so a version whose chunks are gone is refused
  // with the file's staged writes intact.
  std::vector<std::pair<meta::VersionId, model::Manifest>> check{{version, found->row.version.manifest}};
  const std::set<meta::VersionId> missing = co_await not_stored(std::move(check));
  if (!missing.empty()) co_return std::unexpected(EngineError{EngineError::NoLongerStored{file}});

  // Pending writes are flushed before the staging is discarded, otherwise the discard would lose
  // them. A failed flush ends the restore with the staging still in place.
  auto flushed = co_await flush_if_dirty(file);
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  auto [name, mode] = name_and_mode(file);
  discard_staging(file, name, mode);
  auto set = s_->with_meta_mut([&](meta::MetaStore& s) {
    // The content is marked durable at once because not_stored has just reported no missing chunks
    // for this manifest.
    return s.set_content(file, found->row.version.manifest, model::WriteState::ContentDurable);
  });
  if (!set) co_return std::unexpected(EngineError::from_store(std::move(set.error())));
  s_->changes_->attributes(file);
  nudge();
  co_return getattr(file);
}

// Gives one line for each step, in plan order. The tree must be the one from before the plan is
// applied, because the paths of moved and removed nodes are looked up where they stand now.
std::vector<std::string> Engine::render_plan(const meta::Tree& tree, const Plan& plan) {
  // Folders the plan will make are not in the tree yet, so their future paths are kept here by id.
  std::map<meta::NodeId, std::string> planned;
  auto current = [&](const meta::NodeId& id) -> std::string {
    if (auto p = planned.find(id); p != planned.end()) return p->second;
    std::vector<std::string_view> parts;
    meta::NodeId at = id;
    // Names are collected from the node up to the root and joined in reverse afterwards. The root
    // itself, or an id the tree does not know, collects nothing and comes out as "/".
    while (at != meta::NodeId::ROOT) {
      auto n = tree.get(at);
      if (!n || !(*n)->parent) break;
      parts.push_back((*n)->name);
      at = *(*n)->parent;
    }
    if (parts.empty()) return "/";
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!out.empty()) out += '/';
      out += *it;
    }
    return out;
  };
  // All new folders are registered before any line is written, so a step can name a folder whose
  // own step comes later. Within this pass a nested folder needs its parent's step first: "a"
  // under the root is stored as "a", and then "b" inside it resolves to "a/b".
  for (const Plan::Step& s : plan.steps) {
    if (const auto* f = std::get_if<Plan::RecreateFolder>(&s.v)) planned[f->id] = join(current(f->parent), f->name);
  }
  std::vector<std::string> lines;
  lines.reserve(plan.steps.size());
  for (const Plan::Step& s : plan.steps) {
    // Each kind of step has its own handler and there is no catch-all, so a new kind will not
    // compile until it has a line here. The visits in restore_at do have a catch-all and would
    // accept it silently.
    lines.push_back(std::visit(
        Overloaded{
            [&](const Plan::MoveOut& m) {
              return fmt::format("move {} out to {}", current(m.id), join(current(m.parent), m.name));
            },
            [&](const Plan::Remove& r) { return fmt::format("remove {} (to the ledger)", current(r.id)); },
            [&](const Plan::RecreateFolder& f) { return fmt::format("make folder {}", planned[f.id]); },
            [&](const Plan::MoveBack& m) {
              return fmt::format("move {} back to {}", current(m.id), join(current(m.parent), m.name));
            },
            [&](const Plan::RecreateFile& f) {
              return fmt::format("restore {} from its version then", join(current(f.parent), f.name));
            },
            [&](const Plan::RecreateEmpty& f) {
              return fmt::format("recreate {} (it had no bytes then)", join(current(f.parent), f.name));
            },
            [&](const Plan::RestoreContent& c) {
              return fmt::format("set {} back to its version then", current(c.id));
            },
        },
        s.v));
  }
  return lines;
}

// A file is handed to restore_version with the version it had at that time. A folder is flushed,
// checked for chunks no longer stored, then planned and applied as a whole. With dry_run the
// report lists the same kind of steps but applied stays false.
asio::awaitable<EngineResult<RestoreReport>> Engine::restore_at(meta::NodeId node, std::uint64_t at_ms, bool dry_run) {
  VORN_CO_TRY(ensure_writable());
  VORN_CO_TRY(auto attr, getattr(node));
  if (attr.kind == Kind::Symlink) co_return std::unexpected(EngineError{EngineError::IsASymlink{node}});

  if (attr.kind != Kind::Directory) {
    auto at = s_->with_meta([&](const meta::MetaStore& s) { return s.version_at(node, at_ms); });
    if (!at) co_return std::unexpected(EngineError::from_store(std::move(at.error())));
    VORN_CO_TRY(auto path, path_of(node));
    RestoreReport report;
    // Having nothing to go back to is reported as skipped, not as an error, and the two texts tell
    // a swept version from a file that had no bytes.
    if (!at->entry) {
      report.skipped.push_back(at->unrecorded ? path + ": its version at that time has been swept"
                                              : path + ": had no bytes at that time");
      co_return report;
    }
    // The step is added before the dry run returns, so both modes report it; applied is set only
    // once restore_version has succeeded.
    report.steps.push_back(fmt::format("restore {} to its version of {}", path, history::stamp(at->entry->installed_ms)));
    if (dry_run) co_return report;
    auto restored = co_await restore_version(node, at->entry->version.id);
    if (!restored) co_return std::unexpected(std::move(restored.error()));
    report.applied = true;
    co_return report;
  }

  // Pending writes under the folder become versions first, so the past is compared with what
  // is really there (a dry run too).
  std::vector<meta::NodeId> noted;
  {
    const std::vector<meta::NodeId> dirty_ids = s_->staging_->dirty();
    const std::set<meta::NodeId> dirty(dirty_ids.begin(), dirty_ids.end());
    auto walked = s_->with_meta([&](const meta::MetaStore& s) -> EngineResult<void> {
      // The walk uses its own stack instead of recursion, so deep folders do not use up the call
      // stack. It only notes the dirty files, because flushing is awaited and cannot happen inside
      // this metadata call.
      std::vector<meta::NodeId> stack{node};
      while (!stack.empty()) {
        const meta::NodeId at = stack.back();
        stack.pop_back();
        auto entries = s.tree().readdir(at);
        if (!entries) return std::unexpected(EngineError::from(entries.error()));
        for (const auto& e : *entries) {
          if (e.node->kind.is_folder()) stack.push_back(e.node->id);
          else if (!dirty.empty() && dirty.contains(e.node->id)) noted.push_back(e.node->id);
        }
      }
      return {};
    });
    if (!walked) co_return std::unexpected(std::move(walked.error()));
  }
  // The first flush that fails ends the restore before any plan is made. Files flushed earlier in
  // the loop keep their new versions.
  for (const meta::NodeId& id : noted) {
    auto flushed = co_await flush(id);
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  }

  auto to_check = s_->with_meta([&](const meta::MetaStore& s)
                                    -> EngineResult<std::vector<std::pair<meta::VersionId, model::Manifest>>> {
    auto past = s.subtree_at(node, at_ms);
    if (!past) return std::unexpected(EngineError::from_store(std::move(past.error())));
    std::vector<std::pair<meta::VersionId, model::Manifest>> list;
    for (const meta::PastNode& p : past->nodes) {
      // Nodes without a version then, and those whose content failed, have no chunks worth asking
      // about.
      if (!p.version || p.version->content_failed) continue;
      if (auto n = s.tree().get(p.version->file); n && (*n)->kind.is_file()) {
        const meta::Content* c = (*n)->content();
        // A file that already holds this version needs no bytes brought back, so its chunks are
        // not checked.
        if (c && c->version.id == p.version->version.id) continue;
      }
      list.emplace_back(p.version->version.id, p.version->version.manifest);
    }
    return list;
  });
  if (!to_check) co_return std::unexpected(std::move(to_check.error()));
  // The storage check is awaited between the two metadata calls, not under the lock. Its result
  // goes to both the dry and the real call below, so they leave the same versions out.
  const std::set<meta::VersionId> gone = co_await not_stored(std::move(*to_check));

  // Planning, rendering, noting places and applying run under one hold of the write lock, so the
  // lines shown describe the tree the store applies the plan to.
  RestoreReport report;
  std::vector<std::pair<meta::NodeId, Place>> places;  // in the order the plan's steps touch them
  auto applied = s_->with_meta_mut([&](meta::MetaStore& s) -> EngineResult<Plan> {
    // The first call is a dry one even for a real restore, because the lines and old places must
    // be read from the tree before it changes.
    auto dry = s.restore_at_without(node, at_ms, true, gone);
    if (!dry) return std::unexpected(EngineError::from_store(std::move(dry.error())));
    report.steps = render_plan(s.tree(), *dry);
    for (const Plan::Step& step : dry->steps) {
      const meta::NodeId* id = std::visit(
          Overloaded{
              [](const Plan::MoveOut& m) -> const meta::NodeId* { return &m.id; },
              [](const Plan::MoveBack& m) -> const meta::NodeId* { return &m.id; },
              [](const Plan::Remove& r) -> const meta::NodeId* { return &r.id; },
              [](const auto&) -> const meta::NodeId* { return nullptr; },
          },
          step.v);
      if (!id) continue;
      auto n = s.tree().get(*id);
      // A node the tree does not hold yet, or the root, has no old place to note.
      if (!n || !(*n)->parent) continue;
      // A node may appear in several steps, such as a move out and a move back, but its place is
      // noted once.
      const bool seen = std::any_of(places.begin(), places.end(), [&](const auto& p) { return p.first == *id; });
      if (!seen) places.emplace_back(*id, Place{*(*n)->parent, (*n)->name, mode_of(**n)});
    }
    if (dry_run) return std::move(*dry);
    auto done = s.restore_at_without(node, at_ms, false, gone);
    if (!done) return std::unexpected(EngineError::from_store(std::move(done.error())));
    return std::move(*done);
  });
  if (!applied) co_return std::unexpected(std::move(applied.error()));

  report.applied = !dry_run;
  report.approximate_names = applied->approximate_names;
  for (auto& [id, text] : applied->problems) report.skipped.push_back(std::move(text));
  if (dry_run || applied->steps.empty()) co_return report;

  // These notes cover the places the nodes had before; the loop below covers the new ones, so both
  // ends of a move are announced. They go out only after the metadata call has returned.
  for (const auto& [id, place] : places) s_->changes_->name(place.parent, id, place.name);
  for (const Plan::Step& step : applied->steps) {
    std::visit(Overloaded{
                   [&](const Plan::RestoreContent& c) { s_->changes_->attributes(c.id); },
                   [&](const Plan::Remove& r) {
                     // The removed node's name and mode come from the place noted before the plan
                     // ran.
                     auto p = std::find_if(places.begin(), places.end(), [&](const auto& x) { return x.first == r.id; });
                     if (p != places.end()) {
                       s_->after_unlink(r.id, p->second.name, p->second.mode);
                     } else {
                       // With no noted place, the id still gives a usable name, and the mode falls
                       // back to the usual one for a file.
                       s_->after_unlink(r.id, recovered_name(r.id), 0644);
                     }
                   },
                   [&](const auto& named) { s_->changes_->name(named.parent, named.id, named.name); },
               },
               step.v);
  }
  nudge();
  co_return report;
}

}  // namespace vorn::engine
