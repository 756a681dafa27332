/*
 * Keeps the items that match the local-only rules in a mirror folder on this machine, and holds
 * the rules themselves. Calls name an item by folder and name; these are joined to a path relative
 * to the mirror's root and handed to `mirror_`, which ties paths to ids. The rules are an
 * immutable object swapped whole, so matching can go on while a new set is built. The applied
 * .gitignore identity and the last failure are kept here under their own lock for whoever follows
 * that file.
 */
#include "vorn/engine/local_only.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "vorn/base/try.h"

namespace vorn::engine {

namespace {

// An empty `a` is the mirror's root: ("", "x") gives "x", not "/x", and ("a", "x") gives "a/x".
std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  return std::string(a) + "/" + std::string(b);
}

}  // namespace

EngineResult<std::unique_ptr<LocalOnly>> LocalOnly::open(const LocalOnlyConfig& config, platform::SharedFs disk) {
  if (!disk) disk = platform::posix_fs();
  if (auto made = disk->make_dirs(config.mirror_dir.string(), 0777); !made) return std::unexpected(EngineError::io(made.error()));
  std::unique_ptr<LocalOnly> lo(new LocalOnly(config, std::move(disk)));
  // No .gitignore has been read yet, so the rules start from the configured patterns alone.
  lo->set_root_gitignore(std::nullopt);
  VORN_TRY(lo->mirror_.index(""));
  return lo;
}

bool LocalOnly::matches(std::string_view rel, bool is_dir) const {
  std::shared_ptr<const IgnoreRules> rules;
  {
    std::shared_lock lock(rules_mutex_);
    // Copying the pointer keeps this rule set alive after the lock is released, even when
    // `set_root_gitignore` swaps in another during the match.
    rules = rules_;
  }
  return rules->matches(rel, is_dir);
}

// Builds a full new set from the configured patterns, then the lines of `text`. Passing none drops
// the .gitignore's share and keeps the patterns. When the build fails, both the rules and their
// count stay as they were.
void LocalOnly::set_root_gitignore(const std::optional<std::string>& text) {
  IgnoreRulesBuilder b;
  std::uint64_t count = 0;
  // Only lines the builder takes are counted.
  for (const auto& p : patterns_) count += b.add_line(p) ? 1u : 0u;
  if (text) {
    for (const auto& line : ignore::rule_lines(*text)) count += b.add_line(line) ? 1u : 0u;
  }
  auto built = b.build();
  if (!built) {
    spdlog::warn("the local-only rules do not build; keeping the last ones error={}", built.error());
    return;
  }
  {
    std::unique_lock lock(rules_mutex_);
    rules_ = std::make_shared<const IgnoreRules>(std::move(*built));
  }
  std::unique_lock lock(count_mutex_);
  count_ = count;
}

std::uint64_t LocalOnly::rule_count() const {
  std::shared_lock lock(count_mutex_);
  return count_;
}

EngineResult<meta::NodeId> LocalOnly::mkdir_in(std::string_view dir, std::string_view name) {
  return mirror_.make_dir(join(dir, name), std::nullopt, 0755);
}

EngineResult<meta::NodeId> LocalOnly::create_in(std::string_view dir, std::string_view name) {
  return mirror_.make_file(join(dir, name), 0644);
}

EngineResult<meta::NodeId> LocalOnly::symlink_in(std::string_view dir, std::string_view name, std::string_view target) {
  return mirror_.make_symlink(join(dir, name), target);
}

EngineResult<void> LocalOnly::unlink_in(std::string_view dir, std::string_view name) {
  return mirror_.remove(join(dir, name));
}

EngineResult<Attr> LocalOnly::attr(const meta::NodeId& id, const std::optional<meta::NodeId>& parent) const {
  auto rel = mirror_.rel_of(id);
  if (!rel) return std::unexpected(EngineError{EngineError::NotFound{id}});
  return mirror_.attr_at(*rel, id, parent);
}

// "a/b/c" asks for the id of "a/b". An item at the top of the mirror has no slash and gives none,
// as does an id the mirror does not know.
std::optional<meta::NodeId> LocalOnly::local_parent(const meta::NodeId& id) const {
  auto rel = mirror_.rel_of(id);
  if (!rel) return std::nullopt;
  const auto slash = rel->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return mirror_.known_id(rel->substr(0, slash));
}

bool LocalOnly::mirror_has_entries(std::string_view dir) const {
  auto names = mirror_.names_in(dir);
  return names && !names->empty();
}

void LocalOnly::drop_empty_mirror(std::string_view dir) {
  // An empty `dir` would name the mirror's root, which must stay.
  if (dir.empty() || mirror_has_entries(dir) || !mirror_.exists(dir)) return;
  (void)mirror_.remove(dir);
}

std::vector<std::pair<std::string, Attr>> LocalOnly::readdir_in(std::string_view dir, const meta::NodeId& folder) {
  std::vector<std::pair<std::string, Attr>> out;
  auto names = mirror_.names_in(dir);
  if (!names) return out;
  for (const auto& name : *names) {
    const std::string rel = join(dir, name);
    if (!mirror_.exists(rel)) continue;  // a name that was not valid text cannot be reached again
    const auto id = mirror_.id_of(rel);
    auto a = mirror_.attr_at(rel, id, folder);
    if (a) out.emplace_back(name, std::move(*a));
  }
  return out;
}

namespace {

// Walks below an open folder without following links.
void walk_stats(const LocalOnly& lo, int dirfd, const std::string& rel, LocalOnlyStats& s) {
  // `fdopendir` takes over the descriptor it is given and `closedir` closes it, so the walk opens
  // a second one and leaves `dirfd` for the caller to close.
  const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A link is counted as a file with its own size and is not followed.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string child = join(rel, name);
    if (!S_ISDIR(st.st_mode)) {
      ++s.files;
      s.bytes += static_cast<std::uint64_t>(st.st_size);
      continue;
    }
    // Only folders that match a rule are counted. One that merely leads to a local item is not,
    // but it is still walked and its files count.
    if (lo.matches(child, true)) ++s.folders;
    // O_NOFOLLOW makes the open fail if the folder was swapped for a link since the stat.
    const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      walk_stats(lo, sub, child, s);
      ::close(sub);
    }
  }
  ::closedir(d);
}

}  // namespace

LocalOnlyStats LocalOnly::stats() const {
  LocalOnlyStats s;
  s.rules = rule_count();
  const int root = ::open(mirror_.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root >= 0) {
    walk_stats(*this, root, "", s);
    ::close(root);
  }
  return s;
}

LocalOnly::Applied LocalOnly::applied() const {
  std::lock_guard lock(state_mutex_);
  return applied_;
}

void LocalOnly::set_applied(Applied a) {
  std::lock_guard lock(state_mutex_);
  applied_ = std::move(a);
}

std::optional<LocalOnly::Failure> LocalOnly::failure() const {
  std::lock_guard lock(state_mutex_);
  return failure_;
}

void LocalOnly::set_failure(std::optional<Failure> f) {
  std::lock_guard lock(state_mutex_);
  failure_ = std::move(f);
}

}  // namespace vorn::engine
