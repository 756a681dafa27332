// The credentials source against the account-service fixture (tools/account/fixture.py) that
// scripts/test starts on 127.0.0.1. Fails when the fixture's address is not in the environment
// (skips with VORN_ALLOW_PEER_SKIP).
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn/testing/log.h"
#include "vorn/testing/peer.h"
#include "vorn/base/hex.h"
#include "vorn/storage/credentials/credentials.h"
#include "vorn/storage/credentials/server.h"
#include "vorn/storage/drive_keys.h"

namespace vorn::storage {
namespace {

namespace asio = boost::asio;

// An empty variable counts as unset, so a blank value left by a script is not taken for an
// address.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Each test registers its own drive and token with the fixture through control messages, then
// points a ServerSource at the same address. The control client and the sources share `io`, which
// is driven from run(), so nothing moves on between two run() calls.
struct AccountPeer : ::testing::Test {
  asio::io_context io;
  std::string url, token, drive;
  std::shared_ptr<net::Client> control_client;

  void SetUp() override {
    auto u = env("VORN_TEST_ACCOUNT_URL");
    // This has to come before the next line, which dereferences `u`.
    VORN_NEED_PEER(u.has_value(), "the account-service fixture is not running");
    url = *u;
    // A drive and token of this test's own: tests run at once against one fixture.
    std::array<std::uint8_t, 8> r{};
    arc4random_buf(r.data(), r.size());
    drive = std::string("drive-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + base::hex::encode(r);
    token = "device-token-" + base::hex::encode(r);
    control_client = *net::Client::make(io.get_executor(), {});
    // Registers the pair before a test asks for credentials, so the fixture can tell this token
    // from a wrong one.
    control("/_control/drive", R"({"drive":")" + drive + R"(","token":")" + token + R"("})");
  }

  // Drives one coroutine to its end on the calling thread, then returns its value or rethrows what
  // it threw. It steps the context one handler at a time and stops once the outcome is known, so
  // other queued work may wait for the next call.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr failed;
    // On an exception the value argument is just a filler, so `out` stays empty and `failed` ends
    // the loop.
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
      failed = e;
      if (!e) out.emplace(std::move(v));
    });
    // A context that ran out of work is stopped, and run_one() would then return at once without
    // running anything. The coroutine queued above starts in the loop, after this reset.
    io.restart();
    while (!out && !failed) io.run_one();
    if (failed) std::rethrow_exception(failed);
    return std::move(*out);
  }

