// The system's mounter (see mounter.h): Linux's mount(2) and umount2(2).
#include "vorn/platform/mounter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "vorn/platform/mounts.h"

namespace vorn::platform {

namespace {

std::string error_text(int e) { return std::error_code(e, std::system_category()).message(); }

// Whether the kernel knows the file-system type (a line of /proc/filesystems).
bool kernel_has(std::string_view type) {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.rfind('\t');
    const std::string_view name = tab == std::string::npos ? std::string_view(line) : std::string_view(line).substr(tab + 1);
    if (name == type) return true;
  }
  return false;
}

// A value the kernel's option parser takes as one option: no separator inside it.
bool plain_option_value(std::string_view v) { return v.find(',') == std::string_view::npos && v.find('\0') == std::string_view::npos; }

// The FUSE module's program: beside this program, else where VORN_VORNFS names it; empty when
// neither is there.
std::string vornfs_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / "vornfs";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  const char* named = std::getenv("VORN_VORNFS");
  if (named != nullptr && *named != '\0' && ::access(named, X_OK) == 0) return named;
  return {};
}

constexpr auto vorn_mount_wait = std::chrono::seconds(30);

class SystemMounter final : public Mounter {
 public:
  std::expected<void, std::string> mount_smb(const SmbMount& m) override {
    if (!kernel_has("cifs"))
      return std::unexpected("this computer's kernel has no CIFS client; the share is served but not mounted");
    if (!plain_option_value(m.user) || !plain_option_value(m.password.expose()))
      return std::unexpected("the SMB user or password holds a comma, which a CIFS mount cannot carry");
    // The kernel's own client: the password goes in the mount call's data, never on a command line,
    // and the kernel does not show it in its mount table.
    std::string data = "ip=127.0.0.1,port=" + std::to_string(m.port) + ",username=" + m.user +
                       ",password=" + m.password.expose() + ",vers=3.0,uid=" + std::to_string(::getuid()) +
                       ",gid=" + std::to_string(::getgid());
    const std::string source = "//127.0.0.1/" + m.share;
    const int rc = ::mount(source.c_str(), m.mountpoint.c_str(), "cifs", 0, data.c_str());
    const int e = errno;
    base::wipe_bytes(data.data(), data.size());
    if (rc != 0) return std::unexpected("could not mount the share at " + m.mountpoint + ": " + error_text(e));
    return {};
  }

  // vornfs over the mount point, reading the endpoint from the sentinel; it runs on its own (not
  // this process's child) until the volume is unmounted. Waits until the mount shows, or vornfs
  // ends and says why.
  std::expected<void, std::string> mount_vorn(const VornMount& m) override {
    const std::string program = vornfs_program();
    if (program.empty())
      return std::unexpected("the vorn file-system module is not installed on this computer; the volume is served but not mounted");
    std::vector<std::string> args = {program, "--sentinel", m.sentinel, m.mountpoint};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected("could not start vornfs: " + error_text(errno));
    const pid_t child = ::fork();
    if (child < 0) {
      const int e = errno;
      ::close(err[0]);
      ::close(err[1]);
      return std::unexpected("could not start vornfs: " + error_text(e));
    }
    if (child == 0) {
      // A second fork, so that vornfs outlives this call without being left for us to reap.
      ::setsid();
      if (::fork() != 0) ::_exit(0);
      ::dup2(err[1], 2);
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(err[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string said;
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + vorn_mount_wait;
    while (!ended && std::chrono::steady_clock::now() < until) {
      if (is_mounted(m.mountpoint)) break;
      pollfd p{err[0], POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char buf[256];
        const ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n > 0) said.append(buf, static_cast<std::size_t>(n));
        else if (n == 0) ended = true;  // vornfs is gone: everything it had to say is here
      }
    }
    ::close(err[0]);
    if (is_mounted(m.mountpoint)) return {};
    while (!said.empty() && said.back() == '\n') said.pop_back();
    if (said.empty()) said = ended ? "vornfs ended before the volume showed" : "the volume did not show in time";
    return std::unexpected("could not mount the volume at " + m.mountpoint + ": " + said);
  }

  std::expected<void, Refused> unmount(const std::string& mountpoint, UnmountForce force) override {
    int flags = 0;
    if (force == UnmountForce::Force) flags = MNT_FORCE;
    if (force == UnmountForce::Detach) flags = MNT_DETACH;
    if (::umount2(mountpoint.c_str(), flags) == 0) return {};
    const int e = errno;
    if (e == EINVAL && !is_mounted(mountpoint)) return {};  // nothing was mounted there
    return std::unexpected(Refused{"could not unmount " + mountpoint + ": " + error_text(e), e == EBUSY});
  }

  bool is_mounted(const std::string& mountpoint) override {
    const std::filesystem::path p(mountpoint);
    const std::string parent = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    auto r = is_mount_root(dir, p.filename().c_str());
    ::close(dir);
    return r && *r;
  }
};

}  // namespace

std::shared_ptr<Mounter> system_mounter() { return std::make_shared<SystemMounter>(); }

}  // namespace vorn::platform
