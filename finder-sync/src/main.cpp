// vorn-finder-sync: the Finder extension's logic as a program of its own. It follows the user's
// daemons on their candidate ports and prints each badge and observed-folder change as a line;
// with --observe it shows folders as Finder would; with --write-art it writes the badge art.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "vorn/finder_sync/art.h"
#include "vorn/finder_sync/finder_sync.h"
#include "vorn/finder_sync/log.h"
#include "vorn/runtime/log.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vorn-finder-sync: badges the items of the user's Vorn drives"};
  std::string art_folder;
  std::vector<std::uint16_t> ports;
  std::vector<std::string> observe;
  bool open_links = false;
  bool show_private = false;
  app.add_option("--write-art", art_folder, "write the four badges and the toolbar image as PNG files into DIR");
  app.add_option("--port", ports, "a daemon port to follow (default: the user's sixteen candidate ports)");
  app.add_option("--observe", observe, "a folder to show, as Finder shows the folders of a window");
  app.add_flag("--open-links", open_links, "hand app links to xdg-open as well as printing them");
  app.add_flag("--log-private", show_private, "log paths as they are instead of <private>");
  CLI11_PARSE(app, argc, argv);

  if (!art_folder.empty()) {
    if (auto e = vorn::finder_sync::writeArt(art_folder)) {
      std::fprintf(stderr, "vorn-finder-sync: %s\n", e->c_str());
      return 1;
    }
    return 0;
  }

  vorn::runtime::log::install_default();
  vorn::finder_sync::showPrivateValues(show_private);
  if (ports.empty()) ports = vorn::finder_sync::candidatePorts(static_cast<std::uint32_t>(::getuid()));

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  {
    // Sixteen feeds may each hold a long poll on a blocking thread.
    vorn::runtime::Runtime rt({.threads = 2, .blocking_threads = ports.size() * 2 + 4});
    vorn::finder_sync::PrintingHost host(stdout);
    vorn::finder_sync::SystemOpener opener(stdout, open_links);
    auto sync = vorn::finder_sync::FinderSync::make({.host = &host,
                                                     .opener = &opener,
                                                     .ports = ports,
                                                     .daemonHost = "127.0.0.1",
                                                     .client = {},
                                                     .clock = vorn::runtime::real_clock(),
                                                     .runtime = &rt});
    for (const auto& folder : observe) sync->beginObservingDirectoryAtURL(folder);
    while (stop_requested == 0) ::pause();
    sync.reset();
    rt.stop();
  }
  return 0;
}
