// The HTTP client against a scripted server on 127.0.0.1: answers kept exactly, bodies sent
// without copies, reuse, time-outs on a manual clock, bounded answers, retries of dropped
// connections, TLS verification.
#include "vorn/net/http.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <future>
#include <thread>

#include "test_server.h"
#include "vorn/runtime/runtime.h"

namespace vorn::net {
namespace {

using namespace std::chrono_literals;
using testing::Action;
using testing::answer;
using testing::Seen;
using testing::TempFile;
using testing::TestPki;
using testing::TestServer;
using Result = std::expected<Response, Error>;

// The client side: a one-thread io_context stepped by the test, and a manual clock.
struct Fixture {
  // Declared first on purpose: members are destroyed in reverse order, so the client goes away
  // before the io_context its executor refers to.
  asio::io_context ctx;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<Client> client;

  // The settings come by value and their clock is always replaced by the fixture's, so a test can
  // keep using its own Settings for another fixture, but a clock it puts there has no effect.
  explicit Fixture(Settings s = {}) {
    s.clock = clock;
    auto c = Client::make(ctx.get_executor(), std::move(s));
    VORN_CHECK(c.has_value(), "test client");
    client = *c;
  }

  // A request in flight.
  struct Pending {
    // Empty until the request returns, and still empty if it throws. Tests therefore check two
    // layers: `p->result` says that the coroutine returned, and `!*p->result` that it returned an
    // Error.
    std::optional<Result> result;
    std::exception_ptr error;
    bool done = false;
  };

  // Returns before anything is sent: the coroutine makes progress only while the test steps `ctx`,
  // so a test can hold a request at a chosen stage. The caller must keep `sig` alive until the
  // request is done.
  std::shared_ptr<Pending> start(Request req, asio::cancellation_signal* sig = nullptr) {
    auto p = std::make_shared<Pending>();
    // The lambda captures nothing, and takes all it needs as parameters, because those are copied
    // into the coroutine frame. Captures would live in the lambda object, a temporary that is gone
    // at the end of this statement while the coroutine still runs.
    auto task = [](std::shared_ptr<Client> c, Request r, std::shared_ptr<Pending> out) -> asio::awaitable<void> {
      out->result = co_await c->request(r);
    }(client, std::move(req), p);
    // Runs after the coroutine has ended, so once `done` is true either `result` or `error` is
    // set. It holds its own reference to the Pending, which stays valid even if the test drops the
    // pointer it was given.
    auto done = [p](std::exception_ptr e) {
      p->error = e;
      p->done = true;
    };
    if (sig) {
      asio::co_spawn(ctx, std::move(task), asio::bind_cancellation_slot(sig->slot(), done));
    } else {
      asio::co_spawn(ctx, std::move(task), done);
    }
    return p;
  }

  // Steps the event loop until `until()` holds (the server runs on its own thread meanwhile).
  void run_until(const std::function<bool()>& until) {
    // This limit is on the real clock. The manual clock moves only when a test advances it, so it
    // could not end a wait that hangs.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!until()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the test waited too long";
      // An io_context that runs out of work stays stopped, and each later run call would return at
      // once without doing anything, hence the restart on each round.
      ctx.restart();
      // The wait is kept short because `until()` may depend on the server's thread, which changes
      // its counters without waking this io_context. The condition is looked at again after at
      // most about 5 ms without an event.
      ctx.run_one_for(5ms);
    }
  }

  // Runs one request to its end without moving the manual clock. A failed request comes back as an
  // Error inside the Result, while an exception from the coroutine is thrown again here.
  Result send(Request req) {
    auto p = start(std::move(req));
    run_until([&] { return p->done; });
    if (p->error) std::rethrow_exception(p->error);
    return std::move(*p->result);
  }

