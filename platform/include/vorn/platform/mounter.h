// Mounting and unmounting a volume: what NetFS, /sbin/mount and /sbin/umount do for the daemon on
// a Mac. Here the system's own calls stand in for them: a loopback SMB share through the kernel's
// CIFS client when it has one, the "vorn" file system through its module once one is installed;
// either is refused with the reason when it cannot be done on this computer. No shell and no
// command line carries a password. Every call may block (run them on the blocking pool).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "vorn/base/secret.h"

namespace vorn::platform {

struct SmbMount {
  std::uint16_t port = 0;  // on 127.0.0.1
  std::string user;
  base::Secret<std::string> password;
  std::string share;
  std::string mountpoint;
};

struct VornMount {
  std::string sentinel;    // the folder holding the endpoint file
  std::string mountpoint;
};

enum class UnmountForce : std::uint8_t { None, Force, Detach };

class Mounter {
 public:
  virtual ~Mounter() = default;
  // Nothing, or the text of why the volume is not mounted.
  virtual std::expected<void, std::string> mount_smb(const SmbMount& m) = 0;
  virtual std::expected<void, std::string> mount_vorn(const VornMount& m) = 0;
  // One unmount attempt; the system's text when it is refused ("busy" is told apart by `busy`).
  struct Refused {
    std::string text;
    bool busy = false;
  };
  virtual std::expected<void, Refused> unmount(const std::string& mountpoint, UnmountForce force) = 0;
  // Whether a file system is mounted at the path now (false when the path cannot be examined).
  virtual bool is_mounted(const std::string& mountpoint) = 0;
};

// This computer's own.
std::shared_ptr<Mounter> system_mounter();

}  // namespace vorn::platform
