// The process's device token: the bearer token with which this Mac speaks to the account service.
//
// One process-wide cell holds at most one `DeviceToken`: empty at start, filled at most once (by
// the daemon's start-up, from standard input), never emptied. Once filled, every caller shares its
// one handle, so a replacement (the volume protocol's set-token request) is seen by every holder
// at its next request. Without a given token, each call reads `VORN_DEVICE_TOKEN` anew.
//
// The cell is filled with a compare-and-swap (of two concurrent fills exactly one wins) and read
// without a lock; the token's value has its own reader-writer lock. No function here logs or
// returns the value in any text.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "vorn/model/token.h"

namespace vorn::storage {

inline constexpr const char* device_token_env = "VORN_DEVICE_TOKEN";

// Puts `token` into the cell when it is empty; true when this call filled it. A filled cell keeps
// its token and the new one is dropped.
bool give_device_token(std::string token);
// The given token (another reference to the one handle), else a fresh token from
// `VORN_DEVICE_TOKEN` read now, unchanged (nothing when unset or not valid UTF-8); nothing in
// either case when the value is empty.
[[nodiscard]] std::optional<model::DeviceToken> device_token();
// Sets the given token's value for every holder; false (and nothing changes) when no token was
// given, as for a daemon that took its token from the environment.
bool replace_device_token(std::string token);

namespace detail {
// The cell itself, so that tests can run its states without the process-wide one.
class DeviceTokenCell {
 public:
  DeviceTokenCell() = default;
  DeviceTokenCell(const DeviceTokenCell&) = delete;
  DeviceTokenCell& operator=(const DeviceTokenCell&) = delete;
  ~DeviceTokenCell();

  bool give(std::string token);
  std::optional<model::DeviceToken> get(const char* env_name = device_token_env) const;
  bool replace(std::string token);

 private:
  std::atomic<const model::DeviceToken*> held_{nullptr};
};
}  // namespace detail

}  // namespace vorn::storage
