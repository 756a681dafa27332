// A sync server in process, for tests and benchmarks that need one without Python: one drive's
// ordered log on 127.0.0.1 (a port of the system's choosing), with "head", "records" (push and
// pull) and "wait", and scripted answers for the tests' faults. Its order is the metadata tree's:
// a record is taken only when it applies to the server's own tree of the drive, otherwise the push
// is refused without a code; a push numbered at or below the device's highest number in the log
// is a duplicate. The bearer names the device (its id's text).
//
// It runs on a thread and an io_context of its own, so it answers whatever the client's runtime
// is doing. One mutex guards the log, the tree and the script.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorn/codec/record.h"
#include "vorn/meta/tree.h"
#include "vorn/meta/wal.h"
#include "vorn/sync/wire.h"

namespace vorn::sync::testing {

class StandInServer {
 public:
  // The next answer of an endpoint ("head", "page", "push", "wait"), in place of the real one;
  // status 0 is the real answer, after `delay_ms` (a slow server), or never sent with `drop`.
  struct Scripted {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool drop = false;  // close the connection without an answer
    unsigned delay_ms = 0;
  };
  // Forgets every scripted answer not yet given.
  void clear_script() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
  }

  explicit StandInServer(std::vector<std::string> features = {"wait", "branch", "symlink"})
      : features_(std::move(features)), acceptor_(io_) {
    namespace asio = boost::asio;
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StandInServer() {
    io_.stop();
    thread_.join();
  }
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void script(std::string endpoint, Scripted answer) {
    std::lock_guard lock(mutex_);
    scripts_[std::move(endpoint)].push_back(std::move(answer));
  }
  // How long a "wait" is held when the log does not move.
  void set_wait(std::chrono::milliseconds hold) {
    std::lock_guard lock(mutex_);
    wait_hold_ = hold;
  }
  // Records put straight into the log (and the tree), as if other devices had pushed them.
  void preload(const std::vector<meta::GlobalRecord>& records) {
    std::lock_guard lock(mutex_);
    for (const auto& g : records) take(g.device, g.local_seq, g.record);
  }
  std::uint64_t head() const {
    std::lock_guard lock(mutex_);
    return log_.size();
  }
  // Requests seen per endpoint.
  std::uint64_t count(const std::string& endpoint) const {
    std::lock_guard lock(mutex_);
    auto at = counts_.find(endpoint);
    return at == counts_.end() ? 0 : at->second;
  }

 private:
  struct Answer {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool drop = false;
    bool hold = false;  // a "wait" to hold until the log moves past `after`
    std::uint64_t after = 0;
    unsigned delay_ms = 0;
  };

  // Under mutex_.
  void take(const meta::DeviceId& device, std::uint64_t local_seq, const meta::WalRecord& record) {
    (void)tree_.apply(record);
    meta::GlobalRecord g{log_.size() + 1, device, local_seq, record};
    encoded_.push_back(codec::to_json(g));
    log_.push_back(std::move(g));
    auto& highest = highest_[device];
    if (local_seq > highest) highest = local_seq;
  }

  static std::optional<std::uint64_t> query_u64(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
        std::uint64_t v = 0;
        for (char c : pair.substr(name.size() + 1)) {
          if (c < '0' || c > '9') return std::nullopt;
          v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return v;
      }
      if (amp == std::string_view::npos) break;
      rest = rest.substr(amp + 1);
    }
    return std::nullopt;
  }

  Answer answer(const std::string& method, std::string_view target, std::string_view authorization,
                const std::string& body) {
    std::lock_guard lock(mutex_);
    const std::string_view path = target.substr(0, target.find('?'));
    const auto slash = path.rfind('/');
    const std::string_view word = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string endpoint = std::string(word);
    if (word == "records") endpoint = method == "POST" ? "push" : "page";
    ++counts_[endpoint];
    unsigned delay_ms = 0;
    bool drop = false;
    if (auto s = scripts_.find(endpoint); s != scripts_.end() && !s->second.empty()) {
      Scripted f = std::move(s->second.front());
      s->second.pop_front();
      if (f.status != 0) return {f.status, std::move(f.body), std::move(f.headers), f.drop, false, 0, f.delay_ms};
      delay_ms = f.delay_ms;
      drop = f.drop;  // the server acts on the request, and its answer is lost
    }
    Answer real = answer_of(endpoint, target, authorization, body);
    real.delay_ms = delay_ms;
    real.drop = real.drop || drop;
    return real;
  }