  // Waits until the client sleeps on exactly `deadline` (it has reached that stage).
  void wait_for_deadline(runtime::Clock::Instant deadline) {
    // Tests call this before advancing the clock. If time moved before the client had set its
    // timer, the deadline would be counted from the later instant and the advance would fall short
    // of it.
    run_until([&] { return clock->next_deadline() == deadline; });
  }
};

// Leaves the method at its default, which is GET; tests of other methods start from this request
// and change it.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, AnswerIsKeptExactlyAndRequestHeadersArrive) {
  TestServer server([](const Seen&) {
    // The reason phrase is not the standard one for 503, so the check below can tell a phrase kept
    // from the wire from one looked up by status.
    return Action{answer(503, "Slow Down Please", "busy",
                         "x-amz-request-id: ABC123\r\nX-Dup: one\r\nX-Dup: two\r\nRetry-After: 3\r\n")};
  });
  Fixture f;
  Request req = get(server.url("/bucket/blocks/ab/cd?x-id=GetObject&a=%2F"));
  // The third field marks a header as secret: its value goes out on the wire unchanged but is
  // replaced in `debug()`. The value holds the word "secret" so that the search further down would
  // find a leak.
  req.headers = {{"Authorization", "AWS4-HMAC-SHA256 Credential=secret", true}, {"x-amz-date", "20260101T000000Z"}};
  auto r = f.send(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 503u);
  EXPECT_EQ(r->reason, "Slow Down Please");
  EXPECT_EQ(r->status_line(), "HTTP/1.1 503 Slow Down Please");
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "busy");
  EXPECT_EQ(r->header("X-AMZ-REQUEST-ID"), "ABC123");
  // Lookup by name ignores case and gives the first of several equal names. The full list still
  // holds both, in the order they arrived and with their names spelled as sent.
  EXPECT_EQ(r->header("x-dup"), "one");
  EXPECT_EQ(r->header("missing"), std::nullopt);
  std::vector<Header> dups;
  for (const auto& h : r->headers) {
    if (h.name == "X-Dup") dups.push_back(h);
  }
  EXPECT_EQ(dups, (std::vector<Header>{{"X-Dup", "one"}, {"X-Dup", "two"}}));

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/bucket/blocks/ab/cd?x-id=GetObject&a=%2F");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].header("Authorization"), "AWS4-HMAC-SHA256 Credential=secret");
  EXPECT_EQ(seen[0].header("x-amz-date"), "20260101T000000Z");

  // The debug text keeps the path but drops the whole query, not just chosen parameters, so
  // "GetObject" must be missing here although the server received it in the target above.
  const std::string debug = req.debug();
  EXPECT_EQ(debug.find("secret"), std::string::npos) << debug;
  EXPECT_NE(debug.find("Authorization: <redacted>"), std::string::npos) << debug;
  EXPECT_NE(debug.find("/bucket/blocks/ab/cd?<query redacted>"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("GetObject"), std::string::npos) << debug;
}

TEST(HttpClient, PutSendsTheBodyAsGivenAndRedirectsAreNotFollowed) {
  TestServer server([](const Seen& s) {
    if (s.method == "PUT") return Action{answer(200, "OK", "")};
    return Action{answer(301, "Moved Permanently", "", "Location: /elsewhere\r\n")};
  });
  Fixture f;
  // The odd 17 bytes keep the size, 3145745, from being a multiple of a round buffer size, so a
  // lost last piece would show.
  std::vector<std::uint8_t> big(3 * 1024 * 1024 + 17);
  // The value wraps modulo 256: i = 0 gives 7, i = 1 gives 38 and i = 9 gives 30 (286 - 256).
  // Neighbouring bytes differ, so a shift by a few bytes makes the comparison fail.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
  Request put = get(server.url("/chunk"));
  put.method = Method::Put;
  put.body = big;
  auto r = f.send(put);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200u);

  // The 301 is handed to the caller as an ordinary answer with its Location header. That the
  // server has seen two requests in all, the last for /old, proves that no request for /elsewhere
  // followed.
  auto moved = f.send(get(server.url("/old")));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->status, 301u);
  EXPECT_EQ(moved->header("location"), "/elsewhere");

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(big.size()));
  // A plain comparison inside EXPECT_TRUE, since EXPECT_EQ would print both 3 MiB strings on
  // failure.
  EXPECT_TRUE(seen[0].body == std::string(big.begin(), big.end()));
  EXPECT_EQ(seen[1].target, "/old");
}

