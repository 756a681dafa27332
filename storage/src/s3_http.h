// The S3 client's HTTP/1.1 connections: one small pool of kept-alive connections per bucket
// endpoint, plain TCP to loopback or TLS (SNI, host-name verification against the system's CA
// store). A private helper until the shared HTTP client serves the S3 client.
//
// Bounded: an answer's header is at most 16 KiB, its body at most the limit the caller gives; a
// longer body is an error, not a truncation. Every request has one deadline (the whole request's
// time-out, which the connect time-out may shorten for the connect).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "vorn/model/seal.h"
#include "vorn/storage/s3_wire.h"

namespace vorn::storage::s3 {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  model::SharedBytes body;  // may be null: no body
};

struct HttpAnswer {
  unsigned status = 0;
  std::string reason;
  std::optional<std::uint64_t> content_length;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  model::Bytes body;
  const std::string* header(std::string_view lower_name) const;
};

struct HttpFailure {
  std::string text;        // what went wrong, without any header value
  bool timed_out = false;
  bool answered = false;   // a status line arrived before the failure (the request reached the store)
};

class HttpPool {
 public:
  HttpPool(BucketUrl endpoint, std::chrono::milliseconds connect_timeout);
  ~HttpPool();
  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;

  // One request on a pooled or a new connection, done by `deadline`. A 2xx body over
  // `body_limit` bytes fails; any other answer keeps its status and at most
  // `error_body_max_bytes` of its body (a longer one is dropped, and so is the connection). A failure on a reused connection before any answer arrived
  // is tried once more on a new connection (the server may have closed an idle one).
  boost::asio::awaitable<std::expected<HttpAnswer, HttpFailure>> send(
      const HttpRequest& request, std::chrono::steady_clock::time_point deadline, std::size_t body_limit);

  const BucketUrl& endpoint() const { return endpoint_; }

 private:
  struct Connection;
  boost::asio::awaitable<std::expected<HttpAnswer, HttpFailure>> send_on(
      Connection& c, const HttpRequest& request, std::chrono::steady_clock::time_point deadline,
      std::size_t body_limit);
  boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpFailure>> open(
      std::chrono::steady_clock::time_point deadline);
  std::unique_ptr<Connection> take_idle();
  void give_back(std::unique_ptr<Connection> c);

  BucketUrl endpoint_;
  std::chrono::milliseconds connect_timeout_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::mutex idle_lock_;  // guards idle_
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace vorn::storage::s3
