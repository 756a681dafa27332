#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "vorn/base/quote.h"
#include "vorn/base/try.h"
#include "vorn/net/http.h"

namespace vorn::net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using runtime::Clock;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Asio's default completion condition moves at most 64 KiB per system call; chunk bodies are
// 8 MiB, and calls of up to 4 MiB cost a fraction of that many wake-ups.
constexpr std::size_t large_transfer_bytes = std::size_t{4} << 20;
constexpr auto large_transfers = [](const error_code& ec, std::size_t) -> std::size_t {
  return ec ? 0 : large_transfer_bytes;
};

// ---- small pieces ----------------------------------------------------------------------------

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Put: return "PUT";
    case Method::Post: return "POST";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

bool is_idempotent(Method m) { return m != Method::Post; }

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

http::verb verb_of(Method m) {
  switch (m) {
    case Method::Get: return http::verb::get;
    case Method::Head: return http::verb::head;
    case Method::Put: return http::verb::put;
    case Method::Post: return http::verb::post;
    case Method::Delete: return http::verb::delete_;
  }
  return http::verb::get;
}

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()); }

}  // namespace

Header::Header(std::string name_, std::string value, bool sensitive) : name(std::move(name_)) {
  if (sensitive) value_.emplace<base::Secret<std::string>>(std::move(value));
  else value_.emplace<std::string>(std::move(value));
}

std::string_view Header::value() const {
  if (const auto* s = std::get_if<base::Secret<std::string>>(&value_)) return s->expose();
  return std::get<std::string>(value_);
}

std::string Request::debug() const {
  std::string out(method_name(method));
  out += ' ';
  // A query may carry a presigned signature or token: its values are not shown.
  const auto q = url.find('?');
  out += q == std::string::npos ? url : url.substr(0, q) + "?<query redacted>";
  for (const auto& h : headers) {
    out += "; ";
    out += h.name;
    out += ": ";
    out += h.sensitive() ? std::string_view("<redacted>") : h.value();
  }
  if (!body.empty()) out += "; body " + std::to_string(body.size()) + " bytes";
  return out;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value();
  }
  return std::nullopt;
}

std::string Response::status_line() const {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason;
}

std::string_view standard_reason(unsigned status) {
  if (status > 999) return {};
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  if (r == "<unknown-status>") return {};
  return {r.data(), r.size()};
}

std::string Error::text() const {
  struct Visitor {
    std::string operator()(const InvalidUrl& e) const {
      return "invalid URL " + base::debug_quoted(e.url) + ": " + e.why;
    }
    std::string operator()(const Resolve& e) const { return "cannot resolve " + e.host + ": " + e.why; }
    std::string operator()(const Connect& e) const {
      return "cannot connect to " + e.endpoint + ": " + e.why;
    }
    std::string operator()(const Tls& e) const { return "TLS with " + e.host + " failed: " + e.why; }
    std::string operator()(const TimedOut& e) const {
      switch (e.stage) {
        case Stage::Connect: return "no connection within " + ms_text(e.limit) + " ms";
        case Stage::Headers: return "no answer within " + ms_text(e.limit) + " ms";
        case Stage::Body: return "answer body not read within " + ms_text(e.limit) + " ms";
        case Stage::Request: return "request not done within " + ms_text(e.limit) + " ms";
      }
      return "timed out";
    }
    std::string operator()(const Transport& e) const { return "connection failed: " + e.why; }
    std::string operator()(const Malformed& e) const { return "malformed answer: " + e.why; }
    std::string operator()(const Config& e) const { return e.why; }
    std::string operator()(const TooLarge& e) const {
      return "answer body over " + std::to_string(e.limit) + " bytes (status " + std::to_string(e.status) + ")";
    }
  };
  return std::visit(Visitor{}, v);
}

// ---- the client ------------------------------------------------------------------------------

namespace {

struct Target {
  bool tls = false;
  std::string host;         // without brackets
  std::uint16_t port = 0;
  std::string host_header;  // as the Host header carries it
  std::string target;       // path and query as written
  bool host_is_ip = false;