TEST(HttpClient, ReusesAConnectionUnlessTheServerClosesIt) {
  // Written by the test thread and read by the handler on the server's thread, so both sides take
  // the mutex.
  bool close_next = false;
  std::mutex m;
  TestServer server([&](const Seen&) {
    std::lock_guard lock(m);
    if (close_next) return Action{answer(200, "OK", "bye", "Connection: close\r\n"), true};
    return Action{answer(200, "OK", "hi")};
  });
  Fixture f;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.send(get(server.url("/a"))));
  EXPECT_EQ(f.client->connections_opened(), 1u);
  EXPECT_EQ(server.accepted(), 1u);
  EXPECT_EQ(f.client->idle_connections(), 1u);
  {
    std::lock_guard lock(m);
    close_next = true;
  }
  // This request still travels on the first connection. Its answer says "Connection: close", so
  // the connection is not put back in the pool, and /c has to open the second one.
  ASSERT_TRUE(f.send(get(server.url("/b"))));
  EXPECT_EQ(f.client->idle_connections(), 0u);
  ASSERT_TRUE(f.send(get(server.url("/c"))));
  EXPECT_EQ(f.client->connections_opened(), 2u);
  EXPECT_EQ(server.accepted(), 2u);
}

TEST(HttpClient, IdleConnectionPastItsTimeIsNotReused) {
  TestServer server([](const Seen&) { return Action{answer(200, "OK", "x")}; });
  Settings s;
  s.idle_timeout = 10s;
  Fixture f(s);
  ASSERT_TRUE(f.send(get(server.url("/"))));
  // One second past the idle limit. The server has not closed the connection, so only its age on
  // the client's clock can be the reason for opening a second one.
  f.clock->advance(11s);
  ASSERT_TRUE(f.send(get(server.url("/"))));
  EXPECT_EQ(f.client->connections_opened(), 2u);
}

TEST(HttpClient, InterimAnswersAreReadPast) {
  TestServer server([](const Seen&) {
    return Action{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + answer(201, "Created", "made")};
  });
  Fixture f;
  auto r = f.send(get(server.url("/")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201u);
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "made");
  // The second request proves that the first one read exactly up to the end of the 201. Had an
  // interim answer been taken as the final one, the rest would still be waiting on the connection
  // and would be read as the answer to this request.
  ASSERT_TRUE(f.send(get(server.url("/"))));
  EXPECT_EQ(f.client->connections_opened(), 1u);
}

TEST(HttpClient, HeadReadsNoBody) {
  TestServer server([](const Seen&) {
    // Declares 8 MiB but sends none of it, as is right for HEAD. A client that waited for the body
    // would hang here until the test gives up.
    return Action{"HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\nETag: \"e\"\r\n\r\n"};
  });
  Fixture f;
  Request head = get(server.url("/obj"));
  head.method = Method::Head;
  // With a limit of 0, the declared length would count as too large if the limit were applied to
  // it. For HEAD only body bytes matter, and there are none.
  head.max_body_bytes = 0;
  auto r = f.send(head);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->header("content-length"), "8388608");
  EXPECT_TRUE(r->body.empty());
  ASSERT_TRUE(f.send(head));
  EXPECT_EQ(f.client->connections_opened(), 1u);
}

TEST(HttpClient, AnswersOverTheLimitAreErrorsThatKeepStatusAndHeaders) {
  struct Case {
    std::string name;
    std::string raw;
    std::uint64_t limit;
    bool ok;
  };
  const std::string ten(10, 'x');
  // The chunks hold 6 and 5 bytes, 11 in all. Each fits a limit of 10 by itself, so only a running
  // total can catch the excess, at the second chunk.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Id: 7\r\n\r\n6\r\nxxxxxx\r\n5\r\nxxxxx\r\n0\r\n\r\n";
  // The limit is inclusive: 10 bytes pass at 10 and fail at 9, and the 11 chunked bytes pass at 11
  // and fail at 10.
  const std::vector<Case> cases = {
      {"declared length at the limit", answer(200, "OK", ten, "X-Id: 7\r\n"), 10, true},
      {"declared length over the limit", answer(200, "OK", ten, "X-Id: 7\r\n"), 9, false},
      {"chunked body growing past the limit", chunked, 10, false},
      {"chunked body within the limit", chunked, 11, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const Seen&) { return Action{c.raw}; });
    Fixture f;
    Request req = get(server.url("/"));
    req.max_body_bytes = c.limit;
    auto r = f.send(req);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_LE(r->body.size(), c.limit);
      continue;
    }
    ASSERT_FALSE(r);
    // The error carries the status and headers because they were read before the body went over
    // the limit, so a caller can still tell which answer it was.
    auto* big = std::get_if<Error::TooLarge>(&r.error().v);
    ASSERT_NE(big, nullptr) << r.error().text();
    EXPECT_EQ(big->status, 200u);
    EXPECT_EQ(big->limit, c.limit);
    EXPECT_NE(std::find(big->headers.begin(), big->headers.end(), Header{"X-Id", "7"}), big->headers.end());
    EXPECT_EQ(r.error().text(), "answer body over " + std::to_string(c.limit) + " bytes (status 200)");
  }
}

