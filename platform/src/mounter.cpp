// The system's mounter (see mounter.h): Linux's mount(2) and umount2(2).
#include "vorn/platform/mounter.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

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

  std::expected<void, std::string> mount_vorn(const VornMount& m) override {
    (void)m;
    return std::unexpected("the vorn file-system module is not installed on this computer; the volume is served but not mounted");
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
