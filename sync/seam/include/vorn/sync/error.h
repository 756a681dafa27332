// `SyncError`: the sync client's one error, as the client returns it and the engine carries it.
//
// Header only, like every header of the sync room's seam (seam/include): the engine sees these
// types without linking the sync room, so the rooms still link only downward.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "vorn/codec/error.h"
#include "vorn/meta/store_error.h"
#include "vorn/net/http.h"

namespace vorn::sync {

// A failed exchange with the sync server, as the HTTP client side sees it: the request could not
// be made or answered, its answer did not decode, or a head or page request was answered with an
// error status. Each carries the request's address (which holds no secret: the bearer travels in
// a header).
struct HttpError {
  struct Transport {
    std::string url;
    net::Error error;
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  struct Decode {
    std::string url;
    codec::Error error;
    friend bool operator==(const Decode&, const Decode&) = default;
  };
  struct BadStatus {
    std::string url;
    unsigned status = 0;
    friend bool operator==(const BadStatus&, const BadStatus&) = default;
  };
  std::variant<Transport, Decode, BadStatus> v;

  std::string text() const {
    return std::visit(
        [](const auto& e) -> std::string {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, Transport>)
            return "error sending request for url (" + e.url + "): " + e.error.text();
          else if constexpr (std::is_same_v<T, Decode>)
            return "error decoding response body from url (" + e.url + "): " + e.error.text();
          else
            return "HTTP status " + std::to_string(e.status) + " for url (" + e.url + ")";
        },
        v);
  }
  bool is_status() const { return std::holds_alternative<BadStatus>(v); }
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

struct [[nodiscard]] SyncError {
  struct Http {
    HttpError error;
    friend bool operator==(const Http&, const Http&) = default;
  };
  // A non-success answer to a push or a held request.
  struct Status {
    std::uint16_t status = 0;
    std::string body;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Store {
    meta::StoreError error;
    friend bool operator==(const Store&, const Store&) = default;
  };
  struct NotSynced {
    friend bool operator==(const NotSynced&, const NotSynced&) = default;
  };
  struct RolledBack {
    std::uint64_t cursor = 0;
    std::uint64_t trusted = 0;
    friend bool operator==(const RolledBack&, const RolledBack&) = default;
  };
  struct LogChanged {
    friend bool operator==(const LogChanged&, const LogChanged&) = default;
  };
  // A configuration the client refuses to run with (a bearer token that would cross the network
  // in the clear); nothing was started or sent.
  struct Config {
    std::string why;
    friend bool operator==(const Config&, const Config&) = default;
  };
  std::variant<Http, Status, Store, NotSynced, RolledBack, LogChanged, Config> v;

  static SyncError http(HttpError e) { return {Http{std::move(e)}}; }
  static SyncError status(std::uint16_t status, std::string body) { return {Status{status, std::move(body)}}; }
  static SyncError store(meta::StoreError e) { return {Store{std::move(e)}}; }
  static SyncError not_synced() { return {NotSynced{}}; }
  static SyncError rolled_back(std::uint64_t cursor, std::uint64_t trusted) { return {RolledBack{cursor, trusted}}; }
  static SyncError log_changed() { return {LogChanged{}}; }
  static SyncError config(std::string why) { return {Config{std::move(why)}}; }

  std::string text() const {
    return std::visit(
        [](const auto& e) -> std::string {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, Http>)
            return "server: " + e.error.text();
          else if constexpr (std::is_same_v<T, Status>)
            return "server answered " + std::to_string(e.status) + ": " + e.body;
          else if constexpr (std::is_same_v<T, Store>)
            return e.error.text();
          else if constexpr (std::is_same_v<T, NotSynced>)
            return "the store does not sync";
          else if constexpr (std::is_same_v<T, RolledBack>)
            return "the server's log lost records this Mac holds: it can be trusted through " +
                   std::to_string(e.trusted) + ", and this Mac has read to " + std::to_string(e.cursor);
          else if constexpr (std::is_same_v<T, LogChanged>)
            return "the server's log changed during a pull; asking again";
          else
            return e.why;
        },
        v);
  }

  // What caused it: the HTTP error's text, or the store error's own cause.
  std::optional<std::string> source() const {
    if (const auto* h = std::get_if<Http>(&v)) return h->error.text();
    if (const auto* s = std::get_if<Store>(&v)) return s->error.cause();
    return std::nullopt;
  }

  // Whether a failed cycle starts or continues a spell of the server being unreachable: a failure
  // to connect, a time-out or any other HTTP failure but an error status of a head or page, and a
  // status of 500 or more to a push or a held request.
  bool is_unreachable() const {
    if (const auto* h = std::get_if<Http>(&v)) return !h->error.is_status();
    if (const auto* s = std::get_if<Status>(&v)) return s->status >= 500;
    return false;
  }

  // The store no longer follows the server: its log lost records this Mac read, or a pulled
  // record does not apply to the mirror.
  bool is_divergence() const {
    if (std::holds_alternative<RolledBack>(v)) return true;
    const auto* s = std::get_if<Store>(&v);
    return s && std::holds_alternative<meta::StoreError::Diverged>(s->error.v);
  }

  friend bool operator==(const SyncError&, const SyncError&) = default;
};

}  // namespace vorn::sync
