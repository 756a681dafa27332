// A fresh directory per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vorn::kv {

// Builds each test's directory path from the process id and the test's names, so test processes
// running in parallel keep their files apart; a subclass overriding SetUp must call this one
// before using `path`.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    // Parameterized tests have slashes in their names: "All/Kv" and "Reads/0" give
    // "All_Kv-Reads_0". Left in, they would nest directories and TearDown would remove only the
    // innermost.
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = std::filesystem::temp_directory_path() / ("kv-" + std::to_string(::getpid()) + "-" + name);
    // Clears what a killed run with the same process id left behind; a missing directory is no
    // error.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path path(const std::string& name = "t.db") const { return dir_ / name; }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void spit(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    // The explicit length keeps zero bytes inside `bytes`.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path dir_;
};

}  // namespace vorn::kv