  [[nodiscard]] std::string pool_key() const {
    return (tls ? "https://" : "http://") + host + ":" + std::to_string(port);
  }
  [[nodiscard]] std::string endpoint() const { return host_header; }
};

std::expected<Target, Error> parse_target(const std::string& url) {
  auto bad = [&](std::string why) { return std::unexpected(Error{Error::InvalidUrl{url, std::move(why)}}); };
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return bad(parsed.error().message());
  const auto& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return bad("only http and https are spoken");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return bad("no host");
  if (u.has_userinfo()) return bad("user information in a URL is not sent");
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = u.host_address();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_address();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      t.host = u.host();
      break;
    default:
      return bad("unsupported host form");
  }
  const std::uint16_t default_port = t.tls ? 443 : 80;
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0) return bad("bad port");
    t.port = u.port_number();
  } else {
    t.port = default_port;
  }
  std::string host_part = u.host_type() == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  t.host_header = t.port == default_port ? host_part : host_part + ":" + std::to_string(t.port);
  t.target = std::string(u.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) {
    t.target += "?";
    t.target += std::string(u.encoded_query());
  }
  return t;
}

}  // namespace

std::expected<std::string, Error> host_header(std::string_view url) {
  VORN_TRY(auto t, parse_target(std::string(url)));
  return t.host_header;
}

namespace {

// One open connection: plain TCP or TLS over TCP, with its read buffer.
struct Conn {
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buffer;
  Clock::Instant idle_since{};

  tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }

  // Whether an idle connection may still be used: the server has not closed it (a peek sees no
  // end of stream) and, for plain HTTP, sent nothing unasked. Servers close idle connections
  // after a few seconds; noticing it here keeps a POST, which is never retried, off a dead one.
  [[nodiscard]] bool looks_alive() {
    if (buffer.size() > 0) return false;
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0) return tls.has_value();  // TLS may carry a late session ticket; HTTP must not
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }

  void close() {
    error_code ignored;
    lowest().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
  }
};

// The deadline that binds now, with the limit to name when it runs out.
struct Deadline {
  Clock::Instant at = Clock::Instant::max();
  Error::Stage stage = Error::Stage::Request;
  std::chrono::milliseconds limit{0};

  [[nodiscard]] bool none() const { return at == Clock::Instant::max(); }
  [[nodiscard]] Deadline earlier(const Deadline& other) const { return other.at < at ? other : *this; }
};

Deadline deadline_after(Clock::Instant start, std::optional<std::chrono::milliseconds> limit, Error::Stage stage) {
  if (!limit) return {};
  return Deadline{start + *limit, stage, *limit};
}

std::string describe_tls(const error_code& ec, SSL* ssl_handle) {
  std::string why = ec.message();
  if (ssl_handle) {
    const long verify = SSL_get_verify_result(ssl_handle);
    if (verify != X509_V_OK) {
      why += " (";
      why += X509_verify_cert_error_string(verify);
      why += ")";
    }
  }
  return why;
}

bool is_connection_drop(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
         ec == ssl::error::stream_truncated;
}

