// vorn-mount-helper: the mount-point service, and its client for the daemon's side and for people.
//
//   vorn-mount-helper [--socket PATH] [--parent DIR] [--allow PROGRAM]... [--request-timeout-ms N]
//       serves (as root): prepares and removes folders under DIR (default /Volumes/) for callers
//       whose program is one of the --allow programs
//   vorn-mount-helper [--socket PATH] --prepare NAME
//       asks the service for a mount point named NAME; prints its path
//   vorn-mount-helper [--socket PATH] --remove PATH
//       asks the service to remove the mount point PATH
//
// The client's exit status is 0 on success and 1 with the service's error text on standard error;
// a command line it cannot read is status 2.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/text.h"
#include "vorn/mount_helper/client.h"
#include "vorn/mount_helper/helper.h"

namespace {

using namespace vorn::mount_helper;

constexpr const char* usage =
    "usage: vorn-mount-helper [--socket PATH] [--parent DIR] [--allow PROGRAM]... [--request-timeout-ms N]\n"
    "       vorn-mount-helper [--socket PATH] --prepare NAME\n"
    "       vorn-mount-helper [--socket PATH] --remove PATH\n";

int fail_usage(const std::string& why) {
  std::fprintf(stderr, "vorn-mount-helper: %s\n%s", why.c_str(), usage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  HelperConfig config;
  std::optional<std::string> prepare;
  std::optional<std::string> remove;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return fail_usage(std::string(arg) + " needs a value, or is not an option");
    const std::string value = argv[++i];
    if (arg == "--socket") {
      config.socket_path = value;
    } else if (arg == "--parent") {
      config.mountpoint_parent = value;
    } else if (arg == "--allow") {
      config.allowed_programs.push_back(value);
    } else if (arg == "--request-timeout-ms") {
      auto ms = vorn::base::parse_u64(value);
      if (!ms || *ms == 0 || *ms > 3'600'000) return fail_usage("--request-timeout-ms takes 1 to 3600000");
      config.request_timeout_ms = static_cast<std::uint32_t>(*ms);
    } else if (arg == "--prepare") {
      prepare = value;
    } else if (arg == "--remove") {
      remove = value;
    } else {
      return fail_usage("unknown option " + std::string(arg));
    }
  }
  if (prepare && remove) return fail_usage("--prepare and --remove go alone");

  if (prepare || remove) {
    MountHelperClient client(config.socket_path);
    if (prepare) {
      auto path = client.prepareMountpointWithName(*prepare);
      if (!path) {
        std::fprintf(stderr, "%s\n", path.error().c_str());
        return 1;
      }
      std::printf("%s\n", path->c_str());
      return 0;
    }
    auto removed = client.removeMountpointWithPath(*remove);
    if (!removed) {
      std::fprintf(stderr, "%s\n", removed.error().c_str());
      return 1;
    }
    return 0;
  }
  helperMain(config);
}
