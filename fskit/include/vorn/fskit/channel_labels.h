// The channel key's format constants, shared by the daemon, the C++ client and (through a file
// generated from this header, tools/vornproto/labels.py) the Python client. Each label is eleven
// ASCII characters and a NUL; all twelve bytes go into the HMAC, so the daemon's proof and a
// client's proof can never stand in for each other.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn::fskit::channel {

inline constexpr std::size_t label_bytes = 12;
// Where the daemon proves itself (the proof in authenticate's reply).
inline constexpr std::string_view daemon_label{"vorn-daemon\0", label_bytes};
// Where a client proves itself (the prove request).
inline constexpr std::string_view client_label{"vorn-client\0", label_bytes};

inline constexpr std::size_t key_bytes = 32;
inline constexpr std::size_t nonce_bytes = 32;
// A client nonce shorter than this many bytes (of text) is refused.
inline constexpr std::size_t min_client_nonce_bytes = 32;
// The keychain item that holds the clients' copy of the key.
inline constexpr std::string_view keychain_service = "com.vorn.client.channel";

static_assert(daemon_label.size() == label_bytes && daemon_label.back() == '\0');
static_assert(client_label.size() == label_bytes && client_label.back() == '\0');
static_assert(daemon_label != client_label);

}  // namespace vorn::fskit::channel
