// The storage options: which backend holds a drive's chunks and how it is reached, and the inner
// store stack they open (the origin store, with the edge cache in front of the bucket and, when
// asked, network shaping on top). The engine later wraps the stack in its outer layers.
//
// `open` never reaches the network: credentials, bucket and edge failures surface on the first
// chunk request. The option parser is the daemon's; this header gives it the names, value names,
// help texts and environment fallbacks to register.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "vorn/model/token.h"
#include "vorn/platform/fs.h"
#include "vorn/runtime/clock.h"
#include "vorn/storage/blob_store.h"

namespace vorn::storage {

enum class Backend : std::uint8_t { Local, Server };

// "local", "server"
[[nodiscard]] std::string_view name_of(Backend b);
[[nodiscard]] std::string_view help_of(Backend b);
// The backend a command-line value names; nothing for any other value (the parser refuses it).
[[nodiscard]] std::optional<Backend> parse_backend(std::string_view value);

struct [[nodiscard]] OpenError {
  struct Config {
    std::string text;
    friend bool operator==(const Config&, const Config&) = default;
  };
  struct Storage {
    StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  std::variant<Config, Storage> v;

  // The configuration text, or the storage error's text unchanged.
  std::string text() const;
  // The storage error's own cause, for `Storage`.
  const ClientError* cause() const;
  friend bool operator==(const OpenError&, const OpenError&) = default;
};

// One option as the daemon's parser registers it.
struct OptionInfo {
  std::string_view long_name;
  std::string_view value_name;
  std::string_view help;
  const char* env;  // the environment variable it falls back to, or null
};

inline constexpr std::string_view blob_options_description = "The command-line flags that choose and open a drive's store";
inline constexpr std::array<OptionInfo, 5> blob_options{{
    {"--backend", "BACKEND", "Which backend", nullptr},
    {"--blob-dir", "BLOB_DIR", "Where the local backend keeps objects; two daemons syncing one tree must share it",
     nullptr},
    {"--server-url", "SERVER_URL",
     "The account service (`vorn-server`), for example https://api.vorn.example. Required by `--backend server`",
     "VORN_API_URL"},
    {"--drive-id", "DRIVE_ID", "Which drive to open. Its bucket is the server's to name", "VORN_DRIVE_ID"},
    {"--net-shape", "NET_SHAPE", "Test tooling: shape the link to the store from this file. A flag, so it shows in `ps`",
     nullptr},
}};

inline constexpr std::string_view needs_server_url = "--backend server needs --server-url";
inline constexpr std::string_view needs_drive_id = "--backend server needs --drive-id";
inline constexpr std::string_view needs_device_token =
    "--backend server needs the device token (--token-from-stdin or VORN_DEVICE_TOKEN); sign in from the Vorn app to get "
    "one";

// What opening needs from the process: the runtime's executor (HTTP clients), the blocking pool
// (local-directory file calls), the clock, and where the device token comes from.
struct OpenContext {
  boost::asio::any_io_executor executor;
  std::optional<boost::asio::any_io_executor> blocking;
  std::shared_ptr<runtime::Clock> clock;  // the real clock when none
  std::optional<std::string> ca_file;     // tests: a CA to trust instead of the system store
  // The process's device token by default (`storage::device_token`).
  std::function<std::optional<model::DeviceToken>()> token;
  // What the local backend changes its files through (the system's own when null).
  platform::SharedFs fs;
  // Tests: the server backend's bucket at this URL (a test peer's) instead of the R2 address the
  // credentials name.
  std::optional<std::string> bucket_url;
};

struct BlobArgs {
  Backend backend = Backend::Local;
  std::optional<std::filesystem::path> blob_dir;
  std::optional<std::string> server_url;
  std::optional<std::string> drive_id;
  std::optional<std::filesystem::path> net_shape;

  // Fills `server_url` and `drive_id` from `VORN_API_URL` and `VORN_DRIVE_ID` where the command
  // line gave none (a value given on the command line, even an empty one, wins).
  void apply_environment(const std::function<std::optional<std::string>(const char*)>& getenv = {});

  // The inner store stack (see above), or the first check that fails: for the server backend a
  // missing or empty server URL, a missing or empty drive id, no device token, then a server URL
  // that is neither https nor this computer (the token would travel in the clear); for the local
  // backend the directory (`blob_dir`, else `default_dir`) that cannot be made. Nothing is sent.
  [[nodiscard]] std::expected<SharedStore, OpenError> open(const std::filesystem::path& default_dir,
                                                           const OpenContext& ctx) const;
  // The device token the server backend uses, or `Config` with the device-token text.
  [[nodiscard]] std::expected<model::DeviceToken, OpenError> device_token(const OpenContext& ctx = {}) const;
};

}  // namespace vorn::storage
