/*
 * Sends a request over a kept-alive connection and turns what comes back into an HttpAnswer or an
 * HttpFailure. send takes an idle connection or has open make one, then send_on writes the request
 * and reads the answer on it. A connection returns to the idle list only after an answer that
 * allows reuse; otherwise it is destroyed. Concurrent requests share that list, and its lock is
 * never held across a co_await.
 */
#include "s3_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <charconv>
#include <variant>

#include "vorn/base/check.h"

namespace vorn::storage::s3 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::size_t idle_max = 64;
constexpr std::uint32_t header_max_bytes = 16 * 1024;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

// Has to stay at one address, hence the unique_ptrs: tls refers to plain. plain is declared first
// so that it is destroyed after the TLS layer built on it.
struct HttpPool::Connection {
  explicit Connection(asio::any_io_executor ex) : plain(ex) {}
  beast::tcp_stream plain;
  std::optional<beast::ssl_stream<beast::tcp_stream&>> tls;
  // Bytes read beyond one answer wait here for the next read, so the buffer must live as long as
  // the connection, not the request.
  beast::flat_buffer buffer;
  beast::tcp_stream& lowest() { return plain; }
};

// Compares exactly, so the name has to be given in lower case. With duplicates the first wins; the
// pointer is into headers and is valid only while they are unchanged.
const std::string* HttpAnswer::header(std::string_view lower_name) const {
  for (const auto& [n, v] : headers) {
    if (n == lower_name) return &v;
  }
  return nullptr;
}

HttpPool::HttpPool(BucketUrl endpoint, std::chrono::milliseconds connect_timeout)
    : endpoint_(std::move(endpoint)), connect_timeout_(connect_timeout) {
  if (endpoint_.tls) {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    tls_->set_default_verify_paths();
    tls_->set_verify_mode(asio::ssl::verify_peer);
    tls_->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                      asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  }
}

// Defined here because destroying idle_ needs the complete Connection type, which the header only
// declares.
HttpPool::~HttpPool() = default;

std::unique_ptr<HttpPool::Connection> HttpPool::take_idle() {
  std::lock_guard lock(idle_lock_);
  if (idle_.empty()) return nullptr;
  // The most recently returned connection goes first, as the server is least likely to have closed
  // that one for idleness.
  auto c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

void HttpPool::give_back(std::unique_ptr<Connection> c) {
  std::lock_guard lock(idle_lock_);
  if (idle_.size() < idle_max) idle_.push_back(std::move(c));
}

asio::awaitable<std::expected<std::unique_ptr<HttpPool::Connection>, HttpFailure>> HttpPool::open(
    Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_unique<Connection>(ex);
  // The TCP connect and the TLS handshake share this one limit. With 10 s to the deadline and a
  // connect time-out of 3 s it lies 3 s ahead; with 1 s to the deadline, 1 s.
  const auto connect_by = std::min(deadline, Clock::now() + connect_timeout_);
  tcp::resolver resolver(ex);
  auto [rerr, endpoints] = co_await resolver.async_resolve(endpoint_.host, std::to_string(endpoint_.port), nothrow);
  if (rerr) co_return std::unexpected(HttpFailure{"resolving " + endpoint_.host + ": " + rerr.message()});
  c->plain.expires_at(connect_by);
  auto [cerr, ep] = co_await c->plain.async_connect(endpoints, nothrow);
  if (cerr) {
    const bool late = cerr == beast::error::timeout;
    co_return std::unexpected(HttpFailure{
        "connecting to " + endpoint_.host_header() + ": " + (late ? std::string("timed out") : cerr.message()), late});
  }
  c->plain.socket().set_option(tcp::no_delay(true));
  if (tls_) {
    c->tls.emplace(c->plain, *tls_);
    if (SSL_ctrl(c->tls->native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(endpoint_.host.c_str())) != 1)
      co_return std::unexpected(HttpFailure{"TLS: the host name cannot be sent"});
    // verify_peer alone checks only the certificate chain; this also ties the certificate to the
    // host asked for.
    c->tls->set_verify_callback(asio::ssl::host_name_verification(endpoint_.host));
    c->plain.expires_at(connect_by);
    auto [herr] = co_await c->tls->async_handshake(asio::ssl::stream_base::client, nothrow);
    if (herr) co_return std::unexpected(HttpFailure{"TLS with " + endpoint_.host + ": " + herr.message(),
                                                    herr == beast::error::timeout});
  }
  co_return c;
}

asio::awaitable<std::expected<HttpAnswer, HttpFailure>> HttpPool::send(const HttpRequest& request,
                                                                        Clock::time_point deadline,
                                                                        std::size_t body_limit) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only the first attempt may use an idle connection, so the second cannot meet another stale
    // one.
    auto c = attempt == 0 ? take_idle() : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      auto fresh = co_await open(deadline);
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      c = std::move(*fresh);
    }
    auto r = co_await send_on(*c, request, deadline, body_limit);
    if (r) {
      const std::string* conn = r->header("connection");
      if (!(conn && *conn == "close")) give_back(std::move(c));
      co_return r;
    }
    // A second attempt is only for a reused connection that broke before an answer. A time-out
    // means the deadline is spent, and an answered failure means the store has already received
    // the request. The failed connection is not given back; it is destroyed at the end of this
    // round.
    if (!(reused && !r.error().answered && !r.error().timed_out)) co_return r;
  }
  co_return std::unexpected(HttpFailure{"no connection"});
}

