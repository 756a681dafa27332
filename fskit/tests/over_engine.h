// The daemon over a real engine on a temporary drive, listening on a free port of 127.0.0.1, and
// the small helpers the handler tests share.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "support.h"
#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/fskit/server.h"
#include "vorn/runtime/listener.h"

namespace vorn::fskit {

inline bool has(const std::string& reply, std::string_view part) { return reply.find(part) != std::string::npos; }

// One request with a payload, on its connection: the reply's header and payload.
inline testing::RawFrame round_trip(testing::RawClient& c, const std::string& header, std::string_view payload = {}) {
  EXPECT_TRUE(c.send_frame(header, payload));
  auto f = c.read_frame();
  EXPECT_TRUE(f.has_value()) << header;
  return f ? *f : testing::RawFrame{};
}

// A daemon over a freshly opened engine, listening on a free port of 127.0.0.1.
class OverEngine : public engine::testing::EngineFixture {
 protected:
  // The engine's configuration; a fixture changes it here.
  virtual engine::EngineConfig drive_config() { return config(); }

  void SetUp() override {
    engine = open_engine(drive_config());
    ASSERT_TRUE(engine);
    daemon = Daemon::make(engine, "Vorn");
    auto bound = runtime::Listener::bind(rt.executor(), {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    ASSERT_TRUE(bound.has_value());
    listener = *bound;
    auto d = daemon;
    listener.start([d](std::shared_ptr<runtime::Listener::Socket> s) { return d->connection(std::move(s)); });
  }
  void TearDown() override {
    if (!engine) return;
    rt.block_on(listener.stop_and_join());
    auto shut = rt.block_on(engine->shutdown());
    EXPECT_TRUE(shut.has_value());
  }

  std::uint16_t port() const { return listener.local_endpoint().port(); }

  // The reply header to one request header, on a connection of its own.
  std::string ask(const std::string& header) {
    testing::RawClient c(port());
    EXPECT_TRUE(c.connected());
    return ask(c, header);
  }
  static std::string ask(testing::RawClient& c, const std::string& header) {
    EXPECT_TRUE(c.send_frame(header));
    auto f = c.read_frame();
    EXPECT_TRUE(f.has_value()) << header;
    return f ? f->header : std::string();
  }

  // Stops the engine's background tasks, so staged files stay as a test leaves them.
  void still() {
    for (std::size_t i = 0; i < engine::slot_count; ++i)
      rt.block_on(engine::EngineProbe::stop_slot(*engine, static_cast<engine::Slot>(i)));
  }

  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<Daemon> daemon;
  runtime::Listener listener;
};

}  // namespace vorn::fskit
