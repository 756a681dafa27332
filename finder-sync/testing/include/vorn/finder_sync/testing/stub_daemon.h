// The stub daemon (tools/finder/stub_daemon.py) as a test fixture: started with a channel key of
// its own (stored in a keychain folder of the test's), driven through its control socket.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <memory>
#include <vector>

#include "vorn/fskit_module/client.h"
#include "vorn/platform/child.h"

namespace vorn::finder_sync::testing {

class StubDaemon {
 public:
  // Starts `script` with a fresh channel key written to `keychain` (a folder the test owns).
  StubDaemon(const std::string& script, const std::filesystem::path& keychain, std::vector<std::string> extra = {});
  ~StubDaemon();
  StubDaemon(const StubDaemon&) = delete;
  StubDaemon& operator=(const StubDaemon&) = delete;

  std::uint16_t port() const { return port_; }
  fskit_module::ClientOptions clientOptions() const;

  // One control command; the "ok" value of its reply (a failed command fails the test's process).
  boost::json::value command(boost::json::object cmd);
  std::uint64_t add(const std::string& path, const std::string& kind = "file", boost::json::object fields = {});
  std::uint64_t set(const std::string& path, boost::json::object fields);
  // Each request the stub received since the last `clear`, as (op, fields).
  std::vector<std::pair<std::string, boost::json::object>> requests();
  std::size_t count(const std::string& op);
  void clear();

 private:
  std::string line(const std::string& text);
  std::unique_ptr<platform::Child> child_;
  int control_ = -1;
  std::string buffer_;
  std::uint16_t port_ = 0;
  std::filesystem::path keychain_;
};

}  // namespace vorn::finder_sync::testing