asio::awaitable<std::expected<HttpAnswer, HttpFailure>> HttpPool::send_on(Connection& c,
                                                                           const HttpRequest& request,
                                                                           Clock::time_point deadline,
                                                                           std::size_t body_limit) {
  const auto fail = [&](std::string_view what, const beast::error_code& ec, bool answered) {
    const bool late = ec == beast::error::timeout;
    return std::unexpected(HttpFailure{std::string(what) + ": " + (late ? std::string("timed out") : ec.message()),
                                       late, answered});
  };
  http::request<http::empty_body> head;
  head.method_string(request.method);
  head.target(request.target);
  head.version(11);
  head.set(http::field::host, endpoint_.host_header());
  for (const auto& [n, v] : request.headers) head.set(n, v);
  const std::size_t body_size = request.body ? request.body->size() : 0;
  // A PUT or POST without a body still states a length of 0, so the server need not guess whether
  // one follows.
  if (request.body || request.method == "PUT" || request.method == "POST")
    head.set(http::field::content_length, std::to_string(body_size));

  // One expiry, set on the TCP layer, covers the writes and reads below, with or without TLS on
  // top.
  c.lowest().expires_at(deadline);
  http::request_serializer<http::empty_body> sr(head);
  beast::error_code ec;
  if (c.tls) {
    std::tie(ec, std::ignore) = co_await http::async_write_header(*c.tls, sr, nothrow);
    if (!ec && body_size > 0)
      std::tie(ec, std::ignore) = co_await asio::async_write(*c.tls, asio::buffer(*request.body), nothrow);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write_header(c.plain, sr, nothrow);
    if (!ec && body_size > 0)
      std::tie(ec, std::ignore) = co_await asio::async_write(c.plain, asio::buffer(*request.body), nothrow);
  }
  if (ec) co_return fail("sending the request", ec, false);

  http::response_parser<http::vector_body<std::uint8_t, base::DefaultInitAllocator<std::uint8_t>>> parser;
  parser.header_limit(header_max_bytes);
  parser.body_limit(body_limit);
  // A HEAD answer can state a Content-Length but carries no body; without skip the parser would
  // wait for bytes that never come.
  if (request.method == "HEAD") parser.skip(true);
  if (c.tls) {
    std::tie(ec, std::ignore) = co_await http::async_read_header(*c.tls, c.buffer, parser, nothrow);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_read_header(c.plain, c.buffer, parser, nothrow);
  }
  if (ec) co_return fail("reading the answer", ec, false);
  const unsigned status = parser.get().result_int();
  const bool success = status >= 200 && status <= 299;
  if (!success) parser.body_limit(error_body_max_bytes);
  bool error_body_dropped = false;
  if (!parser.is_done()) {
    if (c.tls) {
      std::tie(ec, std::ignore) = co_await http::async_read(*c.tls, c.buffer, parser, nothrow);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_read(c.plain, c.buffer, parser, nothrow);
    }
    // For an error answer the status matters more than the body, so an oversized body is given up.
    // Its rest may still be unread on the connection, so the answer is marked close below and send
    // does not pool it.
    if (ec == http::error::body_limit && !success) {
      error_body_dropped = true;
      ec = {};
    } else if (ec == http::error::body_limit) {
      co_return std::unexpected(HttpFailure{"the answer's body is longer than the " +
                                                std::to_string(body_limit) + " bytes expected",
                                            false, true});
    }
    if (ec) co_return fail("reading the answer's body", ec, true);
  }
  HttpAnswer out;
  if (error_body_dropped) {
    out.status = status;
    out.reason = std::string(parser.get().reason());
    out.headers.emplace_back("connection", "close");
    co_return out;
  }
  auto msg = parser.release();
  out.status = msg.result_int();
  out.reason = std::string(msg.reason());
  for (const auto& f : msg.base()) {
    std::string name(f.name_string());
    for (char& ch : name) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    // Kept as a number because a HEAD answer has no body to measure. A value that is not digits to
    // its end, such as 12x, leaves it empty.
    if (name == "content-length") {
      std::uint64_t n = 0;
      const auto v = f.value();
      const auto [end, cerr] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (cerr == std::errc() && end == v.data() + v.size()) out.content_length = n;
    }
    out.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  // Adds the header send looks for when the connection ends without the answer saying so, as with
  // HTTP/1.0 and no keep-alive.
  if (!msg.keep_alive()) out.headers.emplace_back("connection", "close");
  out.body = std::move(msg.body());
  co_return out;
}

}  // namespace vorn::storage::s3