  // Under mutex_: what the server itself answers.
  Answer answer_of(const std::string& endpoint, std::string_view target, std::string_view authorization,
                   const std::string& body) {
    std::optional<meta::DeviceId> device;
    if (authorization.starts_with("Bearer ")) {
      if (auto d = meta::DeviceId::parse(authorization.substr(7))) device = *d;
    }
    if (!device) return {401, R"({"error":"unauthorised"})"};
    if (endpoint == "head") {
      wire::Head h;
      h.gseq = log_.size();
      h.features = features_;
      h.device = device;
      h.incarnation = "stand-in";
      if (auto at = highest_.find(*device); at != highest_.end()) h.last_local = at->second;
      return {200, codec::to_json(h)};
    }
    if (endpoint == "page") {
      const std::uint64_t since = query_u64(target, "since").value_or(0);
      const std::uint64_t limit = query_u64(target, "limit").value_or(500);
      std::string out = R"({"records":[)";
      for (std::uint64_t i = since; i < log_.size() && i < since + limit; ++i) {
        if (i != since) out += ',';
        out += encoded_[i];
      }
      out += R"(],"head":)" + std::to_string(log_.size()) + R"(,"incarnation":"stand-in"})";
      return {200, std::move(out)};
    }
    if (endpoint == "wait") {
      const std::uint64_t after = query_u64(target, "after").value_or(0);
      if (log_.size() > after || wait_hold_.count() == 0) return {200, R"({"head":)" + std::to_string(log_.size()) + "}"};
      Answer a{200, {}};
      a.hold = true;
      a.after = after;
      return a;
    }
    if (endpoint != "push") return {404, R"({"error":"no such endpoint"})"};
    auto push = wire::read<Push>(body);
    if (!push) return {400, R"({"error":"not a push"})"};
    if (auto at = highest_.find(*device); at != highest_.end() && push->local_seq <= at->second) {
      std::uint64_t gseq = log_.size();
      for (const auto& g : log_)
        if (g.device == *device && g.local_seq == push->local_seq) gseq = g.gseq;
      return {200, codec::to_json(Accepted{gseq, true})};
    }
    if (!tree_.check(push->record)) {
      return {409, codec::to_json(Refused{log_.size(), "the record does not apply to the drive as it is", std::nullopt})};
    }
    take(*device, push->local_seq, push->record);
    return {200, codec::to_json(Accepted{log_.size(), false})};
  }

  boost::asio::awaitable<void> accept() {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(wire::max_push_bytes + 1024);
      auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      const auto& req = parser.get();
      Answer a = answer(std::string(req.method_string()), req.target(), req[http::field::authorization], req.body());
      if (a.delay_ms != 0) {
        asio::steady_timer slow(io_, std::chrono::milliseconds(a.delay_ms));
        co_await slow.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (a.drop) co_return;
      if (a.hold) {
        // Held until the log moves past `after` or the hold is over, looked at every few ms.
        asio::steady_timer timer(io_);
        const auto until = std::chrono::steady_clock::now() + hold();
        while (head() <= a.after && std::chrono::steady_clock::now() < until) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        a.body = R"({"head":)" + std::to_string(head()) + "}";
      }
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\ncontent-type: application/json\r\n";
      for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
      out += "content-length: " + std::to_string(a.body.size()) + "\r\n\r\n";
      std::array<asio::const_buffer, 2> parts{asio::buffer(out), asio::buffer(a.body)};
      auto [wec, wn] = co_await asio::async_write(socket, parts, asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) co_return;
    }
  }

  std::chrono::milliseconds hold() const {
    std::lock_guard lock(mutex_);
    return wait_hold_;
  }

  mutable std::mutex mutex_;  // guards everything below it
  std::vector<std::string> features_;
  meta::Tree tree_ = meta::Tree::make(1);
  std::vector<meta::GlobalRecord> log_;
  std::vector<std::string> encoded_;
  std::map<meta::DeviceId, std::uint64_t> highest_;
  std::map<std::string, std::deque<Scripted>> scripts_;
  std::map<std::string, std::uint64_t> counts_;
  std::chrono::milliseconds wait_hold_{0};

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace vorn::sync::testing