TEST(HttpClient, MalformedAnswersAreErrors) {
  // Each answer ends its header section properly, so the failure comes from the content and not
  // from a cut: no valid status line, a length that is not a number, and a 70 KiB header field
  // that is more than the client accepts.
  const std::vector<std::string> raws = {
      "garbage\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: nope\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
  };
  for (const auto& raw : raws) {
    TestServer server([&](const Seen&) { return Action{raw, true}; });
    Fixture f;
    auto r = f.send(get(server.url("/")));
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<Error::Malformed>(r.error().v)) << r.error().text();
  }
}

// The body watcher sees a declared-length body whole and in order, however it arrives: with the
// headers, in pieces, or large; a chunked body and a body-less answer are not shown to it.
TEST(HttpClient, TheBodyWatcherSeesADeclaredLengthBodyWhole) {
  std::string big(5u << 20, '\0');
  // The product is shifted before the cast, so the value rises by slightly more than 1 per byte: i
  // = 42 gives 42, but i = 43 gives 44. The pattern repeats only after 32768 bytes, so swapped or
  // missing 4 KiB blocks show, which a pattern repeating every 256 bytes would hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 >> 7);
  struct Case {
    const char* name;
    std::string raw;
    std::string body;   // the answer's body
    bool shown;         // the watcher sees it
  };
  const Case cases[] = {
      {"small", answer(200, "OK", "hello, body"), "hello, body", true},
      {"large", answer(200, "OK", big), big, true},
      {"empty", answer(200, "OK", ""), "", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const Seen&) { return Action{c.raw}; });
    Fixture f;
    std::string watched;
    std::size_t calls = 0;
    Request req = get(server.url("/"));
    req.max_body_bytes = 8u << 20;
    // The watcher may be called many times for one body, so it appends each part. Capturing locals
    // by reference works because `send` returns only after the request has ended.
    req.on_body = [&](std::span<const std::uint8_t> part) {
      ++calls;
      watched.append(reinterpret_cast<const char*>(part.data()), part.size());
    };
    auto r = f.send(req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), c.body);
    if (c.shown) {
      EXPECT_EQ(watched, c.body);
      // Only a lower bound, since the number of parts depends on how the bytes arrive from the
      // socket.
      EXPECT_GE(calls, 1u);
    } else {
      EXPECT_EQ(calls, 0u);
    }
  }
}

TEST(HttpClient, AnswerCutShortIsATransportErrorAndNotReused) {
  // The cuts fall at three places: after 3 of 10 declared bytes, after 2 of 5 bytes in a chunk,
  // and inside a header line. Each must count as a failed connection and not as a malformed
  // answer, because what did arrive was valid so far.
  for (const std::string raw : {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
                                "HTTP/1.1 200 OK\r\nContent-"}) {
    TestServer server([&](const Seen&) { return Action{raw, true}; });
    Fixture f;
    auto r = f.send(get(server.url("/")));
    ASSERT_FALSE(r) << raw;
    EXPECT_TRUE(std::holds_alternative<Error::Transport>(r.error().v)) << r.error().text();
    EXPECT_EQ(f.client->idle_connections(), 0u);
  }
}

