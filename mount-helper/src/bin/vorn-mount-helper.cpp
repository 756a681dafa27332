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
#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>

#include "vorn/mount_helper/client.h"
#include "vorn/mount_helper/helper.h"

namespace {

using namespace vorn::mount_helper;

constexpr std::uint32_t max_request_timeout_ms = 3'600'000;

}  // namespace

int main(int argc, char** argv) {
  HelperConfig config;
  std::optional<std::string> prepare;
  std::optional<std::string> remove;
  CLI::App app{"the mount-point service, and its client", "vorn-mount-helper"};
  app.add_option("--socket", config.socket_path, "the service's socket");
  app.add_option("--parent", config.mountpoint_parent, "the folder mount points are made in");
  app.add_option("--allow", config.allowed_programs, "a program the service answers (repeat for more)")
      ->allow_extra_args(false);
  app.add_option("--request-timeout-ms", config.request_timeout_ms, "how long a caller may take over one request")
      ->check(CLI::Range(std::uint32_t{1}, max_request_timeout_ms));
  auto* prepare_option = app.add_option("--prepare", prepare, "ask the service for a mount point of this name");
  app.add_option("--remove", remove, "ask the service to remove this mount point")->excludes(prepare_option);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help is status 0; a command line that cannot be read is status 2, whatever CLI11 would say.
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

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
