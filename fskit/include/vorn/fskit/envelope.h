// The envelope every request and reply puts into a frame's header: the seq that ties a reply to
// its request, the reply's "ok" record or "error" body, the fourteen POSIX error names, and the
// secret texts that must never reach a log.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/secret.h"
#include "vorn/codec/value.h"

namespace vorn::fskit {

// The error names a client acts on, in their wire order. (The enumerators cannot carry the names
// themselves: those are the C library's macros.)
enum class Errno : std::uint8_t {
  NoEntry,      // "ENOENT"
  NotDir,       // "ENOTDIR"
  IsDir,        // "EISDIR"
  Exists,       // "EEXIST"
  NotEmpty,     // "ENOTEMPTY"
  Invalid,      // "EINVAL"
  Io,           // "EIO"
  NotSup,       // "ENOTSUP"
  Stale,        // "ESTALE"
  NoAttr,       // "ENOATTR"
  Perm,         // "EPERM"
  CrossDevice,  // "EXDEV"
  ReadOnly,     // "EROFS"
  NoSpace,      // "ENOSPC"
};

inline constexpr std::array<std::string_view, 14> errno_names = {
    "ENOENT", "ENOTDIR", "EISDIR", "EEXIST", "ENOTEMPTY", "EINVAL", "EIO",
    "ENOTSUP", "ESTALE", "ENOATTR", "EPERM", "EXDEV", "EROFS", "ENOSPC"};

std::string_view errno_name(Errno e);
std::optional<Errno> errno_from_name(std::string_view name);

// The error body of a failed request: {"errno": name, "message": text}.
struct WireError {
  Errno code = Errno::Io;
  std::string message;

  static WireError make(Errno code, std::string message) { return {code, std::move(message)}; }
  // ESTALE "unknown item <id>".
  static WireError stale(std::uint64_t item);
  // EINVAL "bad request: <the reader's text>".
  static WireError bad_request(std::string_view reader_text);
  // ENOTSUP for an operation whose handler this daemon does not have.
  static WireError not_supported(std::string_view op);

  // The body as JSON, keys in the order errno, message.
  std::string json() const;
  friend bool operator==(const WireError&, const WireError&) = default;
};

// A text that only set_token carries; its debug form is "…" whatever it holds.
using Secret = base::Secret<std::string>;
inline constexpr std::string_view secret_debug = "\u2026";

// The seq of a header: {"seq": u64} with every other key ignored, or an array of exactly one
// element that is the seq. None when the header is not JSON, lacks "seq", holds it twice or as
// anything but a u64, or has anything but white space after it.
std::optional<std::uint64_t> read_seq(std::string_view header);
// The same from a tape the header was already parsed into.
std::optional<std::uint64_t> read_seq(const codec::Tape& tape);

// Reply headers: {"seq":N,"ok":<record>} or {"seq":N,"error":{...}}, compact, in that key order.
// `ok_json` is the reply record already written as JSON.
std::string encode_ok(std::uint64_t seq, std::string_view ok_json);
std::string encode_error(std::uint64_t seq, const WireError& error);

// The header of a reply whose request task failed: EIO with the message, no payload.
namespace server::connection {
std::string failed(std::uint64_t seq, std::string_view message);
}

}  // namespace vorn::fskit
