/*
 * Describes storage failures as text and sorts them into those worth trying again and those that
 * are permanent. The sorting starts from the client error inside a Backend failure, if there is
 * one, and uses its kind. A Generic error says too little by its kind, so an HTTP status is
 * searched for in its message, and the text also tells whether an upload was damaged on the way.
 */
#include "vorn/storage/error.h"

#include <array>

#include "vorn/base/overloaded.h"

namespace vorn::storage {

namespace {
// Generic errors yield a status only if their message holds exactly this wording, so a change here
// also changes which failures count as permanent.
constexpr std::string_view status_marker = "status code: ";
}  // namespace

std::string_view name_of(ClientError::Kind k) {
  using K = ClientError::Kind;
  // There is no default, so compilers can warn when a new kind is not handled; the return after
  // the switch covers values outside the enum.
  switch (k) {
    case K::Generic: return "generic";
    case K::NotFound: return "not found";
    case K::InvalidPath: return "invalid path";
    case K::TaskFailure: return "task failure";
    case K::NotSupported: return "not supported";
    case K::AlreadyExists: return "already exists";
    case K::Precondition: return "precondition failed";
    case K::NotModified: return "not modified";
    case K::NotImplemented: return "not implemented";
    case K::PermissionDenied: return "permission denied";
    case K::Unauthenticated: return "unauthenticated";
    case K::UnknownConfigurationKey: return "unknown configuration key";
  }
  return "generic";
}

std::string ClientError::text() const {
  using K = Kind;
  // Carries its own leading space, so the sentences read well either way: "object at a/b not
  // found" with a path, "object not found" without one.
  const std::string where = path.empty() ? std::string() : " at " + path;
  switch (kind) {
    case K::Generic: return store + " error: " + source;
    case K::NotFound: return "object" + where + " not found: " + source;
    case K::InvalidPath: return "invalid path" + where + ": " + source;
    case K::TaskFailure: return store + " task failed: " + source;
    case K::NotSupported: return "not supported by " + store + ": " + source;
    case K::AlreadyExists: return "object" + where + " already exists: " + source;
    case K::Precondition: return "precondition failed" + where + ": " + source;
    case K::NotModified: return "object" + where + " not modified: " + source;
    case K::NotImplemented: return "operation not implemented by " + store + ": " + source;
    case K::PermissionDenied: return "permission denied" + where + ": " + source;
    case K::Unauthenticated: return "not authenticated" + where + ": " + source;
    case K::UnknownConfigurationKey: return "unknown configuration key for " + store + ": " + source;
  }
  return source;
}

// Reads the three bytes after the first marker: "status code: 503 Slow Down" gives 503. Fewer than
// three bytes, or a byte that is not a digit, gives nothing.
std::optional<std::uint16_t> status_in_message(std::string_view message) {
  const std::size_t at = message.find(status_marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view piece = message.substr(at + status_marker.size());
  // Keeps the digits from being taken out of a second marker: "status code: status code: 404"
  // leaves an empty piece, and so no status.
  if (const std::size_t next = piece.find(status_marker); next != std::string_view::npos) {
    piece = piece.substr(0, next);
  }
  if (piece.size() < 3) return std::nullopt;
  std::string_view digits = piece.substr(0, 3);
  // Three bytes that are not all ASCII either split a character or hold a non-digit: no number.
  for (char c : digits) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  // A leading plus is accepted and uses up one of the three bytes, so "+42" gives 42.
  if (digits.front() == '+') digits.remove_prefix(1);
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // At most 999, so the cast loses nothing.
  return static_cast<std::uint16_t>(value);
}

std::string StorageError::text() const {
  return std::visit(
      Overloaded{
          [](const NotFound& e) { return "no object at " + e.key.path(); },
          [](const Corrupt& e) { return "bytes for " + e.key.path() + " do not match its content address"; },
          [](const Backend& e) { return "object store: " + e.error.text(); },
          [](const Config& e) { return e.text; },
      },
      v);
}

// Unlike text, names the alternative and, for Backend, the kind of the client error.
std::string StorageError::debug() const {
  return std::visit(
      Overloaded{
          [](const NotFound& e) { return "NotFound(" + e.key.debug() + ")"; },
          [](const Corrupt& e) { return "Corrupt(" + e.key.debug() + ")"; },
          [](const Backend& e) {
            return "Backend(" + std::string(name_of(e.error.kind)) + ", " + e.error.text() + ")";
          },
          [](const Config& e) { return "Config(" + e.text + ")"; },
      },
      v);
}

// Points into this object, so it is valid only while the error lives and v is unchanged; null for
// anything but Backend.
const ClientError* StorageError::cause() const {
  const auto* b = std::get_if<Backend>(&v);
  return b == nullptr ? nullptr : &b->error;
}

std::optional<std::uint16_t> StorageError::http_status() const {
  const ClientError* e = cause();
  if (e == nullptr) return std::nullopt;
  // These two kinds stand for a fixed status. The other kinds but Generic give none, even where
  // HTTP has a matching code.
  switch (e->kind) {
    case ClientError::Kind::PermissionDenied: return 403;
    case ClientError::Kind::Unauthenticated: return 401;
    case ClientError::Kind::Generic: return status_in_message(e->source);
    default: return std::nullopt;
  }
}

// Looks for the store's error codes for a body that does not match its declared digest; sending it
// again may succeed.
bool StorageError::damaged_in_transit() const {
  const ClientError* e = cause();
  if (e == nullptr || e->kind != ClientError::Kind::Generic) return false;
  return e->source.find("BadDigest") != std::string::npos ||
         e->source.find("XAmzContentSHA256Mismatch") != std::string::npos;
}

bool StorageError::is_permanent() const {
  if (std::holds_alternative<Corrupt>(v)) return true;
  const ClientError* e = cause();
  // NotFound and Config have no client error and so are not permanent.
  if (e == nullptr) return false;
  using K = ClientError::Kind;
  switch (e->kind) {
    case K::InvalidPath:
    case K::NotSupported:
    case K::NotImplemented:
    case K::PermissionDenied:
    case K::Unauthenticated:
      return true;
    case K::NotFound:
    case K::TaskFailure:
    case K::AlreadyExists:
    case K::Precondition:
    case K::NotModified:
    case K::UnknownConfigurationKey:
      return false;
    case K::Generic:
      break;
  }
  // Only Generic errors get here. One without a status, such as a broken connection, may be tried
  // again.
  const auto s = http_status();
  if (!s) return false;
  // Request timeout and too many requests are 4xx codes that can pass with time.
  if (*s == 408 || *s == 429) return false;
  if (*s == 400) return !damaged_in_transit();
  // A Generic 404 is therefore permanent, while a 503 is not.
  return *s >= 400 && *s <= 499;
}

}  // namespace vorn::storage
