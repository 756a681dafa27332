// `LocalState`: the drive's own small database on this Mac, `local.db` in the drive root, for
// what belongs to this Mac only and is never synced: settings changed at run time (the bandwidth
// limits) and the Keep Downloaded roots. The engine owns it for its whole life.
//
// Every call is one transaction of its own and blocks on the disk (short: one row, or one walk of
// the pins table); the store serialises writers and lets readers see the last commit, so callers
// need no lock of their own. A failure is the store's error, in its own words.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/kv/db.h"
#include "vorn/kv/error.h"
#include "vorn/meta/ids.h"

namespace vorn::engine {

inline constexpr std::string_view max_upload_bps_key = "max_upload_bps";
inline constexpr std::string_view max_download_bps_key = "max_download_bps";

class LocalState {
 public:
  template <class T>
  using Result = std::expected<T, kv::Error>;

  // Opens the file, creating it and its two tables ("settings", "pins") when missing.
  [[nodiscard]] static Result<LocalState> open(const std::filesystem::path& path, const kv::Options& options = {});

  [[nodiscard]] Result<void> set_setting(std::string_view key, std::string_view value);
  // Absent when never written or when the stored text is not an unsigned decimal number (an
  // optional '+', then digits, at most 2^64 − 1).
  [[nodiscard]] Result<std::optional<std::uint64_t>> setting_u64(std::string_view key);

  // The Keep Downloaded roots in the byte order of their ids' text; rows whose key is not an id
  // are passed over (and stay in the file).
  [[nodiscard]] Result<std::vector<std::pair<meta::NodeId, std::uint64_t>>> pins();
  [[nodiscard]] Result<void> add_pin(const meta::NodeId& node, std::uint64_t at_ms);
  // No row is no error.
  [[nodiscard]] Result<void> remove_pin(const meta::NodeId& node);

 private:
  explicit LocalState(kv::Db db) : db_(std::move(db)) {}
  kv::Db db_;
};

// Reads an unsigned decimal number as settings store them; none for anything else.
std::optional<std::uint64_t> parse_setting_u64(std::string_view text);

}  // namespace vorn::engine