  // Sends one control message and expects 204. The ASSERT macros return from this function alone,
  // so after a failure the test is marked failed but its caller goes on.
  void control(const std::string& path, const std::string& json) {
    net::Request r;
    r.method = net::Method::Post;
    r.url = url + path;
    r.headers.push_back({"Content-Type", "application/json"});
    // The span points into `json`, which stays alive until run() has the answer.
    r.body = std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    auto res = run(control_client->request(r));
    ASSERT_TRUE(res) << res.error().text();
    ASSERT_EQ(res->status, 204u) << path;
  }
  // The next credentials answer, as given.
  void script(unsigned status, const std::string& body, const std::string& headers = "{}") {
    // (Each control message names this test's drive.)
    const auto hex = base::hex::encode(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    // The body travels as hex, so quotes and bytes that are not valid UTF-8 pass through the JSON
    // message unchanged. `headers` is already a JSON object and goes in as it stands.
    control("/_control/creds",
            "{\"drive\":\"" + drive + "\",\"status\":" + std::to_string(status) + ",\"body_hex\":\"" + hex + "\",\"headers\":" + headers + "}");
  }

  // Without `tok` the source carries the token registered in SetUp; a test passes another one to
  // be refused.
  std::shared_ptr<ServerSource> source(std::string base, std::optional<std::string> tok = std::nullopt) {
    return std::make_shared<ServerSource>(io.get_executor(), std::move(base), drive,
                                          model::DeviceToken::from(tok.value_or(token)));
  }
  std::string fetch_error(ServerSource& s) {
    auto r = run(s.fetch());
    return r ? "ok" : r.error().text();
  }
};

TEST_F(AccountPeer, IssuesAScopedSetWithItsLocationEdgeAndExpiry) {
  // The trailing slashes are cut from the base, so a path that starts with a slash can be appended
  // to it.
  auto s = source(url + "///");
  EXPECT_EQ(s->base_url(), url);
  EXPECT_EQ(s->describe(), "vorn-server credentials for drive " + drive);
  const auto before = server_creds::fetches();
  const auto sent_at = runtime::real_clock()->now();
  auto r = run(s->fetch());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(server_creds::fetches(), before + 1);
  EXPECT_FALSE(r->access_key_id.expose().empty());
  EXPECT_TRUE(r->session_token.has_value());
  ASSERT_TRUE(r->location);
  EXPECT_EQ(r->location->bucket, "vorn-test-bucket");
  EXPECT_EQ(r->location->account_id, "testaccount");
  EXPECT_FALSE(r->location->jurisdiction);
  ASSERT_TRUE(r->edge);
  // rfind with position 0 can match just at the start, which makes this a prefix check; the port
  // is left open.
  EXPECT_EQ(r->edge->url.rfind("http://127.0.0.1:", 0), 0u);
  ASSERT_TRUE(r->expires);
  // The set lasts 3600 s from a moment between sending and now, so the expiry is bounded on both
  // sides. If it was sent at second 10 and this check runs at second 12, the expiry must lie from
  // 3610 to 3612.
  EXPECT_GE(*r->expires, sent_at + std::chrono::seconds(3600));
  EXPECT_LE(*r->expires, runtime::real_clock()->now() + std::chrono::seconds(3600));
}

TEST_F(AccountPeer, RefusedTokenAndRotation) {
  const auto before = server_creds::fetches();
  auto s = source(url, "stale token");
  EXPECT_EQ(fetch_error(*s), "this Mac is signed out of Vorn: device token not recognised. Sign in again.");
  EXPECT_EQ(server_creds::fetches(), before + 1) << "failed requests count too";
  // The app rotates the token: the same source uses the new value at its next request.
  control("/_control/token", R"({"drive":")" + drive + R"(","token":"rotated token"})");
  auto handle = model::DeviceToken::from("stale token");
  auto rotating = std::make_shared<ServerSource>(io.get_executor(), url, drive, handle);
  EXPECT_NE(fetch_error(*rotating), "ok");
  // The source was built before this call, so its next fetch succeeds just because set() on the
  // handle changes the token that source sends.
  handle.set("rotated token");
  EXPECT_EQ(fetch_error(*rotating), "ok");
}

TEST_F(AccountPeer, RefusalTexts) {
  // These sit on both sides of the length limit for a request id: 64 characters are quoted in the
  // text, 65 are left out. The cases also leave out "a_b" and an empty id.
  const std::string id64(64, 'a'), id65(65, 'a');
  struct Case {
    unsigned status;
    std::string body;
    std::string headers;
    std::string expect;
  };
  // A non-empty `error` text is lifted out of the body; an empty or numeric one leaves the body
  // quoted whole. The byte ff becomes the replacement character, ef bf bd. In the body without
  // `bucket`, column 102 is the closing brace, the first point where the member is known to be
  // missing.
  const Case cases[] = {
      {401, R"({"error":"session ended"})", "{}", "this Mac is signed out of Vorn: session ended. Sign in again."},
      {401, "plain words", "{}", "this Mac is signed out of Vorn: plain words. Sign in again."},
      {500, "boom", R"({"x-request-id":"abc-123"})", "the credentials service answered 500 Internal Server Error: boom (request abc-123)"},
      {500, "boom", R"({"x-request-id":")" + id64 + R"("})",
       "the credentials service answered 500 Internal Server Error: boom (request " + id64 + ")"},
      {500, "boom", R"({"x-request-id":")" + id65 + R"("})", "the credentials service answered 500 Internal Server Error: boom"},
      {500, "boom", R"({"x-request-id":"a_b"})", "the credentials service answered 500 Internal Server Error: boom"},
      {500, "boom", R"({"x-request-id":""})", "the credentials service answered 500 Internal Server Error: boom"},
      {403, R"({"error":""})", R"({"x-request-id":""})", R"(the credentials service answered 403 Forbidden: {"error":""})"},
      {429, R"({"error":7})", R"({"x-request-id":""})", R"(the credentials service answered 429 Too Many Requests: {"error":7})"},
      {503, "bad \xff bytes", R"({"x-request-id":""})",
       "the credentials service answered 503 Service Unavailable: bad \xef\xbf\xbd bytes"},
      {200, R"({"access_key_id":"k","secret_access_key":"s","session_token":"t","expires_in_secs":1,"account_id":"a"})",
       "{}", url + "/v1/creds returned unreadable JSON: missing field `bucket` at line 1 column 102"},
      {200, "not json", "{}", url + "/v1/creds returned unreadable JSON: syntax error at line 1 column 1"},
  };
  auto s = source(url);
  // script() sets the next answer, so it has to precede each fetch. One source serves all the
  // cases, which also shows that a refusal does not spoil the request after it.
  for (const auto& c : cases) {
    script(c.status, c.body, c.headers);
    auto got = fetch_error(*s);
    EXPECT_EQ(got, c.expect) << c.status << " " << c.body;
  }
  // Null and missing optional members are accepted.
  script(200, R"({"access_key_id":"k","secret_access_key":"s","session_token":"t","expires_in_secs":0,)"
              R"("bucket":"b","account_id":"a","jurisdiction":null,"edge":null})");
  // The lifetime of 0 s is accepted as well: the source hands the set over and does not judge
  // whether it is still of use.
  auto r = run(s->fetch());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->edge);
  EXPECT_FALSE(r->location->jurisdiction);
}

