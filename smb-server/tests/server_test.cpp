#include "vorn/smb_server/server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "vorn/smb_server/testing/async_support.h"
#include "vorn/smb_server/testing/folder_backend.h"
#include "state.h"
#include "vorn/smb_server/testing/test_support.h"
#include "proto/auth.h"
#include "vorn/runtime/clock.h"
#include "vorn/runtime/runtime.h"

namespace vorn::smb_server {
namespace {

using testing::eventually;
using testing::run_sync;

const asio::ip::tcp::endpoint loopback{asio::ip::make_address_v4("127.0.0.1"), 0};

Share share(std::string name) { return Share::make(std::move(name), NotSupportedBackend{}); }

TEST(BuildErrorTest, Texts) {
  struct Case {
    BuildError error;
    std::string_view text;
  };
  const Case cases[] = {
      {{BuildError::MissingListenAddr{}}, "listen address must be set"},
      {{BuildError::DuplicateShare{"data"}}, "share `data` is declared more than once"},
      {{BuildError::PublicMixedWithUsers{"s"}},
       "share `s` mixes .public()/.public_read_only() with explicit .user(...) entries"},
      {{BuildError::DoublePublic{"s"}}, "share `s` calls `.public*()` more than once"},
      {{BuildError::UnknownUser{"s", "bob"}}, "share `s` references unknown user `bob`"},
      {{BuildError::DuplicateUser{"bob"}}, "user `bob` is registered twice"},
      {{BuildError::ReservedUserName{"Anonymous"}},
       "user name `Anonymous` is reserved (use .public()/.public_read_only() for anonymous)"},
      {{BuildError::EmptyUserName{}}, "user name must be non-empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(SmbServerBuilderTest, ChecksInTheirOrder) {
  struct Case {
    const char* name;
    std::function<std::expected<SmbServer, BuildError>()> build;
    BuildError expected;
  };
  const Case cases[] = {
      {"reserved name, any case",
       [] { return SmbServer::builder().listen(loopback).user("Anonymous", "x").build(); },
       {BuildError::ReservedUserName{"Anonymous"}}},
      {"empty user before a missing listen address",
       [] { return SmbServer::builder().user("", "x").build(); },
       {BuildError::EmptyUserName{}}},
      {"user checks before share checks",
       [] {
         return SmbServer::builder().user("", "x").share(share("a")).share(share("A")).build();
       },
       {BuildError::EmptyUserName{}}},
      {"duplicate share names the later one as written",
       [] { return SmbServer::builder().listen(loopback).share(share("Data")).share(share("data")).build(); },
       {BuildError::DuplicateShare{"data"}}},
      {"unknown user",
       [] {
         return SmbServer::builder().listen(loopback).user("vorn", "pw")
             .share(share("s").user("bob", Access::Read)).build();
       },
       {BuildError::UnknownUser{"s", "bob"}}},
      {"missing listen address after the rest passes",
       [] { return SmbServer::builder().user("vorn", "pw").share(share("s").user("vorn", Access::ReadWrite)).build(); },
       {BuildError::MissingListenAddr{}}},
  };
  for (const auto& c : cases) {
    auto built = c.build();
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error(), c.expected) << c.name << ": " << built.error().text();
  }
}

TEST(SmbServerBuilderTest, RepeatedUserKeepsItsPlaceAndTakesTheNewerPassword) {
  auto built = SmbServer::builder()
                   .listen(loopback)
                   .netbios_name("VORN")
                   .user("vorn", "first")
                   .user("vorn", "second")
                   .share(share("Vorn").user("vorn", Access::ReadWrite))
                   .build();
  ASSERT_TRUE(built.has_value());
  const ServerState& st = *built->state();
  ASSERT_EQ(st.users.size(), 1u);
  EXPECT_EQ(st.users.at("vorn"), UserCreds::from_password("second"));
  EXPECT_EQ(st.netbios_name, "VORN");
  EXPECT_EQ(st.max_read, 1u << 20);
  EXPECT_TRUE(st.shares.by_name.contains("vorn"));
  EXPECT_EQ(st.shares.by_name.at("vorn")->name, "Vorn");
  EXPECT_EQ(st.server_guid[6] >> 4, 4);  // a version-4 UUID
  EXPECT_GT(st.start_time, 0u);
}

TEST(SmbServerBuilderTest, NetbiosNameFallsBackToHostnameThenSmbserver) {
  const char* saved = std::getenv("HOSTNAME");
  const std::string keep = saved ? saved : "";
  ::setenv("HOSTNAME", "", 1);
  EXPECT_EQ(SmbServer::builder().listen(loopback).build()->state()->netbios_name, "SMBSERVER");
  ::unsetenv("HOSTNAME");
  EXPECT_EQ(SmbServer::builder().listen(loopback).build()->state()->netbios_name, "SMBSERVER");
  ::setenv("HOSTNAME", "mac-mini", 1);
  EXPECT_EQ(SmbServer::builder().listen(loopback).build()->state()->netbios_name, "mac-mini");
  if (saved) ::setenv("HOSTNAME", keep.c_str(), 1);
  else ::unsetenv("HOSTNAME");
}

TEST(SmbServerTest, BindTwiceBindsOnceAndServeStopsOnShutdown) {
  auto server = SmbServer::builder().listen(loopback).build();
  ASSERT_TRUE(server.has_value());
  asio::io_context io;
  auto task = [&]() -> asio::awaitable<void> {
    auto a = co_await server->bind();
    auto b = co_await server->bind();
    EXPECT_TRUE(a.has_value());
    EXPECT_EQ(a, b);
    EXPECT_NE(a->port(), 0);
    server->shutdown();
    auto served = co_await server->serve();
    EXPECT_TRUE(served.has_value());
  };
  auto f = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  f.get();
}

TEST(SmbServerTest, ServeWithoutBindBindsByItself) {
  auto server = SmbServer::builder().listen(loopback).build();
  asio::io_context io;
  auto task = [&]() -> asio::awaitable<void> {
    server->shutdown();
    auto served = co_await server->serve();
    EXPECT_TRUE(served.has_value());
  };
  auto f = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  f.get();
}

// A client whose connection is open when the server stops: the connection is ended, and `serve`
// returns only after it has.
TEST(SmbServerTest, ShutdownEndsOpenConnectionsAndServeReturnsAfterThem) {
  testing::CapturedEvents events;
  auto server = SmbServer::builder().listen(loopback).build();
  ASSERT_TRUE(server.has_value());
  runtime::Runtime rt({.threads = 2, .blocking_threads = 1});
  auto port = rt.block_on(server->bind());
  ASSERT_TRUE(port.has_value());
  auto served = asio::co_spawn(rt.io(), server->serve(), asio::use_future);

  asio::io_context client_io;
  asio::ip::tcp::socket client(client_io);
  client.connect(*port);
  events.wait_for("smb_server::conn: connection accepted");

  server->shutdown();
  EXPECT_TRUE(served.get().has_value());
  EXPECT_TRUE(events.contains("smb_server::conn: connection closed"));
  // The server's side is gone.
  std::uint8_t byte = 0;
  boost::system::error_code ec;
  asio::read(client, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  server->shutdown();  // again: nothing more
}

// An ECHO, framed, and whether the socket answers it (false when the server closed it).
bool echo_answered(asio::ip::tcp::socket& s) {
  Bytes framed;
  encode_frame(testing::message(testing::request_header(Command::Echo, 1), testing::hx("04 00 00 00")),
               framed);
  boost::system::error_code ec;
  asio::write(s, asio::buffer(framed.data(), framed.size()), ec);
  std::array<std::uint8_t, 4> head{};
  asio::read(s, asio::buffer(head), ec);
  return !ec;
}

struct RunningServer {
  explicit RunningServer(ServerLimits limits, std::shared_ptr<runtime::Clock> clock = nullptr)
      : server(*SmbServer::builder().listen(loopback).limits(limits).build()) {
    if (clock) server.state()->clock = std::move(clock);
    port = *rt.block_on(server.bind());
    served = asio::co_spawn(rt.io(), server.serve(), asio::use_future);
  }
  ~RunningServer() {
    server.shutdown();
    EXPECT_TRUE(served.get().has_value());
  }
  asio::ip::tcp::socket connect() {
    asio::ip::tcp::socket s(client_io);
    s.connect(port);
    return s;
  }

  runtime::Runtime rt{{.threads = 2, .blocking_threads = 1}};
  SmbServer server;
  asio::ip::tcp::endpoint port;
  std::future<IoResult> served;
  asio::io_context client_io;
};

// Connections past the server's limit are closed as soon as they are accepted, logged once until
// one is served again; a connection that ends gives room.
TEST(SmbServerTest, ConnectionsPastTheLimitAreClosedAtOnce) {
  testing::CapturedEvents events;
  ServerLimits limits;
  limits.connections = 2;
  RunningServer s(limits);
  auto a = s.connect();
  auto b = s.connect();
  events.wait_for("smb_server::conn: connection accepted", 2);
  auto c = s.connect();
  auto d = s.connect();
  EXPECT_FALSE(echo_answered(c));
  EXPECT_FALSE(echo_answered(d));
  EXPECT_TRUE(echo_answered(a));
  EXPECT_EQ(events.count("connection limit reached"), 1u);
  a.close();
  events.wait_for("smb_server::conn: connection closed");
  auto e = s.connect();
  EXPECT_TRUE(echo_answered(e));
  EXPECT_TRUE(echo_answered(b));
  EXPECT_EQ(events.count("smb_server::conn: connection accepted"), 3u);
}

// With no descriptor left the accept loop rests (on the server's clock) instead of retrying at
// once, and says so once; the connection waiting in the backlog is served once it can be.
TEST(SmbServerTest, AcceptRestsWhenDescriptorsRunOut) {
  testing::CapturedEvents events;
  auto clock = std::make_shared<runtime::ManualClock>();
  RunningServer s(ServerLimits{}, clock);
  // One connection served first takes every road the rest will take (the sanitizers' type
  // checks are made once per type, and later ones need a descriptor of their own).
  auto warm = s.connect();
  ASSERT_TRUE(echo_answered(warm));
  asio::ip::tcp::socket client(s.client_io);
  client.open(asio::ip::tcp::v4());
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  // From here no descriptor can be made in this process, so the server cannot accept.
  rlimit none = before;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  client.connect(s.port);
  // The served connection's deadline sleeps on the clock too.
  const bool settled = eventually(
      [&] { return clock->sleepers() == 2 || events.count("accept failed") > 1; });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(settled);
  EXPECT_EQ(clock->sleepers(), 2u);
  EXPECT_EQ(events.count("accept failed"), 1u);
  EXPECT_TRUE(events.contains("out of descriptors; accepting rests"));
  clock->advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(echo_answered(client));
  EXPECT_TRUE(events.contains("smb_server::server: accepting again"));
  EXPECT_EQ(events.count("accept failed"), 1u);
}

TEST(UserCredsTest, NtHashIsMd4OfTheUtf16Password) {
  // The well-known NT hash of "password".
  EXPECT_EQ(testing::to_hex(UserCreds::from_password("password").nt_hash.expose()),
            "8846f7eaee8fb117ad06bdd830b7586c");
  EXPECT_EQ(testing::to_hex(UserCreds::from_password("").nt_hash.expose()),
            "31d6cfe0d16ae931b73c59d7e0c089c0");
}

TEST(SigningTest, MacCoversTheHeaderWithAZeroSignature) {
  Bytes msg(64, 0x11);
  const Key16 key{1, 2, 3};
  const auto before = compute_mac_zeroed_signature(msg, key, SigningAlgo::HmacSha256);
  std::fill(msg.begin() + 48, msg.end(), 0xee);
  EXPECT_EQ(compute_mac_zeroed_signature(msg, key, SigningAlgo::HmacSha256), before);
  ASSERT_TRUE(sign(msg, key, SigningAlgo::AesCmac).has_value());
  EXPECT_TRUE(verify(msg, key, SigningAlgo::AesCmac).has_value());
  msg[10] ^= 1;
  EXPECT_EQ(verify(msg, key, SigningAlgo::AesCmac).error().text(), "crypto failure: signature mismatch");
  Bytes short_msg(63, 0);
  EXPECT_EQ(sign(short_msg, key, SigningAlgo::HmacSha256).error().text(),
            "crypto failure: message too short to sign");
  EXPECT_EQ(verify(short_msg, key, SigningAlgo::HmacSha256).error().text(),
            "crypto failure: message too short to verify");
  const Key16 session{9};
  std::array<std::uint8_t, 64> preauth{};
  EXPECT_NE(signing_key_30(session), signing_key_311(session, preauth));
}

TEST(SpnegoTest, InitTokenIsTheFixedThirtyBytes) {
  EXPECT_EQ(testing::to_hex(spnego_init_token()),
            "601c06062b0601050502a0123010a00e300c060a2b06010401823702020a");
}

}  // namespace
}  // namespace vorn::smb_server
