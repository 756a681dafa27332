// The HTTP/1.1 client every networked room uses (the object-store client, the account service,
// the edge cache): Boost.Beast over TCP, with OpenSSL TLS for https.
//
// What it promises:
// - Connections are reused: a small pool of idle connections per (scheme, host, port); a
//   connection goes back to the pool only after an answer was read whole and both sides allow
//   keep-alive, and one idle for longer than `Settings::idle_timeout` is closed instead of used.
// - Time-outs come from `Settings` and run on the client's `runtime::Clock`, so tests drive them
//   with a ManualClock: connecting (resolve, TCP and TLS handshake), the answer's headers
//   (measured from the start of the request, so it covers connecting too), the body (from the
//   end of the headers), and the whole request. A time-out closes the connection.
// - TLS verifies the server's certificate chain against the system CA store, or against
//   `Settings::ca_file` alone when one is given, and the host name (or IP address) of the URL
//   against the certificate; SNI carries the host name (not for IP literals).
// - Redirects are never followed: a 3xx is an answer like any other. Interim answers (1xx other
//   than 101) are read past to the real one.
// - Bodies are not copied on the way: a request body is written from the caller's buffer after
//   the head, a body of declared length is read straight into the answer's buffer, both in
//   system calls of up to 4 MiB.
// - Answers are bounded: headers by `Settings::max_header_bytes`, the body by the request's
//   `max_body_bytes` (an answer that says or turns out to be longer is a `TooLarge` error).
// - Any status is an answer (`Response`), not an error: the caller decides; the status, the
//   reason phrase and every header are kept exactly as received for the caller's error texts.
// - A request that fails on a reused connection before any byte of the answer came back (the
//   server had closed the idle connection) is sent once more on a new connection, but only for
//   idempotent methods: GET, HEAD, PUT and DELETE. POST is never sent twice. A time-out is
//   never retried.
//
// Cancellation: `request` is a cancellation point; a cancelled request closes its connection and
// throws boost::system::system_error(operation_aborted) like every wait of the runtime.
//
// Threads: a `Client` is shared by reference counting and may be used by any number of tasks at
// once; each request runs on a strand of its own. The pool is guarded by one mutex ("http pool"),
// held only to take or return a connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/base/bytes.h"
#include "vorn/base/secret.h"
#include "vorn/runtime/clock.h"

namespace vorn::net {

namespace asio = boost::asio;

enum class Method { Get, Head, Put, Post, Delete };

// "GET", "HEAD", "PUT", "POST", "DELETE".
[[nodiscard]] std::string_view method_name(Method m);
// GET, HEAD, PUT and DELETE: the methods a dropped reused connection may be retried for.
[[nodiscard]] bool is_idempotent(Method m);

class Header {
 public:
  // A sensitive value (an Authorization header, a security token) is sent as given but never
  // shown: it is held as a `base::Secret` (wiped when the header goes), and debug forms print
  // "<redacted>" in its place.
  Header(std::string name, std::string value, bool sensitive = false);

  std::string name;

  // The value as it is sent.
  std::string_view value() const;
  bool sensitive() const { return std::holds_alternative<base::Secret<std::string>>(value_); }

  bool operator==(const Header&) const = default;

 private:
  std::variant<std::string, base::Secret<std::string>> value_;
};

struct Request {
  Method method = Method::Get;
  // Absolute "http://" or "https://" URL. The path and query are sent exactly as written (the
  // caller encodes them, as a signature over them requires).
  std::string url;
  // Sent in this order after Host. The client sets Host (to `host_header(url)`) and
  // Content-Length itself: a Host given here replaces its own (a signer must sign the value that
  // is sent), a Content-Length given here is dropped.
  std::vector<Header> headers;
  // Borrowed: must stay valid until `request` completes (no copy is made, however large).
  std::span<const std::uint8_t> body;
  // Longest answer body accepted.
  std::uint64_t max_body_bytes = 1024 * 1024;
  // An instant of the client's clock by which the whole request must be done, beside the
  // client's own limits (for a caller's retry budget); the earlier one binds. Running out is
  // `TimedOut` with the `Request` stage and the time that was left when the request began.
  std::optional<runtime::Clock::Instant> deadline;
  // Called with each stretch of an answer body of declared length as it lands in the answer's
  // buffer, in order and covering it whole, on the request's strand (so a caller can hash the
  // body while it arrives). Not called for other framings, nor for a body never read.
  std::function<void(std::span<const std::uint8_t>)> on_body;

  // Method, URL and headers on one line; sensitive header values and the URL's query (which
  // may hold a presigned signature) redacted.
  [[nodiscard]] std::string debug() const;
};

struct Response {
  unsigned status = 0;
  std::string reason;           // the reason phrase as the server sent it
  std::vector<Header> headers;  // in the order received, names spelt as received
  base::Bytes body;