TEST(HttpClient, SlowHeadersTimeOut) {
  // The server sends nothing and does not close, so only the client's clock can end this request.
  TestServer server([](const Seen&) { return Action{"", false, true}; });
  Settings s;
  s.header_timeout = 7s;
  Fixture f(s);
  const auto t0 = f.clock->now();
  auto p = f.start(get(server.url("/")));
  f.wait_for_deadline(t0 + 7s);
  f.run_until([&] { return server.requests() == 1; });
  // Stops 1 ms short of the 7 s limit. The client must still be asleep and the request open; the
  // next 1 ms reaches the deadline exactly, which shows that the limit is neither early nor late.
  f.clock->advance(6999ms);
  f.run_until([&] { return f.clock->sleepers() == 1; });
  EXPECT_FALSE(p->done);
  f.clock->advance(1ms);
  f.run_until([&] { return p->done; });
  ASSERT_TRUE(p->result && !*p->result);
  EXPECT_EQ(p->result->error(), (Error{Error::TimedOut{Error::Stage::Headers, 7000ms}}));
  EXPECT_EQ(p->result->error().text(), "no answer within 7000 ms");
  // A connection with an unanswered request must not return to the pool: a late answer would be
  // taken for the answer to the next request.
  EXPECT_EQ(f.client->idle_connections(), 0u);
}

