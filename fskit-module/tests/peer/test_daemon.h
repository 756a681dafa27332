// vorn-volume-testd as the peer tests run it: started over a data folder, its port read from its
// first line, stopped with SIGTERM (or killed) when the test is done with it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vorn/fskit/channel.h"
#include "vorn/platform/child.h"

namespace vorn::fskit_module {

class TestDaemon {
 public:
  TestDaemon(const std::string& dir, bool keyed) : key_path_(dir + "/channel.key") {
    std::filesystem::create_directories(dir);
    std::vector<std::string> args = {VORN_VOLUME_TESTD, "--data-dir", dir + "/data"};
    if (keyed) args.insert(args.end(), {"--channel-key", key_path_});
    auto started = platform::Child::start(std::move(args));
    if (!started) {
      ADD_FAILURE() << "could not start vorn-volume-testd: " << started.error();
      return;
    }
    child_.emplace(std::move(*started));
    const auto first = child_->read_line();
    child_->close_stdout();
    unsigned p = 0;
    EXPECT_TRUE(first && std::sscanf(first->c_str(), "%u", &p) == 1) << "vorn-volume-testd printed no port";
    port_ = static_cast<std::uint16_t>(p);
  }
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  // Ends the daemon with the signal and waits for it; a second call does nothing.
  void stop(int signal) {
    if (child_) child_->stop(signal);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::uint8_t> key() const {
    std::ifstream in(key_path_);
    std::string hex;
    in >> hex;
    return *fskit::channel::hex_decode(hex);
  }

 private:
  std::optional<platform::Child> child_;
  std::uint16_t port_ = 0;
  std::string key_path_;
};

}  // namespace vorn::fskit_module
