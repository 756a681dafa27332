// vornfs: mounts the drive that a running vorn-fskitd serves as a folder, through FUSE.
//
//   vornfs [--port N | --resource vorn-N[-...] | --sentinel DIR] [--keychain DIR] [--cache-secs S] [--debug]
//          MOUNTPOINT
//
// Without --port or --resource the daemon's port is read from the endpoint file ".vornconfig.json"
// that the daemon's mount keeper writes in its sentinel folder: the one --sentinel names, else the
// mount folder itself (read before the mount hides it).
// Changes made elsewhere reach the kernel through FUSE's notify calls as the daemon's changes
// feed tells of them; --cache-secs sets how long names and attributes are kept otherwise.
// The daemon is reached on 127.0.0.1 only. Serves until the folder is unmounted or the process
// gets SIGTERM, SIGINT or SIGHUP; a daemon that cannot prove the channel key is refused before
// anything is mounted.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "vorn/fskit_module/fuse.h"
#include "vorn/fskit_module/volume.h"

using namespace vorn::fskit_module;

namespace {

constexpr std::string_view endpoint_file = ".vornconfig.json";

int fail(const std::string& why) {
  std::fprintf(stderr, "vornfs: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mountpoint, resource, keychain, sentinel;
  std::uint16_t port = 0;
  bool debug = false;
  double cache_secs = 1.0;
  CLI::App app{"mounts the drive of a running vorn-fskitd as a folder", "vornfs"};
  app.add_option("mountpoint", mountpoint, "the folder to mount over (your own)")->required();
  app.add_option("--port", port, "the daemon's volume-protocol port on 127.0.0.1");
  app.add_option("--resource", resource, "the resource name, vorn-<port>");
  app.add_option("--sentinel", sentinel, "the folder holding the endpoint file (default: the mount folder)");
  app.add_option("--keychain", keychain, "where the channel key's keychain item is looked for");
  app.add_flag("--debug", debug, "trace every kernel request");
  app.add_option("--cache-secs", cache_secs, "how long names and attributes are kept (default 1)")
      ->check(CLI::Range(0.0, 86400.0));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (auto ok = check_mountpoint(mountpoint); !ok) return fail(ok.error());
  if (!resource.empty()) {
    auto p = port_of_resource(resource);
    if (!p) return fail("the resource " + resource + " is not vorn-<port>");
    port = *p;
  }
  if (port == 0) {
    const auto path = std::filesystem::path(sentinel.empty() ? mountpoint : sentinel) / endpoint_file;
    std::ifstream in(path);
    if (!in) return fail("no port given and no endpoint file " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    auto p = port_of_endpoint(text.str());
    if (!p) return fail(path.string() + ": " + p.error());
    port = *p;
  }
  if (resource.empty()) resource = "vorn-" + std::to_string(port);

  ClientOptions client;
  if (!keychain.empty()) client.keychain_folder = keychain;
  VolumeOptions options;
  options.cache_for = std::chrono::milliseconds(static_cast<std::int64_t>(cache_secs * 1000));
  auto volume = Volume::open("127.0.0.1", port, std::move(client), options);
  if (!volume) return fail(volume.error());
  auto served = serve(**volume, ServeOptions{.mountpoint = mountpoint,
                                             .resource = resource,
                                             .debug = debug,
                                             .cache_seconds = cache_secs});
  if (!served) return fail(served.error());
  return 0;
}