TEST(HttpClient, SlowBodyTimesOutAndTheWholeRequestLimitBindsWhenShorter) {
  // `limit` is the one that binds, the shorter of the two. In the second case 20 s for the whole
  // request beats 60 s for the body, and the error must name the Request stage although the body
  // was being read.
  struct Case {
    std::optional<std::chrono::milliseconds> body;
    std::optional<std::chrono::milliseconds> whole;
    Error::Stage stage;
    std::chrono::milliseconds limit;
  };
  for (const auto& c : {Case{10s, std::nullopt, Error::Stage::Body, 10s},
                        Case{60s, 20s, Error::Stage::Request, 20s}}) {
    TestServer server([](const Seen&) {
      return Action{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", false, true};
    });
    Settings s;
    s.body_timeout = c.body;
    s.request_timeout = c.whole;
    Fixture f(s);
    const auto t0 = f.clock->now();
    auto p = f.start(get(server.url("/")));
    f.wait_for_deadline(t0 + c.limit);
    // With a whole-request limit the deadline is set from the start: wait until the body is
    // being read before moving the clock.
    f.run_until([&] { return server.requests() == 1; });
    f.clock->advance(c.limit);
    f.run_until([&] { return p->done; });
    ASSERT_TRUE(p->result && !*p->result);
    EXPECT_EQ(p->result->error(), (Error{Error::TimedOut{c.stage, c.limit}})) << p->result->error().text();
  }
}

TEST(HttpClient, CallersDeadlineBindsWhenEarlierThanTheClientsLimits) {
  TestServer server([](const Seen&) { return Action{"", false, true}; });
  Settings s;
  s.request_timeout = 20s;
  Fixture f(s);
  const auto t0 = f.clock->now();
  Request req = get(server.url("/"));
  // The deadline is an instant on the client's clock, not a duration. The error turns it back into
  // the time the request was given, 3000 ms, and reports it under the same stage as the client's
  // own whole-request limit.
  req.deadline = t0 + 3s;
  auto p = f.start(req);
  f.run_until([&] { return server.requests() == 1; });
  f.wait_for_deadline(t0 + 3s);
  f.clock->advance(3s);
  f.run_until([&] { return p->done; });
  ASSERT_TRUE(p->result && !*p->result);
  EXPECT_EQ(p->result->error(), (Error{Error::TimedOut{Error::Stage::Request, 3000ms}}));
}

TEST(HttpClient, StalledTlsHandshakeTimesOutAsConnecting) {
  auto pki = TestPki::make("IP:127.0.0.1");
  TempFile ca(pki.ca.cert_pem);
  // The TCP connection is accepted but the handshake never proceeds. The connect limit covers both
  // steps, so a server that stalls in TLS is reported as "no connection".
  TestServer server([](const Seen&) { return Action{}; }, pki.server, /*stall_handshake=*/true);
  Settings s;
  s.connect_timeout = 2s;
  s.ca_file = ca.path;
  Fixture f(s);
  const auto t0 = f.clock->now();
  auto p = f.start(get(server.url("/")));
  f.wait_for_deadline(t0 + 2s);
  f.run_until([&] { return server.accepted() == 1; });
  f.clock->advance(2s);
  f.run_until([&] { return p->done; });
  ASSERT_TRUE(p->result && !*p->result);
  EXPECT_EQ(p->result->error(), (Error{Error::TimedOut{Error::Stage::Connect, 2000ms}}));
  EXPECT_EQ(p->result->error().text(), "no connection within 2000 ms");
}

TEST(HttpClient, DroppedReusedConnectionIsRetriedOnlyForIdempotentMethods) {
  // The server answers the first request of each connection and drops the connection at the
  // second one without a word: the client finds its pooled connection dead after sending.
  std::mutex m;
  std::map<std::size_t, int> per_connection;
  TestServer server([&](const Seen& s) {
    std::lock_guard lock(m);
    // A new key starts at 0, so the first request on a connection brings its count to 1 and is
    // answered. From the second one on, the handler falls through to the silent close.
    if (++per_connection[s.connection] == 1) return Action{answer(200, "OK", "ok")};
    return Action{"", true};
  });
  Fixture f;
  ASSERT_TRUE(f.send(get(server.url("/warm"))));

  auto again = f.send(get(server.url("/get")));  // dropped on connection 1, sent again on 2
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(f.client->connections_opened(), 2u);

  Request post = get(server.url("/post"));
  post.method = Method::Post;
  const std::string body = "{\"drive_id\":\"d\"}";
  // The body only points at the characters of `body`, so that string must live until `send` has
  // returned.
  post.body = {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
  auto refused = f.send(post);  // dropped on connection 2: the server did see it, so no retry
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<Error::Transport>(refused.error().v)) << refused.error().text();
  EXPECT_EQ(f.client->connections_opened(), 2u);
  // Counts what reached the server. The unchanged connection count alone would not rule out a
  // second sending.
  int posts = 0;
  for (const auto& s : server.seen()) posts += s.target == "/post";
  EXPECT_EQ(posts, 1);
}

TEST(HttpClient, IdleConnectionTheServerClosedIsNotUsed) {
  // The server closes after answering but does not announce it in a header, so the client still
  // puts the connection in its pool.
  TestServer server([](const Seen&) { return Action{answer(200, "OK", "ok"), true}; });
  Fixture f;
  ASSERT_TRUE(f.send(get(server.url("/warm"))));
  EXPECT_EQ(f.client->idle_connections(), 1u);
  std::this_thread::sleep_for(50ms);  // the server's close reaches our socket (real sockets)
  // A POST is used because it is not sent again after a drop. Its success means that the dead
  // connection was noticed before anything was written to it, and not rescued by a retry.
  Request post = get(server.url("/post"));
  post.method = Method::Post;
  auto r = f.send(post);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(f.client->connections_opened(), 2u);
}

TEST(HttpClient, CancelledRequestThrowsAndClosesItsConnection) {
  TestServer server([](const Seen&) { return Action{"", false, true}; });
  Fixture f;
  asio::cancellation_signal sig;
  auto p = f.start(get(server.url("/")), &sig);
  f.run_until([&] { return server.requests() == 1; });
  // Emitted on the thread that steps `ctx`, while no handler is running, since a cancellation
  // signal does no locking of its own. The request then ends with an exception, not with an Error
  // value.
  sig.emit(asio::cancellation_type::terminal);
  f.run_until([&] { return p->done; });
  EXPECT_TRUE(runtime::is_cancellation(p->error));
  EXPECT_EQ(f.client->idle_connections(), 0u);
}

TEST(HttpClient, TlsVerifiesTheChainAndTheHostAndSendsTheServerName) {
  auto pki = TestPki::make("IP:127.0.0.1,DNS:localhost");
  TempFile ca(pki.ca.cert_pem);
  TestServer server([](const Seen&) { return Action{answer(200, "OK", "secure")}; }, pki.server);
  Settings s;
  s.ca_file = ca.path;
  {
    Fixture f(s);
    // The certificate names both the IP address and localhost, so both URLs pass the host check.
    // Connections are pooled under the host as written in the URL, so the same server reached by
    // two names needs two connections for the three requests.
    auto r = f.send(get(server.url("/", "localhost")));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "secure");
    EXPECT_EQ(server.server_name(), "localhost");
    auto by_ip = f.send(get(server.url("/")));
    ASSERT_TRUE(by_ip) << by_ip.error().text();
    ASSERT_TRUE(f.send(get(server.url("/"))));
    EXPECT_EQ(f.client->connections_opened(), 2u);  // one per host name, each reused
  }
  // Clients of the system store share its one loaded context, which does not know the test CA,
  // and a client of a CA file made between them neither adds to it nor takes from it.
  for (const bool with_ca : {false, true, false}) {
    Settings each;
    if (with_ca) each.ca_file = ca.path;
    Fixture f(each);
    auto r = f.send(get(server.url("/")));
    if (with_ca) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(std::holds_alternative<Error::Tls>(r.error().v)) << r.error().text();
    }
  }
  {
    auto other = TestPki::make("DNS:other.example");
    TempFile other_ca(other.ca.cert_pem);
    TestServer wrong_name([](const Seen&) { return Action{answer(200, "OK", "")}; }, other.server);
    Settings so;
    so.ca_file = other_ca.path;
    Fixture f(so);
    auto r = f.send(get(wrong_name.url("/")));
    ASSERT_FALSE(r);
    ASSERT_TRUE(std::holds_alternative<Error::Tls>(r.error().v)) << r.error().text();
    EXPECT_NE(r.error().text().find("TLS with 127.0.0.1 failed"), std::string::npos) << r.error().text();
  }
}