[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

using Body = http::vector_body<std::uint8_t, base::DefaultInitAllocator<std::uint8_t>>;

void client_options(ssl::context& ctx) {
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
}

// The TLS settings of the clients that trust the system CA store, shared: loading the store
// parses each of its certificates (some 20 ms of the calling thread), and the object store's
// clients are made anew with every new set of credentials. A configured context is safe to share;
// connections only read it. It is loaded again for clients made after `system_tls_reload`, so
// changes to the system's CAs still reach new clients; a failed load is not kept.
constexpr std::chrono::minutes system_tls_reload{60};

std::expected<std::shared_ptr<ssl::context>, Error> system_tls() {
  static std::mutex mutex;  // guards made and made_at
  static std::shared_ptr<ssl::context> made;
  static std::chrono::steady_clock::time_point made_at;
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (made && now - made_at < system_tls_reload) return made;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  client_options(*ctx);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return std::unexpected(Error{Error::Config{"cannot load the system CA store: " + ec.message()}});
  ctx->set_verify_mode(ssl::verify_peer);
  made = std::move(ctx);
  made_at = now;
  return made;
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(asio::any_io_executor e, Settings s, std::shared_ptr<ssl::context> c)
      : ex(std::move(e)), settings(std::move(s)), tls(std::move(c)) {
    clock = settings.clock ? settings.clock : runtime::real_clock();
  }

  const asio::any_io_executor ex;
  const Settings settings;
  std::shared_ptr<Clock> clock;
  const std::shared_ptr<ssl::context> tls;  // possibly shared with other clients: never changed

  mutable std::mutex pool_mutex;  // "http pool": guards `idle`
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;
  std::atomic<std::uint64_t> opened{0};

  // ---- pool ----

  std::unique_ptr<Conn> checkout(const std::string& key) {
    const auto now = clock->now();
    std::vector<std::unique_ptr<Conn>> stale;
    std::unique_ptr<Conn> found;
    {
      std::lock_guard lock(pool_mutex);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto& list = it->second;
      while (!list.empty()) {
        auto c = std::move(list.back());
        list.pop_back();
        if (now - c->idle_since > settings.idle_timeout || !c->looks_alive()) {
          stale.push_back(std::move(c));
          continue;
        }
        found = std::move(c);
        break;
      }
    }
    for (auto& c : stale) c->close();
    return found;
  }

  void checkin(const std::string& key, std::unique_ptr<Conn> c) {
    c->idle_since = clock->now();
    {
      std::lock_guard lock(pool_mutex);
      auto& list = idle[key];
      if (list.size() < settings.max_idle_per_host) {
        list.push_back(std::move(c));
        return;
      }
    }
    c->close();
  }

  // ---- time-outs ----

  // Runs `op`; when `d` passes first, `on_expiry` closes what `op` waits on, `op` ends with an
  // error, and the result says the deadline ran out.
  template <class T>
  asio::awaitable<std::pair<T, bool>> guarded(const Deadline& d, std::function<void()> on_expiry,
                                              asio::awaitable<T> op) {
    if (d.none()) co_return std::pair<T, bool>(co_await std::move(op), false);
    using namespace asio::experimental::awaitable_operators;
    bool expired = false;
    auto watchdog = [](Clock& c, Clock::Instant at, std::function<void()>& fire,
                       bool& flag) -> asio::awaitable<void> {
      co_await c.sleep_until(at);
      flag = true;
      fire();
    };
    auto r = co_await (std::move(op) || watchdog(*clock, d.at, on_expiry, expired));
    if (r.index() == 0) co_return std::pair<T, bool>(std::move(std::get<0>(r)), expired);
    co_return std::pair<T, bool>(T{}, true);
  }

  // ---- connecting ----

  asio::awaitable<std::expected<std::unique_ptr<Conn>, Error>> connect(const Target& t, const Deadline& d) {
    auto conn = std::make_unique<Conn>();
    conn->plain.emplace(ex);
    tcp::resolver resolver(ex);
    Conn* c = conn.get();
    auto expire = [c, &resolver] {
      resolver.cancel();
      c->close();
    };
    auto timed_out = [&] { return std::unexpected(Error{Error::TimedOut{d.stage, d.limit}}); };

    auto [resolved, resolve_expired] = co_await guarded(
        d, expire, [](tcp::resolver& r, const Target& target) -> asio::awaitable<std::tuple<error_code, tcp::resolver::results_type>> {
          co_return co_await r.async_resolve(target.host, std::to_string(target.port), as_result);
        }(resolver, t));
    if (resolve_expired) co_return timed_out();
    auto& [rec, endpoints] = resolved;
    if (rec == asio::error::operation_aborted) throw_cancelled();
    if (rec) co_return std::unexpected(Error{Error::Resolve{t.host, rec.message()}});

    auto [connected, connect_expired] = co_await guarded(
        d, expire, [](tcp::socket& s, const tcp::resolver::results_type& eps) -> asio::awaitable<error_code> {
          auto [ec, ep] = co_await asio::async_connect(s, eps, as_result);
          co_return ec;
        }(*conn->plain, endpoints));
    if (connect_expired) co_return timed_out();
    if (connected == asio::error::operation_aborted) throw_cancelled();
    if (connected) co_return std::unexpected(Error{Error::Connect{t.endpoint(), connected.message()}});
    error_code ignored;
    conn->plain->set_option(tcp::no_delay(true), ignored);
    opened.fetch_add(1, std::memory_order_relaxed);

    if (t.tls) {
      conn->tls.emplace(std::move(*conn->plain), *tls);
      conn->plain.reset();
      SSL* handle = conn->tls->native_handle();
      // SSL_set_tlsext_host_name, spelt out: the macro casts in a way the warnings refuse.
      if (!t.host_is_ip && SSL_ctrl(handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                    const_cast<char*>(t.host.c_str())) != 1) {
        co_return std::unexpected(Error{Error::Tls{t.host, "cannot set the server name"}});
      }
      conn->tls->set_verify_mode(ssl::verify_peer);
      conn->tls->set_verify_callback(ssl::host_name_verification(t.host));
      auto [hec, hs_expired] = co_await guarded(
          d, expire, [](ssl::stream<tcp::socket>& s) -> asio::awaitable<error_code> {
            auto [ec] = co_await s.async_handshake(ssl::stream_base::client, as_result);
            co_return ec;
          }(*conn->tls));
      if (hs_expired) co_return timed_out();
      if (hec == asio::error::operation_aborted) throw_cancelled();
      if (hec) co_return std::unexpected(Error{Error::Tls{t.host, describe_tls(hec, handle)}});
    }
    co_return conn;
  }

  // ---- one exchange on one connection ----

  struct Outcome {
    std::expected<Response, Error> result = std::unexpected(Error{Error::Transport{"not sent"}});
    bool nothing_received = false;  // the connection failed before any byte of the answer
    bool reusable = false;
  };

  template <class Stream>
  asio::awaitable<Outcome> exchange(Stream& stream, Conn& conn, const Target& t, const Request& req,
                                    const Deadline& header_deadline, const Deadline& request_deadline) {
    Outcome out;
    Conn* c = &conn;
    auto expire = [c] { c->close(); };

    http::request<http::empty_body> msg;
    msg.method(verb_of(req.method));
    msg.target(t.target);
    msg.version(11);
    msg.set(http::field::host, t.host_header);
    for (const auto& h : req.headers) {
      if (iequals(h.name, "host")) {
        msg.set(http::field::host, h.value());
      } else if (!iequals(h.name, "content-length")) {
        msg.insert(h.name, h.value());
      }
    }
    if (!req.body.empty() || req.method == Method::Put || req.method == Method::Post) {
      msg.content_length(req.body.size());
    }
    msg.keep_alive(true);

    // The head through Beast, the body straight from the caller's buffer in large writes.
    auto [wec, write_expired] = co_await guarded(
        header_deadline, expire,
        [](Stream& s, http::request<http::empty_body>& m, std::span<const std::uint8_t> body) -> asio::awaitable<error_code> {
          http::request_serializer<http::empty_body> sr(m);
          auto [ec, n] = co_await http::async_write_header(s, sr, as_result);
          if (ec || body.empty()) co_return ec;
          auto [bec, sent] = co_await asio::async_write(s, asio::buffer(body.data(), body.size()), large_transfers, as_result);
          co_return bec;
        }(stream, msg, req.body));
    if (write_expired) {
      out.result = std::unexpected(Error{Error::TimedOut{header_deadline.stage, header_deadline.limit}});
      co_return out;
    }
    // A fresh parser for each head read: interim answers (1xx) are read past.
    std::unique_ptr<http::response_parser<Body>> parser;
    auto new_parser = [&] {
      parser = std::make_unique<http::response_parser<Body>>();
      parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings.max_header_bytes, UINT32_MAX)));
      parser->body_limit(req.max_body_bytes);
      if (req.method == Method::Head) parser->skip(true);
    };
    new_parser();

    auto too_large = [&] {
      std::vector<Header> headers;
      for (const auto& f : parser->get()) headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
      return Error{Error::TooLarge{req.max_body_bytes, parser->get().result_int(), std::move(headers)}};
    };
    auto read_failure = [&](const error_code& ec, const char* where) -> Error {
      if (ec == http::error::body_limit) return too_large();
      if (ec == http::error::header_limit) {
        return Error{Error::Malformed{"headers over " + std::to_string(settings.max_header_bytes) + " bytes"}};
      }
      if (is_connection_drop(ec) || ec == http::error::partial_message || ec.category() == asio::error::get_system_category() ||
          ec.category() == asio::error::get_ssl_category()) {
        return Error{Error::Transport{std::string(where) + ": " + ec.message()}};
      }
      return Error{Error::Malformed{ec.message()}};
    };

    if (wec == asio::error::operation_aborted) throw_cancelled();
    if (wec && !is_connection_drop(wec)) {
      out.nothing_received = true;
      out.result = std::unexpected(Error{Error::Transport{"sending the request: " + wec.message()}});
      co_return out;
    }
    // A server may answer and close before it has taken the whole body (a refusal of a large
    // upload): after a failed send, what it said is still read when it said anything.

    for (bool interim_seen = false;; interim_seen = true) {
      auto [hec, header_expired] = co_await guarded(
          header_deadline, expire, [](Stream& s, beast::flat_buffer& b, http::response_parser<Body>& p) -> asio::awaitable<error_code> {
            auto [ec, n] = co_await http::async_read_header(s, b, p, as_result);
            co_return ec;
          }(stream, conn.buffer, *parser));
      if (header_expired) {
        out.result = std::unexpected(Error{Error::TimedOut{header_deadline.stage, header_deadline.limit}});
        co_return out;
      }
      if (hec) {
        if (hec == asio::error::operation_aborted) throw_cancelled();
        out.nothing_received =
            !interim_seen && is_connection_drop(hec) && !parser->got_some() && conn.buffer.size() == 0;
        out.result = std::unexpected(wec && out.nothing_received
                                         ? Error{Error::Transport{"sending the request: " + wec.message()}}
                                         : read_failure(hec, "reading the answer"));
        co_return out;
      }
      // 100 Continue and other interim answers precede the real one (101 switches protocols,
      // which is the answer).
      const unsigned status = parser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;
      new_parser();
    }

    const Deadline body_deadline =
        deadline_after(clock->now(), settings.body_timeout, Error::Stage::Body).earlier(request_deadline);
    // A body of declared length (the usual chunk answer) is read straight into its buffer: one
    // allocation, no pass through the parser. Other framings go through the parser.
    std::optional<base::Bytes> direct;
    if (!parser->is_done() && parser->content_length() && !parser->chunked()) {
      const auto len = static_cast<std::size_t>(*parser->content_length());  // within max_body_bytes
      direct.emplace(len);
      const std::size_t have = std::min(len, conn.buffer.size());
      if (have > 0) std::memcpy(direct->data(), conn.buffer.data().data(), have);
      conn.buffer.consume(have);
      if (have > 0 && req.on_body) req.on_body(std::span<const std::uint8_t>(direct->data(), have));
      auto [bec, body_expired] = co_await guarded(
          body_deadline, expire,
          [](Stream& s, std::span<std::uint8_t> rest,
             const std::function<void(std::span<const std::uint8_t>)>& seen) -> asio::awaitable<error_code> {
            if (!seen) {
              auto [ec, n] = co_await asio::async_read(s, asio::buffer(rest.data(), rest.size()), large_transfers, as_result);
              co_return ec;
            }
            // Read by read, each stretch shown as it lands.
            while (!rest.empty()) {
              const std::size_t want = std::min(rest.size(), large_transfer_bytes);
              auto [ec, n] = co_await s.async_read_some(asio::buffer(rest.data(), want), as_result);
              if (n > 0) seen(std::span<const std::uint8_t>(rest.data(), n));
              if (ec) co_return ec;
              rest = rest.subspan(n);
            }
            co_return error_code{};
          }(stream, std::span<std::uint8_t>(direct->data() + have, len - have), req.on_body));
      if (body_expired) {
        out.result = std::unexpected(Error{Error::TimedOut{body_deadline.stage, body_deadline.limit}});
        co_return out;
      }
      if (bec) {
        if (bec == asio::error::operation_aborted) throw_cancelled();
        out.result = std::unexpected(Error{Error::Transport{"reading the answer body: " + bec.message()}});
        co_return out;
      }
    } else if (!parser->is_done()) {
      auto [bec, body_expired] = co_await guarded(
          body_deadline, expire, [](Stream& s, beast::flat_buffer& b, http::response_parser<Body>& p) -> asio::awaitable<error_code> {
            auto [ec, n] = co_await http::async_read(s, b, p, as_result);
            co_return ec;
          }(stream, conn.buffer, *parser));
      if (body_expired) {
        out.result = std::unexpected(Error{Error::TimedOut{body_deadline.stage, body_deadline.limit}});
        co_return out;
      }
      if (bec) {
        if (bec == asio::error::operation_aborted) throw_cancelled();
        out.result = std::unexpected(read_failure(bec, "reading the answer body"));
        co_return out;
      }
    }

    auto& res = parser->get();
    Response r;
    r.status = res.result_int();
    r.reason = std::string(res.reason());
    for (const auto& f : res) r.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
    out.reusable = !wec && res.keep_alive() && !res.need_eof();
    r.body = direct ? std::move(*direct) : std::move(res.body());
    out.result = std::move(r);
    co_return out;
  }

  // ---- the request ----

  asio::awaitable<std::expected<Response, Error>> run(const Request& req) {
    VORN_CO_TRY(auto target, parse_target(req.url));
    const Target& t = target;
    const std::string key = t.pool_key();

    const auto start = clock->now();
    Deadline request_deadline = deadline_after(start, settings.request_timeout, Error::Stage::Request);
    if (req.deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*req.deadline - start);
      request_deadline = request_deadline.earlier(
          Deadline{*req.deadline, Error::Stage::Request, std::max(left, std::chrono::milliseconds{0})});
    }
    const Deadline header_deadline =
        deadline_after(start, settings.header_timeout, Error::Stage::Headers).earlier(request_deadline);

    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Conn> conn;
      bool reused = false;
      if (attempt == 0) {
        conn = checkout(key);
        reused = conn != nullptr;
      }
      if (!conn) {
        const Deadline connect_deadline =
            deadline_after(clock->now(), settings.connect_timeout, Error::Stage::Connect).earlier(header_deadline);
        VORN_CO_TRY(auto made, co_await connect(t, connect_deadline));
        conn = std::move(made);
      }
      // Two statements, not one conditional expression: g++ 12 mishandles the temporaries of a
      // co_await inside ?: (it destroys them twice).
      Outcome out;
      if (conn->tls) {
        out = co_await exchange(*conn->tls, *conn, t, req, header_deadline, request_deadline);
      } else {
        out = co_await exchange(*conn->plain, *conn, t, req, header_deadline, request_deadline);
      }
      if (out.result) {
        if (out.reusable) {
          checkin(key, std::move(conn));
        } else {
          conn->close();
        }
        co_return std::move(out.result);
      }
      conn->close();
      // A server may close an idle connection just as we reuse it; only then, and only when
      // sending the request twice cannot do harm, is it sent again on a new connection.
      if (attempt == 0 && reused && out.nothing_received && is_idempotent(req.method)) continue;
      co_return std::move(out.result);
    }
  }
};

