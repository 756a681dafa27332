// The daemon's command line: its own options, the engine's, the chunk store's and the sync
// client's, with their defaults, the environment fallbacks and the checks that refuse a start
// before anything touches the disk.
//
// Secrets never come from an option: the device token is read from standard input
// (`--token-from-stdin`) or `VORN_DEVICE_TOKEN`, the SMB password from `VORN_SMB_PASSWORD` (else a
// fresh random one each start). Once read, both variables leave the process's environment, so
// that programs the daemon starts (mount commands) do not inherit them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "vorn/base/secret.h"
#include "vorn/engine/config.h"
#include "vorn/storage/options.h"

namespace vorn::daemon {

enum class Adapter : std::uint8_t { Fskit, Smb };
// "fskit", "smb"
std::string_view name_of(Adapter a);

inline constexpr const char* smb_password_env = "VORN_SMB_PASSWORD";
inline constexpr std::string_view smb_user = "vorn";

struct Options {
  // ---- the daemon's own ----
  std::optional<std::uint16_t> port;  // none: the user's default port (`fskit::app_port`)
  std::string volume_name = "Vorn";
  std::optional<std::filesystem::path> mount;
  std::uint64_t mount_retry_secs = 5;
  Adapter adapter = Adapter::Fskit;
  std::optional<std::filesystem::path> log_file;
  bool token_from_stdin = false;
  std::optional<std::filesystem::path> channel_key;
  // ---- the engine's ----
  std::filesystem::path data_dir = "vorn-data";
  std::uint64_t flush_after_ms = 750;
  std::optional<std::filesystem::path> cache_dir;
  std::optional<std::filesystem::path> trash_dir;
  bool local_ignore = false;
  std::vector<std::string> local_patterns;
  bool paused = false;
  double cache_max_gb = 20;
  double min_free_gb = 1;
  std::uint64_t ram_cache_mb = 64;
  std::uint64_t stats_every_secs = 900;  // 0: no statistics logger
  std::int64_t park_after = 8;
  // ---- the chunk store's ----
  storage::BlobArgs blob;
  // ---- the sync client's ----
  std::optional<std::string> sync_server;
  std::uint64_t sync_backstop_secs = 30;
};

// Registers every option on `app`, writing into `o`.
void add_options(CLI::App& app, Options& o);

// Reads the process environment; tests hand in a table.
struct Environment {
  std::function<std::optional<std::string>(const char*)> get;
  std::function<void(const char*)> unset;
  // The process's own (getenv, unsetenv).
  static Environment process();
};

// What start-up takes from the environment besides the options.
struct Taken {
  std::optional<base::Secret<std::string>> device_token;  // none: no token given
  base::Secret<std::string> smb_password;
  bool smb_password_generated = false;
};

// The fallbacks: `VORN_API_URL` and `VORN_DRIVE_ID` where the command line gave none; the device
// token from `stdin_line` with `--token-from-stdin` (its line ending cut), else from
// `VORN_DEVICE_TOKEN`; the SMB password from `VORN_SMB_PASSWORD`, else 24 random characters.
// The token and password variables are removed from the environment once read.
Taken take_environment(Options& o, const Environment& env, const std::function<std::optional<std::string>()>& stdin_line);

// The refusals checked before the data directory is touched, as the text to stop with: a
// malformed drive id, then a server address (`--server-url`, `--sync-server`) that would carry
// the device token in the clear to another machine.
std::optional<std::string> check(const Options& o);

// Whether `id` may name a drive: 1 to 128 characters of letters, digits, '-', '_' and '.', not
// "." or ".." (it becomes a folder name under the data directory).
bool valid_drive_id(std::string_view id);
// The drive id in use: the option or environment value, else "dev" for the local backend.
std::string drive_id(const Options& o);

// The engine configuration the options ask for, for the drive root `root` (`sync` is left for
// start-up to fill once the server address is settled).
engine::EngineConfig engine_config(const Options& o, const std::filesystem::path& root);

}  // namespace vorn::daemon