  // The first header of that name (compared without regard to ASCII case).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // "HTTP/1.1 <status> <reason>".
  [[nodiscard]] std::string status_line() const;
};

// The standard reason phrase of a status ("Internal Server Error" for 500), empty when the
// status has none.
[[nodiscard]] std::string_view standard_reason(unsigned status);

// The client's one error type.
struct [[nodiscard]] Error {
  // Which limit ran out.
  enum class Stage { Connect, Headers, Body, Request };

  struct InvalidUrl {
    std::string url;
    std::string why;
    bool operator==(const InvalidUrl&) const = default;
  };
  struct Resolve {
    std::string host;
    std::string why;
    bool operator==(const Resolve&) const = default;
  };
  struct Connect {
    std::string endpoint;  // host:port
    std::string why;
    bool operator==(const Connect&) const = default;
  };
  struct Tls {
    std::string host;
    std::string why;  // the handshake failure, with the certificate check's reason when it failed
    bool operator==(const Tls&) const = default;
  };
  struct TimedOut {
    Stage stage;
    std::chrono::milliseconds limit;
    bool operator==(const TimedOut&) const = default;
  };
  // The connection failed or was closed while the request was sent or the answer read.
  struct Transport {
    std::string why;
    bool operator==(const Transport&) const = default;
  };
  // The answer is not HTTP/1.1 as it must be (bad status line, bad framing, headers too long).
  struct Malformed {
    std::string why;
    bool operator==(const Malformed&) const = default;
  };
  // The answer's body is longer than the request allows; its status and headers are kept.
  struct TooLarge {
    std::uint64_t limit;
    unsigned status;
    std::vector<Header> headers;
    bool operator==(const TooLarge&) const = default;
  };

  // The client cannot be made as configured (a CA file that cannot be loaded).
  struct Config {
    std::string why;
    bool operator==(const Config&) const = default;
  };

  std::variant<InvalidUrl, Resolve, Connect, Tls, TimedOut, Transport, Malformed, TooLarge, Config> v;

  // "invalid URL {quoted}: {why}", "cannot resolve {host}: {why}", "cannot connect to
  // {endpoint}: {why}", "TLS with {host} failed: {why}", "no connection within {n} ms", "no
  // answer within {n} ms", "answer body not read within {n} ms", "request not done within {n}
  // ms", "connection failed: {why}", "malformed answer: {why}", "answer body over {limit} bytes
  // (status {status})", and a `Config` text as it is.
  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool is_timeout() const { return std::holds_alternative<TimedOut>(v); }
  bool operator==(const Error&) const = default;
};

// The Host header the client sends for `url`: the host, with ":port" only when the port is not
// the scheme's default; IPv6 literals in brackets.
[[nodiscard]] std::expected<std::string, Error> host_header(std::string_view url);

struct Settings {
  // Resolving, connecting and the TLS handshake together.
  std::chrono::milliseconds connect_timeout{5000};
  // From the start of the request until the answer's headers are in (connecting included).
  std::optional<std::chrono::milliseconds> header_timeout;
  // From the end of the headers until the body is in.
  std::optional<std::chrono::milliseconds> body_timeout;
  // The whole request.
  std::optional<std::chrono::milliseconds> request_timeout;
  // Idle connections kept per (scheme, host, port).
  std::size_t max_idle_per_host = 8;
  // A pooled connection idle longer than this is closed instead of reused.
  std::chrono::milliseconds idle_timeout{30000};
  // PEM file of the only CAs to trust (tests), read by each `make`; when none, the system CA
  // store, read by the first client and shared with those made in the hour after it (then read
  // again for the next).
  std::optional<std::string> ca_file;
  // Longest status line plus headers accepted.
  std::size_t max_header_bytes = 64 * 1024;
  // The clock the time-outs run on; the real clock when none.
  std::shared_ptr<runtime::Clock> clock;
};

class Client {
  struct Impl;

 public:
  // Builds the client and its TLS context. Fails with `Config` when the CA file (or the system
  // CA store) cannot be loaded.
  [[nodiscard]] static std::expected<std::shared_ptr<Client>, Error> make(asio::any_io_executor ex,
                                                                          Settings settings);

  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Sends the request and reads the answer (see the promises above). The request and its body
  // are borrowed until this completes.
  [[nodiscard]] asio::awaitable<std::expected<Response, Error>> request(const Request& req);

  // Idle pooled connections now, all hosts together (for tests and statistics).
  [[nodiscard]] std::size_t idle_connections() const;
  // New connections made so far (for tests and statistics).
  [[nodiscard]] std::uint64_t connections_opened() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorn::net