TEST(HttpClient, MissingCaFileIsRefusedWhenTheClientIsMade) {
  asio::io_context ctx;
  Settings s;
  s.ca_file = "/nonexistent/ca.pem";
  // The CA file is read while the client is made, so a bad path shows up here as a Config error
  // and not at the first request.
  auto c = Client::make(ctx.get_executor(), s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(std::holds_alternative<Error::Config>(c.error().v));
  EXPECT_TRUE(c.error().text().starts_with("cannot load CA file \"/nonexistent/ca.pem\": ")) << c.error().text();
}

TEST(HttpClient, BadUrlsAndUnreachableServers) {
  Fixture f;
  // In order: an unsupported scheme, an empty host, no scheme at all, a user name and password in
  // the URL, and port 0. Each is refused as an invalid URL, without a connection error.
  for (const std::string url : {"ftp://host/x", "http://", "no scheme", "http://user:pw@127.0.0.1/", "http://127.0.0.1:0/"}) {
    auto r = f.send(get(url));
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(std::holds_alternative<Error::InvalidUrl>(r.error().v)) << url << ": " << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("invalid URL \"")) << r.error().text();
  }
  // A port nobody listens on.
  std::uint16_t port = 0;
  {
    // Borrows a free port: the server binds one and gives it up at the end of the block, so the
    // connection attempt that follows is refused.
    TestServer gone([](const Seen&) { return Action{}; });
    port = gone.port();
  }
  auto r = f.send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<Error::Connect>(r.error().v)) << r.error().text();
  // Only the start is compared, because the rest is the system's own wording.
  EXPECT_TRUE(r.error().text().starts_with("cannot connect to 127.0.0.1:" + std::to_string(port) + ": "))
      << r.error().text();
}

