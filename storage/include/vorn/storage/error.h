// Storage errors: the one error type of every chunk-store operation, and the object-store
// client's error that a `Backend` failure carries as its cause.
//
// A `StorageError` knows three things a caller decides on: the HTTP status behind a failure
// (`http_status`), whether the bytes arrived damaged (`damaged_in_transit`), and whether repeating
// the same request can ever succeed (`is_permanent`). Callers retry only what is not permanent.
// No text made here carries a credential: the client builds its messages from the status, the
// store's error code and message, never from the request's headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/model/hash.h"

namespace vorn::storage {

// The failure of one object-store client call (an S3 bucket or a local directory).
struct [[nodiscard]] ClientError {
  enum class Kind : std::uint8_t {
    Generic,           // any other failure; `source` holds "status code: NNN" when the store answered
    NotFound,
    InvalidPath,
    TaskFailure,
    NotSupported,
    AlreadyExists,
    Precondition,      // precondition failed
    NotModified,
    NotImplemented,
    PermissionDenied,  // 403
    Unauthenticated,   // 401
    UnknownConfigurationKey,
  };
  Kind kind = Kind::Generic;
  std::string store;   // the client's name, "S3" or "LocalFileSystem"
  std::string path;    // the object path the call was about; may be empty
  std::string source;  // the underlying failure's message, without the store's name

  static ClientError generic(std::string store, std::string source) {
    return ClientError{Kind::Generic, std::move(store), {}, std::move(source)};
  }

  std::string text() const;
  friend bool operator==(const ClientError&, const ClientError&) = default;
};

std::string_view name_of(ClientError::Kind k);

struct [[nodiscard]] StorageError {
  struct NotFound {
    model::ShardKey key;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  struct Corrupt {
    model::ShardKey key;
    friend bool operator==(const Corrupt&, const Corrupt&) = default;
  };
  struct Backend {
    ClientError error;
    friend bool operator==(const Backend&, const Backend&) = default;
  };
  struct Config {
    std::string text;
    friend bool operator==(const Config&, const Config&) = default;
  };
  std::variant<NotFound, Corrupt, Backend, Config> v;

  static StorageError not_found(const model::ShardKey& k) { return {NotFound{k}}; }
  static StorageError corrupt(const model::ShardKey& k) { return {Corrupt{k}}; }
  static StorageError backend(ClientError e) { return {Backend{std::move(e)}}; }
  static StorageError config(std::string text) { return {Config{std::move(text)}}; }

  // "no object at {}", "bytes for {} do not match its content address", "object store: {}", or
  // the configuration text unchanged.
  std::string text() const;
  std::string debug() const;
  // The client error behind a `Backend` failure; null for the other variants.
  const ClientError* cause() const;

  // 403 for a permission refusal, 401 for an authentication refusal, the three characters after
  // the first "status code: " of a generic failure's message when they form a number; else none.
  std::optional<std::uint16_t> http_status() const;
  // A generic failure whose message names BadDigest or XAmzContentSHA256Mismatch.
  bool damaged_in_transit() const;
  // True when repeating the same request cannot succeed.
  bool is_permanent() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;
};

// The status that `http_status` finds in a generic failure's message, exposed for the client's
// own retry decisions and for tests.
std::optional<std::uint16_t> status_in_message(std::string_view message);

}  // namespace vorn::storage
