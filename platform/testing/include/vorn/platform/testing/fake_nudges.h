// A stand-in for the nudge calls: it records every call as a line ("touch a/b name"), fails the
// calls a test names, reports the file-system type and file identities a test sets, and calls a
// hook before each call acts, where a test sends the daemon the request the kernel would make.
// Safe from any thread; the hook runs without the fake's lock held.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorn/platform/nudge.h"

namespace vorn::platform::testing {

#define VORN_FAKE_TRY(expr)                                        \
  do {                                                             \
    auto vorn_fake_r = (expr);                                     \
    if (!vorn_fake_r) return std::unexpected(vorn_fake_r.error()); \
  } while (0)

class FakeNudgeCalls : public NudgeCalls {
 public:
  struct Call {
    std::string op;    // "open_mount", "open_beneath", "touch", "remove", "remove_folder", "open_file", "truncate"
    std::string dir;   // the folder below the mount ("" for the mount)
    std::string name;  // the name acted on, or the mount point for open_mount
    std::uint64_t size = 0;  // truncate only
  };

  // Called before a call acts (and before it fails where `fail` says so).
  std::function<void(const Call&)> on_call;

  void set_type(std::string type) {
    std::lock_guard lock(mutex_);
    type_ = std::move(type);
  }
  // The call ("touch") or the call on one name ("touch a/b name") fails with `code`.
  void fail(const std::string& what, int code) {
    std::lock_guard lock(mutex_);
    failures_[what] = code;
  }
  // The inode and device the file at `path` below the mount reports when opened.
  void set_identity(const std::string& path, std::uint64_t inode, std::uint64_t device) {
    std::lock_guard lock(mutex_);
    identities_[path] = {inode, device};
  }
  std::uint64_t mount_device() const { return 77; }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

  IoResult<NudgeDir> open_mount(const std::string& mountpoint) override {
    VORN_FAKE_TRY(act({"open_mount", "", mountpoint}));
    return NudgeDir{UniqueFd(), ""};
  }
  IoResult<std::string> fs_type(const NudgeDir&) override {
    std::lock_guard lock(mutex_);
    return type_;
  }
  IoResult<std::uint64_t> device(const NudgeDir&) override { return mount_device(); }
  IoResult<NudgeDir> open_beneath(const NudgeDir&, const std::string& rel) override {
    VORN_FAKE_TRY(act({"open_beneath", rel, ""}));
    return NudgeDir{UniqueFd(), rel};
  }
  IoResult<void> touch(const NudgeDir& dir, const std::string& name) override {
    return act({"touch", dir.path, name});
  }
  IoResult<void> remove(const NudgeDir& dir, const std::string& name, bool as_folder) override {
    return act({as_folder ? "remove_folder" : "remove", dir.path, name});
  }
  IoResult<NudgeFile> open_file(const NudgeDir& dir, const std::string& name) override {
    VORN_FAKE_TRY(act({"open_file", dir.path, name}));
    const std::string path = dir.path.empty() ? name : dir.path + "/" + name;
    std::lock_guard lock(mutex_);
    const auto it = identities_.find(path);
    if (it == identities_.end()) return sys_error(ENOENT);
    return NudgeFile{UniqueFd(), path, it->second.first, it->second.second};
  }
  IoResult<void> truncate(const NudgeFile& file, std::uint64_t size) override {
    const auto slash = file.path.rfind('/');
    Call c{"truncate", slash == std::string::npos ? "" : file.path.substr(0, slash),
           slash == std::string::npos ? file.path : file.path.substr(slash + 1), size};
    return act(c);
  }

 private:
  IoResult<void> act(const Call& c) {
    std::string line = c.op + " " + c.dir + " " + c.name;
    if (c.op == "truncate") line += " " + std::to_string(c.size);
    int code = 0;
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      if (auto it = failures_.find(c.op + " " + c.dir + " " + c.name); it != failures_.end()) code = it->second;
      else if (auto op = failures_.find(c.op); op != failures_.end()) code = op->second;
    }
    if (on_call) on_call(c);
    if (code != 0) return sys_error(code);
    return {};
  }

  mutable std::mutex mutex_;  // "fake nudges": guards everything below
  std::string type_ = "vorn";
  std::map<std::string, int> failures_;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> identities_;
  std::vector<std::string> lines_;
};

#undef VORN_FAKE_TRY

}  // namespace vorn::platform::testing
