// vorn-volume-testd as the peer tests run it: started over a data folder, its port read from its
// first line, stopped with SIGTERM (or killed) when the test is done with it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorn/fskit/channel.h"

namespace vorn::fskit_module {

class TestDaemon {
 public:
  TestDaemon(const std::string& dir, bool keyed) {
    std::filesystem::create_directories(dir);
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    key_path_ = dir + "/channel.key";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<std::string> args = {VORN_VOLUME_TESTD, "--data-dir", dir + "/data"};
      if (keyed) args.insert(args.end(), {"--channel-key", key_path_});
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    unsigned p = 0;
    EXPECT_EQ(std::fscanf(f, "%u", &p), 1);
    std::fclose(f);
    port_ = static_cast<std::uint16_t>(p);
  }
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;
  ~TestDaemon() { stop(SIGTERM); }

  // Ends the daemon with the signal and waits for it; a second call does nothing.
  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::uint8_t> key() const {
    std::ifstream in(key_path_);
    std::string hex;
    in >> hex;
    return *fskit::channel::hex_decode(hex);
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string key_path_;
};

}  // namespace vorn::fskit_module