TEST_F(AccountPeer, SecretsNeverReachTheLog) {
  vorn::testing::CapturedLog logs{spdlog::level::trace};
  // The level goes down to trace before the first fetch, so the most detailed lines are searched
  // too.
  spdlog::set_level(spdlog::level::trace);
  auto s = source(url);
  Refreshing cache(s);
  auto r = run(cache.fetch());
  ASSERT_TRUE(r) << r.error().text();
  auto stale = source(url, "a stale device token");
  Refreshing refused(stale);
  auto e = run(refused.fetch());
  ASSERT_FALSE(e);
  const auto text = logs.text() + e.error().text() + r->debug();
  // The search below would pass on an empty log, so this first proves that the capture holds the
  // line for the issued set.
  EXPECT_NE(logs.count("credentials issued"), 0u);
  for (const auto& secret : {token, std::string("a stale device token"), r->access_key_id.expose(),
                             r->secret_access_key.expose(), r->session_token->expose(), r->edge->token.expose()})
    EXPECT_EQ(text.find(secret), std::string::npos) << "a secret reached the log or a text";
}

TEST_F(AccountPeer, TheKeysAnswerReadsMergesAndMakesAKeyring) {
  // 64 hex digits make 32 bytes. The second key is in capitals to show that upper case is read as
  // well, and the extra `rotated_at` member below must not stop the reading.
  const std::string k1(64, 'a'), k2(64, 'B');
  control("/_control/keys", R"({"drive":")" + drive + R"(","keys":{"sealed":true,"current":2,"keys":[{"version":1,"key":")" +
                                k1 + R"("},{"version":2,"key":")" + k2 + R"("}],"rotated_at":"later"}})");
  // Returns a value, so it cannot use the ASSERT macros. A failed request is reported and gives an
  // empty response, which the status checks after it then refuse.
  auto get_keys = [&](const std::string& bearer) {
    net::Request r;
    r.url = url + "/v1/drives/" + drive + "/keys";
    r.headers.push_back({"Authorization", "Bearer " + bearer, true});
    r.max_body_bytes = drive_keys_max_bytes;
    auto res = run(control_client->request(r));
    EXPECT_TRUE(res) << res.error().text();
    return res ? *res : net::Response{};
  };
  EXPECT_EQ(get_keys("wrong").status, 401u);
  auto res = get_keys(token);
  ASSERT_EQ(res.status, 200u);
  auto keys = read_drive_keys(std::string_view(reinterpret_cast<const char*>(res.body.data()), res.body.size()));
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(*keys, (DriveKeys{true, 2, {{1, k1}, {2, k2}}}));
  // Version 1 is held already with the same key, so taking it in again is no conflict. Version 2
  // is added and becomes the current one, which is why the sealer below has version 2.
  auto held = DriveKeys{true, 1, {{1, k1}}}.merged(*keys);
  EXPECT_TRUE(held.conflicts.empty());
  auto ring = held.keys.keyring(std::span(reinterpret_cast<const std::uint8_t*>(drive.data()), drive.size()));
  // The first test rules out an error, the second an empty result.
  ASSERT_TRUE(ring && *ring);
  EXPECT_EQ((*ring)->sealer()->version(), 2u);
}

}  // namespace
}  // namespace vorn::storage