TEST(HttpClient, HostHeaderAndCallerHeadersThatTheClientOwns) {
  EXPECT_EQ(host_header("https://acct.r2.example/bucket/k"), "acct.r2.example");
  // The scheme's default port is left out, while any other port is kept, and an IPv6 address keeps
  // its brackets.
  EXPECT_EQ(host_header("https://acct.r2.example:443/b"), "acct.r2.example");
  EXPECT_EQ(host_header("http://127.0.0.1:9000/b"), "127.0.0.1:9000");
  EXPECT_EQ(host_header("http://[::1]:8080/"), "[::1]:8080");
  EXPECT_FALSE(host_header("mailto:x@y"));

  TestServer server([](const Seen&) { return Action{answer(200, "OK", "")}; });
  Fixture f;
  Request req = get(server.url("/"));
  req.method = Method::Put;
  const std::string body = "abc";
  req.body = {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
  // The two headers are treated differently. A Host from the caller replaces the computed one, but
  // Content-Length is always taken from the real body, 3 bytes here; sent as 999 it would leave
  // the server waiting for 996 more.
  req.headers = {{"Host", "signed.example"}, {"Content-Length", "999"}};
  ASSERT_TRUE(f.send(req));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Host"), "signed.example");
  EXPECT_EQ(seen[0].header("Content-Length"), "3");
  EXPECT_EQ(seen[0].body, "abc");
}

// The client and URL are taken by value so that they live in the coroutine frame, since the
// caller's temporaries are gone before it finishes. `ok` is a reference, so the counter must
// outlive the task; it is atomic because tasks on several threads add to it.
asio::awaitable<void> fetch_many(std::shared_ptr<Client> c, std::string url, int n, std::atomic<int>& ok) {
  for (int i = 0; i < n; ++i) {
    Request r = get(url);
    auto res = co_await c->request(r);
    if (res && res->status == 200 && res->body.size() == 4096) ++ok;
  }
}

TEST(HttpClient, ManyTasksShareOneClientOnSeveralThreads) {
  TestServer server([](const Seen&) { return Action{answer(200, "OK", std::string(4096, 'z'))}; });
  runtime::Runtime rt({.threads = 4, .blocking_threads = 1});
  Settings s;
  s.max_idle_per_host = 4;
  s.header_timeout = 30s;  // real clock: never reached, but exercises the watchdogs
  auto client = Client::make(rt.executor(), s);
  ASSERT_TRUE(client);
  std::atomic<int> ok{0};
  std::vector<runtime::TaskHandle> tasks;
  for (int t = 0; t < 12; ++t) {
    tasks.push_back(runtime::spawn_task(rt.executor(), fetch_many(*client, server.url("/x"), 10, ok), "fetch"));
  }
  // Joins every task before the counter is read, and before the client, server and counter they
  // use go out of scope.
  for (auto& t : tasks) rt.block_on(t.join());
  // 12 tasks with 10 requests each; an answer counts only with status 200 and all 4096 bytes, so
  // mixed-up answers or failures lower the sum.
  EXPECT_EQ(ok.load(), 120);
  // Up to 12 connections may be open at once, but no more than `max_idle_per_host` of them may be
  // kept once their requests are done.
  EXPECT_LE((*client)->idle_connections(), 4u);
  EXPECT_LT((*client)->connections_opened(), 120u);  // some requests went on reused connections
}

TEST(HttpClient, ErrorTexts) {
  struct Case {
    Error error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{Error::InvalidUrl{"a b", "bad"}}, "invalid URL \"a b\": bad"},
      {{Error::Resolve{"nowhere.example", "host not found"}}, "cannot resolve nowhere.example: host not found"},
      {{Error::Connect{"h:1", "refused"}}, "cannot connect to h:1: refused"},
      {{Error::Tls{"h", "certificate verify failed"}}, "TLS with h failed: certificate verify failed"},
      {{Error::TimedOut{Error::Stage::Connect, 2000ms}}, "no connection within 2000 ms"},
      {{Error::TimedOut{Error::Stage::Headers, 5000ms}}, "no answer within 5000 ms"},
      {{Error::TimedOut{Error::Stage::Body, 60000ms}}, "answer body not read within 60000 ms"},
      {{Error::TimedOut{Error::Stage::Request, 15000ms}}, "request not done within 15000 ms"},
      {{Error::Transport{"reset"}}, "connection failed: reset"},
      {{Error::Malformed{"bad version"}}, "malformed answer: bad version"},
      {{Error::TooLarge{10, 404, {}}}, "answer body over 10 bytes (status 404)"},
      {{Error::Config{"cannot load the system CA store: x"}}, "cannot load the system CA store: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
  EXPECT_TRUE((Error{Error::TimedOut{Error::Stage::Body, 1ms}}).is_timeout());
  EXPECT_FALSE((Error{Error::Transport{"x"}}).is_timeout());
  EXPECT_EQ(standard_reason(500), "Internal Server Error");
  EXPECT_EQ(standard_reason(429), "Too Many Requests");
  // A status without a known phrase gives an empty string, not an error.
  EXPECT_EQ(standard_reason(799), "");
  EXPECT_EQ(method_name(Method::Delete), "DELETE");
  // This is the property that decides whether a request dropped on a reused connection is sent
  // again: PUT may be, POST may not.
  EXPECT_FALSE(is_idempotent(Method::Post));
  EXPECT_TRUE(is_idempotent(Method::Put));
}

}  // namespace
}  // namespace vorn::net
