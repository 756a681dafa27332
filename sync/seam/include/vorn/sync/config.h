// `SyncConfig`: the sync client's configuration. The daemon builds it with `SyncConfig::make`
// and fills the server address, drive, token and divergence callback; the engine sets `paused`
// and `uploading` before it starts the client. Read only once the client is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn/meta/ids.h"
#include "vorn/model/token.h"

namespace vorn::sync {

struct SyncConfig {
  // The sync server's base address; it stands unchanged at the front of every request's address.
  std::string server;
  std::string drive = "dev";
  // The bearer of every request when present, read afresh for each request.
  std::optional<model::DeviceToken> token;
  std::chrono::milliseconds backstop{30'000};
  std::chrono::milliseconds backoff_base{2'000};
  std::chrono::milliseconds held_retry{300'000};
  // Records asked for per page.
  std::uint32_t page_limit = 500;
  // Told, with the error's text, when the store's copy of the server no longer follows it.
  std::shared_ptr<std::function<void(std::string_view)>> on_diverged;
  // Whether a node's content is still being uploaded from this Mac (asked under the client's
  // locks: it must answer at once and never call back into the client).
  std::shared_ptr<std::function<bool(const meta::NodeId&)>> uploading;
  bool listen = true;
  bool paused = false;

  static SyncConfig make(std::string server) {
    SyncConfig c;
    c.server = std::move(server);
    return c;
  }
};

}  // namespace vorn::sync
