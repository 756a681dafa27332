// The C++ client against vorn-volume-testd: the handshake with and without a key, a daemon that
// cannot prove the key, and plain calls; and against listeners of the test's own that never
// answer or close, for time-outs and closed connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "vorn/fskit/channel.h"
#include "vorn/fskit_module/client.h"
#include "test_daemon.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::fskit_module {
namespace {

// Points the key lookup at a folder under the test's temporary directory, so the result depends on
// what the test stored there. Every other option keeps its default.
ClientOptions options_for(const std::string& keychain) {
  ClientOptions o;
  o.keychain_folder = keychain;
  return o;
}

TEST(DaemonClientPeer, WithoutAKeyAndWithOne) {
  vorn::testing::TempDir dir;
  TestDaemon keyless(dir.path() + "/a", false);
  auto c = DaemonClient::connect("127.0.0.1", keyless.port(), options_for(dir.path() + "/no-keychain"));
  ASSERT_TRUE(c.has_value()) << c.error().text();
  ASSERT_TRUE((*c)->authenticate().has_value());  // no item: no handshake
  auto hello = (*c)->call("hello");
  ASSERT_TRUE(hello.has_value()) << hello.error().text();
  // Item 2 is the volume's root in the protocol, which is why the calls below ask for id 2.
  EXPECT_NE(hello->ok.find("\"root\":2"), std::string::npos);
  auto root = (*c)->call("getattr", R"({"id":2})");
  ASSERT_TRUE(root.has_value()) << root.error().text();
  auto attr = WireAttr::from_json(root->ok);
  ASSERT_TRUE(attr.has_value()) << attr.error();
  EXPECT_EQ(attr->id, 2u);
  EXPECT_EQ(attr->kind, WireKind::Directory);
  auto stale = (*c)->call("getattr", R"({"id":77})");
  ASSERT_FALSE(stale.has_value());
  // The next lines dereference remote(), so a null has to end the test here.
  ASSERT_NE(stale.error().remote(), nullptr);
  EXPECT_EQ(stale.error().remote()->errno_name, "ESTALE");
  EXPECT_EQ(stale.error().remote()->message, "unknown item 77");

  // Both daemons run until the test ends, so each gets a folder of its own for its data and key
  // file.
  TestDaemon keyed(dir.path() + "/b", true);
  const std::string keychain = dir.path() + "/keychain";
  ASSERT_TRUE(platform::keychain::add_generic_password(fskit::channel::keychain_service, keyed.key(), keychain));
  auto k = DaemonClient::connect("127.0.0.1", keyed.port(), options_for(keychain));
  ASSERT_TRUE(k.has_value());
  // Connecting does not run the handshake. The same getattr on the same connection gets EPERM here
  // and succeeds after authenticate().
  auto before = (*k)->call("getattr", R"({"id":2})");
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().remote()->errno_name, "EPERM");
  auto proved = (*k)->authenticate();
  ASSERT_TRUE(proved.has_value()) << proved.error().text();
  EXPECT_TRUE((*k)->call("getattr", R"({"id":2})").has_value());

  // A keychain whose key is not the daemon's: whatever answers cannot prove it holds ours.
  const std::string wrong = dir.path() + "/wrong";
  std::vector<std::uint8_t> other(32, 7);
  ASSERT_TRUE(platform::keychain::add_generic_password(fskit::channel::keychain_service, other, wrong));
  // Connecting succeeds with the wrong key too; the mismatch only shows in authenticate(), as the
  // client's own protocol error and not an errno from the daemon.
  auto w = DaemonClient::connect("127.0.0.1", keyed.port(), options_for(wrong));
  ASSERT_TRUE(w.has_value());
  auto refused = (*w)->authenticate();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "protocol error: whatever answers on the port cannot prove it is Vorn's daemon");
}

// A listener of the test's own on 127.0.0.1 that accepts and then does what `with` says.
class Mute {
 public:
  // Binds with port 0, so the system picks a free port, which getsockname reads back. Listening
  // starts before the thread does, so a client can connect as soon as the constructor returns. One
  // connection is accepted, and the handler must close its descriptor.
  explicit Mute(std::function<void(int)> with) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    // Copies the handler, because the constructor's parameter may be gone before accept returns.
    thread_ = std::thread([this, with] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) with(c);
    });
  }
  // Shutting the listener down wakes an accept that is still blocked. The join then waits for the
  // handler, so whatever the handler blocks on must be released first.
  ~Mute() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(DaemonClientPeer, TimeOutsAndClosedConnections) {
  // Declared outside the block so that it outlives the listener whose handler waits on it.
  std::promise<void> done;
  auto finished = done.get_future();
  {
    Mute silent([&](int c) {
      finished.wait();
      ::close(c);
    });
    auto c = DaemonClient::connect("127.0.0.1", silent.port());
    ASSERT_TRUE(c.has_value());
    (*c)->set_request_timeout(std::chrono::milliseconds(100));
    auto r = (*c)->call("hello");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "vorn-fskitd did not answer hello in time");
    // Calls outstanding when the connection closes all fail with `closed`.
    (*c)->set_request_timeout(std::chrono::seconds(60));
    // The async policy forces real threads; deferred calls would not start until get(), after the
    // close. With a limit of 60 s, the error checked below cannot be a time-out.
    auto a = std::async(std::launch::async, [&] { return (*c)->call("getattr", R"({"id":2})"); });
    auto b = std::async(std::launch::async, [&] { return (*c)->call("statfs"); });
    // Gives both requests time to go out. One that starts late fails with the same text, as the
    // call after the close shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*c)->close_connection();
    for (auto* f : {&a, &b}) {
      auto got = f->get();
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "the connection to vorn-fskitd closed");
    }
    EXPECT_EQ((*c)->call("hello").error().text(), "the connection to vorn-fskitd closed");
    // Must come before the block ends, or joining the handler would never finish.
    done.set_value();
  }
  // The daemon's side closing fails the outstanding call too.
  Mute closer([](int c) {
    // Waiting for request bytes makes the close land while the call is outstanding, not before it.
    char buf[64];
    (void)::recv(c, buf, sizeof buf, 0);
    ::close(c);
  });
  auto c = DaemonClient::connect("127.0.0.1", closer.port());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->call("hello").error().text(), "the connection to vorn-fskitd closed");
}

TEST(DaemonClientPeer, NothingListening) {
  int port = 0;
  {
    // Borrows a free port from the system and gives it back at the end of the block, leaving a
    // port number with no listener behind it.
    Mute gone([](int c) { ::close(c); });
    port = gone.port();
    auto c = DaemonClient::connect("127.0.0.1", gone.port());  // takes the one accept
  }
  auto c = DaemonClient::connect("127.0.0.1", static_cast<std::uint16_t>(port));
  ASSERT_FALSE(c.has_value());
  // Finding the prefix at position 0 checks only how the text starts, since the system's reason
  // follows it.
  EXPECT_EQ(c.error().text().rfind("could not connect to vorn-fskitd: ", 0), 0u) << c.error().text();
}

}  // namespace
}  // namespace vorn::fskit_module
