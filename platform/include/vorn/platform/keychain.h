// A small keychain of our own: generic-password items found by their service name, as the clients
// of the daemon read the channel key. Each item is one file in a folder of the user's
// configuration (by default $XDG_CONFIG_HOME/vorn/keychain, else ~/.config/vorn/keychain; tests
// name a temporary one), holding the password's bytes as hex digits and a newline.
//
// An item whose file can be read or written by group or others, or that belongs to another user,
// is refused rather than trusted: whoever could change it could make a client trust an impostor.
// Every call reads or writes the disk and may block.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/secret.h"

namespace vorn::platform::keychain {

using Password = base::Secret<std::vector<std::uint8_t>>;

// Where items live unless a caller names another folder.
std::filesystem::path default_folder();

// The item of `service`, none when there is no such item, or the reason it cannot be used.
[[nodiscard]] std::expected<std::optional<Password>, std::string> find_generic_password(
    std::string_view service, const std::filesystem::path& folder = default_folder());

// Stores (or replaces) the item of `service`, making the folder (mode 0700) when needed; the file
// is written whole to a sibling and renamed into place, mode 0600.
[[nodiscard]] std::expected<void, std::string> add_generic_password(std::string_view service,
                                                                    std::span<const std::uint8_t> password,
                                                                    const std::filesystem::path& folder = default_folder());

}  // namespace vorn::platform::keychain
