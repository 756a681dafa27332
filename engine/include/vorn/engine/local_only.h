// `LocalOnly`: the paths the local-only rules keep on this Mac, never recorded in the drive's
// store nor synced. Rules are the configured patterns, then the lines of the drive's root
// .gitignore; the items live in a `Mirror` whose relative paths are their volume paths.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/engine/config.h"
#include "vorn/engine/ignore_rules.h"
#include "vorn/engine/mirror.h"

namespace vorn::engine {

// The root .gitignore's identity: the rules are rebuilt when it changes.
struct GitignoreId {
  meta::NodeId node;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  friend bool operator==(const GitignoreId&, const GitignoreId&) = default;
};

struct LocalOnlyStats {
  std::uint64_t rules = 0, files = 0, folders = 0, bytes = 0;
  friend bool operator==(const LocalOnlyStats&, const LocalOnlyStats&) = default;
};

class LocalOnly {
 public:
  // Which root .gitignore the rules were last built from.
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  struct NoFile {
    friend bool operator==(const NoFile&, const NoFile&) = default;
  };
  using Applied = std::variant<Unknown, NoFile, GitignoreId>;
  struct Failure {
    GitignoreId id;
    std::chrono::steady_clock::time_point at;
    std::chrono::seconds delay;
  };

  // Makes the mirror folder, compiles the patterns alone and walks the mirror; the mirror changes
  // the disk through `disk`.
  [[nodiscard]] static EngineResult<std::unique_ptr<LocalOnly>> open(const LocalOnlyConfig& config,
                                                                     platform::SharedFs disk = platform::posix_fs());

  bool matches(std::string_view rel, bool is_dir) const;
  bool is_local(const meta::NodeId& id) const { return mirror_.rel_of(id).has_value(); }
  // Rebuilds the rules from the patterns and the text (none: the patterns alone). A set that
  // does not build keeps the last rules.
  void set_root_gitignore(const std::optional<std::string>& text);
  std::uint64_t rule_count() const;

  [[nodiscard]] EngineResult<meta::NodeId> mkdir_in(std::string_view dir, std::string_view name);
  [[nodiscard]] EngineResult<meta::NodeId> create_in(std::string_view dir, std::string_view name);
  [[nodiscard]] EngineResult<meta::NodeId> symlink_in(std::string_view dir, std::string_view name,
                                                      std::string_view target);
  [[nodiscard]] EngineResult<void> unlink_in(std::string_view dir, std::string_view name);
  [[nodiscard]] EngineResult<base::Bytes> read(const meta::NodeId& id, std::uint64_t offset, std::uint64_t len) const {
    return mirror_.read(id, offset, len);
  }
  [[nodiscard]] EngineResult<void> write(const meta::NodeId& id, std::uint64_t offset,
                                         std::span<const std::uint8_t> data) {
    return mirror_.write(id, offset, data);
  }
  [[nodiscard]] EngineResult<void> truncate(const meta::NodeId& id, std::uint64_t size) {
    return mirror_.truncate(id, size);
  }
  [[nodiscard]] EngineResult<Attr> attr(const meta::NodeId& id, const std::optional<meta::NodeId>& parent) const;
  std::optional<meta::NodeId> local_parent(const meta::NodeId& id) const;
  bool mirror_has_entries(std::string_view dir) const;
  void drop_empty_mirror(std::string_view dir);
  std::vector<std::pair<std::string, Attr>> readdir_in(std::string_view dir, const meta::NodeId& folder);
  // The counts of what the mirror holds: files at any depth, folders the rules match, bytes.
  LocalOnlyStats stats() const;

  Mirror& mirror() { return mirror_; }
  const Mirror& mirror() const { return mirror_; }

  // The refresh bookkeeping the engine's tick and refresh use.
  Applied applied() const;
  void set_applied(Applied a);
  std::optional<Failure> failure() const;
  void set_failure(std::optional<Failure> f);
  std::atomic<bool>& refreshing() { return refreshing_; }

 private:
  LocalOnly(const LocalOnlyConfig& config, platform::SharedFs disk)
      : mirror_(config.mirror_dir, {}, std::move(disk)), patterns_(config.patterns) {}

  Mirror mirror_;
  std::vector<std::string> patterns_;
  mutable std::shared_mutex rules_mutex_;  // "rules"
  std::shared_ptr<const IgnoreRules> rules_ = std::make_shared<IgnoreRules>();
  mutable std::shared_mutex count_mutex_;  // "rules"
  std::uint64_t count_ = 0;
  mutable std::mutex state_mutex_;  // "rules": applied and failure
  Applied applied_ = Unknown{};
  std::optional<Failure> failure_;
  std::atomic<bool> refreshing_{false};
};

}  // namespace vorn::engine
