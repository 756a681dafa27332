#include "vorn/runtime/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace vorn::runtime {
namespace {

// Every event while it is added, as "target: message".
struct Lines : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.push_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                    std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

class LogTargets : public ::testing::Test {
 protected:
  LogTargets() { log::add_sink(lines_); }
  ~LogTargets() override {
    log::remove_sink(lines_);
    log::set_level(spdlog::level::info);
  }
  // Events are written on the logging thread; these tests log on their own.
  std::vector<std::string> lines() { return lines_->lines; }

  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

TEST_F(LogTargets, OneLoggerPerNameAndOneLevelForAll) {
  auto& a = log::target("test::a");
  EXPECT_EQ(&a, &log::target("test::a"));
  a.info("seen n={}", 1);
  a.debug("below the level");
  log::set_level(spdlog::level::debug);
  // The level reaches targets made before it and after it.
  a.debug("now seen");
  log::target("test::b").debug("made later");
  EXPECT_EQ(lines(), (std::vector<std::string>{"test::a: seen n=1", "test::a: now seen", "test::b: made later"}));
}

TEST_F(LogTargets, TheDefaultLoggerOnceInstalledWritesToTheSameSinks) {
  const auto previous = spdlog::default_logger();
  log::install_default();
  spdlog::info("through the free functions");
  spdlog::set_default_logger(previous);
  EXPECT_EQ(lines(), (std::vector<std::string>{": through the free functions"}));
}

}  // namespace
}  // namespace vorn::runtime