std::expected<std::shared_ptr<Client>, Error> Client::make(asio::any_io_executor ex, Settings settings) {
  std::shared_ptr<ssl::context> ctx;
  if (settings.ca_file) {
    // A CA file of the caller's (tests, a private server) is read anew for each client.
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    client_options(*ctx);
    error_code ec;
    ctx->load_verify_file(*settings.ca_file, ec);
    if (ec) {
      return std::unexpected(
          Error{Error::Config{"cannot load CA file " + base::debug_quoted(*settings.ca_file) + ": " + ec.message()}});
    }
    ctx->set_verify_mode(ssl::verify_peer);
  } else {
    VORN_TRY(auto shared, system_tls());
    ctx = std::move(shared);
  }
  auto impl = std::make_shared<Impl>(std::move(ex), std::move(settings), std::move(ctx));
  return std::make_shared<Client>(std::move(impl));
}

// The request runs on the caller's executor, which is a strand (every task's is). A hop to a
// strand of its own would pass the caller's cancellation on through co_spawn's forwarding, which
// Asio queues on that strand and may run after the request has ended and freed what it emits on.
asio::awaitable<std::expected<Response, Error>> Client::request(const Request& req) {
  auto impl = impl_;
  co_return co_await impl->run(req);
}

std::size_t Client::idle_connections() const {
  std::lock_guard lock(impl_->pool_mutex);
  std::size_t n = 0;
  for (const auto& [key, list] : impl_->idle) n += list.size();
  return n;
}

std::uint64_t Client::connections_opened() const { return impl_->opened.load(std::memory_order_relaxed); }

}  // namespace vorn::net
